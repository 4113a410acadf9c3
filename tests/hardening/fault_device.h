// A device in front of a good answer source (the simulated library) that
// passes every command through, except a run of consecutive executions that
// it answers itself with a failure: the k-th command as the miniport sent it,
// and as many of the class driver's retries of it as the case asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/class_driver.h"
#include "base/scsi_device.h"

namespace hardening {

using Bytes = std::vector<std::uint8_t>;

// One execution as the device saw it.
struct Execution {
    Bytes cdb;
    std::uint64_t poolAttemptsBefore;  // pool allocation calls made before it was sent
    bool injected;                     // answered with the failure, not by the library
};

class FaultDevice : public base::ScsiDevice {
public:
    explicit FaultDevice(base::ScsiDevice& inner) : inner_(inner) {}

    // Executions first .. first + count - 1 (0-based, counted from now) get
    // `reply` instead of reaching the library.
    void failExecutions(std::size_t first, std::size_t count, const base::ScsiReply& reply);
    void passEverything() { count_ = 0; }
    // Forgets what was seen; the failure window counts from here.
    void restartCount() {
        seen_.clear();
        offset_ = 0;
    }

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override { return "fault injector in front of " + inner_.describe(); }

    const std::vector<Execution>& seen() const { return seen_; }

private:
    base::ScsiDevice& inner_;
    std::vector<Execution> seen_;
    std::size_t offset_ = 0;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    base::ScsiReply reply_;
};

}  // namespace hardening
