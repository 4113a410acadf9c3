// A library (or a bridge in front of one) reached over iSCSI with libiscsi.
// Every command is sent and awaited here, bounded by its own timeout; the
// connection and login are bounded by the connect timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devices/masked_url.h"
#include "devices/transport.h"

struct iscsi_context;

namespace devices {

struct IscsiSettings {
    std::string initiator = std::string(kDefaultInitiator);
    // Used when the URL names a CHAP user without a password.
    std::optional<std::string> chapPassword;
    // The same, as the tool read it from $CHGR_ISCSI_PASSWORD: refusals name
    // the variable. chapPassword wins over it.
    std::optional<std::string> environmentPassword;
    std::chrono::seconds connectTimeout{5};
    // Send an INQUIRY of our own at connect to check the LUN; without it the
    // LUN is judged from the caller's own standard INQUIRY (unsuitable()).
    bool inquiryAtConnect = true;
};

class IscsiDevice final : public TransportDevice {
public:
    // Parses the URL, connects, logs in and (with inquiryAtConnect) checks
    // that the LUN exists and is a medium changer. Unit attentions queued at
    // login stay queued.
    static base::Result<std::unique_ptr<IscsiDevice>> connect(std::string_view url, IscsiSettings settings);

    ~IscsiDevice() override;
    IscsiDevice(const IscsiDevice&) = delete;
    IscsiDevice& operator=(const IscsiDevice&) = delete;

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override { return maskedUrl_; }
    std::string lastError() const override { return lastError_; }
    std::string unsuitable() const override { return unsuitable_; }

    const std::string& portal() const { return portal_; }
    const std::string& target() const { return target_; }
    int lun() const { return lun_; }

private:
    struct ContextDeleter {
        void operator()(iscsi_context* context) const;
    };
    using Context = std::unique_ptr<iscsi_context, ContextDeleter>;
    using Clock = std::chrono::steady_clock;
    enum class Wait { Done, TimedOut, Failed };
    // What the socket showed while the login was awaited, peeked at before
    // libiscsi reads it: whether the portal sent anything, closed, or reset.
    struct LoginWatch {
        bool answered = false;
        bool closed = false;
        int error = 0;
    };

    IscsiDevice() = default;
    base::Result<void> login();
    base::ScsiReply send(const base::ScsiCommand& command);
    std::string loginAdvice(const std::string& reason) const;
    std::string loginCutShort(const LoginWatch& watch, const std::string& reason) const;
    void peek(int fd);
    base::Result<void> checkLun();
    // What an answer tells of the LUN: a missing LUN (CHECK CONDITION 25h,
    // or a standard INQUIRY with peripheral qualifier 3) or a device type
    // other than a medium changer; empty when it tells nothing against it.
    std::string judgeLun(const base::ScsiCommand& command, const base::ScsiReply& reply) const;
    Wait waitUntil(const bool& done, Clock::time_point deadline);
    // Until every queued request is on the wire (not answered).
    Wait waitUntilSent(Clock::time_point deadline);
    template <typename Finished, typename Wanted>
    Wait serviceUntil(Finished finished, Wanted wanted, Clock::time_point deadline);
    base::ScsiReply lost(std::string what);
    std::string lostConnection(const std::string& reason) const;
    std::string noAnswer(const std::string& when) const;
    std::string scrub(std::string text) const;
    std::string contextError() const;
    std::string reasonOr(const std::string& captured) const;

    Context context_;
    std::string maskedUrl_;
    std::string initiator_;
    std::string portal_;
    std::string target_;
    std::string user_;
    std::string password_;
    int lun_ = 0;
    std::chrono::seconds connectTimeout_{5};
    std::string lastError_;
    // The target sent more than a command asked for: said again when the
    // login after it fails too, as the cause.
    std::string cutOff_;
    std::string unsuitable_;
    LoginWatch* watch_ = nullptr;  // while a login is awaited
};

}  // namespace devices
