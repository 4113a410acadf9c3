// A relay on 127.0.0.1 in front of an iSCSI portal that cuts the session at
// a chosen command: the faults of a network or a target that go away after
// the login, which a stopped tgtd cannot show (it refuses the connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace transports_test {

class IscsiProxy {
public:
    enum class Cut {
        Drop,        // close both sides; later connections are refused
        Stall,       // forward nothing more either way, keep the sockets open
        DropAnswer,  // pass the command on, then close both sides when its answer comes
        // At the first Login Request, whatever the opcode: the initiator's
        // side closed, reset (RST), or answered with bytes that are no PDU.
        LoginClosed,
        LoginReset,
        LoginGarbage,
    };

    // Relays to 127.0.0.1:upstreamPort until the initiator sends a SCSI
    // Command PDU whose operation code is `opcode` (a Login Request for the
    // Login cuts); that PDU is not passed on, but for DropAnswer.
    static base::Result<std::unique_ptr<IscsiProxy>> start(int upstreamPort, std::uint8_t opcode, Cut cut);
    ~IscsiProxy();
    IscsiProxy(const IscsiProxy&) = delete;
    IscsiProxy& operator=(const IscsiProxy&) = delete;

    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    bool cut() const { return cut_; }

private:
    IscsiProxy() = default;
    void relay();

    int listener_ = -1;
    int port_ = 0;
    int upstreamPort_ = 0;
    std::uint8_t opcode_ = 0;
    Cut how_ = Cut::Drop;
    int wake_[2] = {-1, -1};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

}  // namespace transports_test
