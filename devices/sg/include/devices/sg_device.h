// A library attached to this machine as a SCSI generic node (/dev/sgN),
// driven with the SG_IO ioctl of the Linux sg driver (version 3 interface).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devices/transport.h"

namespace devices {

class SgDevice final : public TransportDevice {
public:
    // Opens the node read-write, checks the sg driver version and that the
    // device is a medium changer. Errors say what to do, in one line.
    static base::Result<std::unique_ptr<SgDevice>> open(std::string_view path);

    ~SgDevice() override;
    SgDevice(const SgDevice&) = delete;
    SgDevice& operator=(const SgDevice&) = delete;

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override { return path_; }
    std::string lastError() const override { return lastError_; }

private:
    SgDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    base::Result<void> checkChanger();
    std::string timedOut(std::uint32_t seconds) const;

    std::string path_;
    int fd_ = -1;
    std::string lastError_;
};

// Who may open a node, and who is asking.
struct NodeAccess {
    std::string owner;
    std::string group;
    unsigned mode = 0;  // permission bits
    bool callerIsRoot = false;
    bool callerIsOwner = false;
    bool callerInGroup = false;
};

// What to do about EACCES/EPERM on a node, in one line: which permission or
// group membership is missing.
std::string permissionAdvice(std::string_view path, const NodeAccess& access);

}  // namespace devices
