// The one abstract SCSI target that every device behind the host implements:
// the simulated library, iSCSI, SG_IO and the tests' scripted device.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "scsi/sense.h"

namespace base {

enum class DataDirection { None, In, Out };

// SCSI status byte values (SAM).
inline constexpr std::uint8_t kScsiGood = 0x00;
inline constexpr std::uint8_t kScsiCheckCondition = 0x02;
inline constexpr std::uint8_t kScsiBusy = 0x08;
inline constexpr std::uint8_t kScsiTaskSetFull = 0x28;
inline constexpr std::uint8_t kScsiReservationConflict = 0x18;

struct ScsiCommand {
    std::span<const std::uint8_t> cdb;
    std::span<std::uint8_t> data;  // In: the device fills it; Out: the device reads it
    DataDirection direction = DataDirection::None;
    std::uint32_t timeoutSeconds = 0;
};

struct ScsiReply {
    enum class Outcome { Completed, Unreachable, TimedOut };

    Outcome outcome = Outcome::Completed;
    std::uint8_t status = kScsiGood;
    std::array<std::uint8_t, 32> sense{};  // fixed-format sense, valid for CHECK CONDITION
    std::uint8_t senseLength = 0;
    std::uint32_t bytesMoved = 0;
    // Flag bits an adapter may add to the SRB status (SRB_STATUS_QUEUE_FROZEN
    // 0x40, SRB_STATUS_AUTOSENSE_VALID 0x80); the host ORs them in. Devices
    // leave it 0; tests use it to reach statuses such as 0x41 or 0x92.
    std::uint8_t srbStatusFlags = 0;

    static ScsiReply good(std::uint32_t bytesMoved = 0) {
        ScsiReply r;
        r.bytesMoved = bytesMoved;
        return r;
    }
    // CHECK CONDITION with 18 bytes of current fixed-format sense data.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): sense key, ASC, ASCQ: the order every SCSI text writes them in
    static ScsiReply checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                    std::uint32_t bytesMoved = 0) {
        ScsiReply r;
        r.status = kScsiCheckCondition;
        scsi::putFixedSense(r.sense, {key, asc, ascq});
        r.senseLength = scsi::kFixedSenseLength;
        r.bytesMoved = bytesMoved;
        return r;
    }
    static ScsiReply busy() {
        ScsiReply r;
        r.status = kScsiBusy;
        return r;
    }
    static ScsiReply unreachable() {
        ScsiReply r;
        r.outcome = Outcome::Unreachable;
        return r;
    }
    static ScsiReply timedOut() {
        ScsiReply r;
        r.outcome = Outcome::TimedOut;
        return r;
    }
};

class ScsiDevice {
public:
    virtual ~ScsiDevice() = default;
    // Carries out one command. bytesMoved never exceeds data.size().
    virtual ScsiReply execute(const ScsiCommand& command) = 0;
    // The device's name for messages, with any secret masked.
    virtual std::string describe() const = 0;
};

}  // namespace base
