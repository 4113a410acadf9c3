// The input format of the whole-miniport fuzzer, and the session that plays
// an input through the class driver: the bytes pick each request (code,
// request record, output room), the device start, restarts and diagnostics,
// and every answer of the device (outcome, status, sense, the byte count it
// claims and the bytes that arrive). The seed recorder writes this format
// from the simulated library's real answers.
//
// Every read is taken from the front; past the end every byte reads as 0, so
// any byte string is a valid input.
//
//   input   := answer* step*             (the start's answers come first)
//   step    := op pool-fault [request] answer*
//   op      := byte: 0..5 request, 6 restart, 7 diagnostics (mod 8)
//   pool-fault := byte: 0 none, n the n-th allocation of the step fails
//   request := code input-length(u16) input-bytes output-room(u32)
//   code    := byte < 0xF0: one of the eleven changer codes (mod 11); else u32
//   answer  := kind(mod 6) srb-flags [status] moved(u32) length(u16) bytes [sense-length sense]
//   kind    := 0 good, 1 check condition, 2 busy, 3 unreachable, 4 timed out, 5 other status
#pragma once

#include <mcd.h>
#include <miniport.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "host/class_driver.h"
#include "base/scsi_device.h"
#include "record_invariants.h"

namespace fuzzinput {

inline constexpr std::array<ULONG, 11> kChangerCodes = {
    IOCTL_CHANGER_GET_PARAMETERS,          IOCTL_CHANGER_GET_STATUS,         IOCTL_CHANGER_GET_PRODUCT_DATA,
    IOCTL_CHANGER_SET_ACCESS,              IOCTL_CHANGER_GET_ELEMENT_STATUS, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS,
    IOCTL_CHANGER_SET_POSITION,            IOCTL_CHANGER_EXCHANGE_MEDIUM,    IOCTL_CHANGER_MOVE_MEDIUM,
    IOCTL_CHANGER_REINITIALIZE_TRANSPORT,  IOCTL_CHANGER_QUERY_VOLUME_TAGS,
};
inline constexpr std::uint8_t kRawCode = 0xF0;  // a code byte from here on: a raw 32-bit code follows
inline constexpr std::size_t kMaxInput = 1024;
inline constexpr std::uint32_t kMaxOutput = 1u << 16;
inline constexpr std::size_t kMaxSteps = 32;

enum class Op : std::uint8_t { Request = 0, Restart = 6, Diagnostics = 7 };
enum class Kind : std::uint8_t { Good = 0, Check = 1, Busy = 2, Unreachable = 3, TimedOut = 4, OtherStatus = 5 };

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    std::uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n, 0);
        for (auto& b : out) b = byte();
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void byte(std::uint8_t b) { out_.push_back(b); }
    void u16(std::uint16_t v) {
        byte(static_cast<std::uint8_t>(v >> 8));
        byte(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    const std::vector<std::uint8_t>& data() const { return out_; }

    void request(ULONG code, std::span<const std::uint8_t> input, std::uint32_t outputRoom) {
        byte(static_cast<std::uint8_t>(Op::Request));
        byte(0);
        const auto known = std::find(kChangerCodes.begin(), kChangerCodes.end(), code);
        if (known != kChangerCodes.end()) {
            byte(static_cast<std::uint8_t>(known - kChangerCodes.begin()));
        } else {
            byte(kRawCode);
            u32(code);
        }
        u16(static_cast<std::uint16_t>(input.size()));
        bytes(input);
        u32(outputRoom);
    }
    void restart() {
        byte(static_cast<std::uint8_t>(Op::Restart));
        byte(0);
    }
    void diagnostics() {
        byte(static_cast<std::uint8_t>(Op::Diagnostics));
        byte(0);
    }

    // One answer as a device gave it: `data` is the device's buffer after
    // the command (only the moved bytes are kept).
    void answer(const base::ScsiReply& reply, std::span<const std::uint8_t> data) {
        Kind kind = Kind::Good;
        if (reply.outcome == base::ScsiReply::Outcome::Unreachable) {
            kind = Kind::Unreachable;
        } else if (reply.outcome == base::ScsiReply::Outcome::TimedOut) {
            kind = Kind::TimedOut;
        } else if (reply.status == base::kScsiCheckCondition) {
            kind = Kind::Check;
        } else if (reply.status == base::kScsiBusy) {
            kind = Kind::Busy;
        } else if (reply.status != base::kScsiGood) {
            kind = Kind::OtherStatus;
        }
        byte(static_cast<std::uint8_t>(kind));
        byte(reply.srbStatusFlags);
        if (kind == Kind::OtherStatus) {
            byte(reply.status);
        }
        if (kind == Kind::Good || kind == Kind::Check || kind == Kind::OtherStatus) {
            const std::size_t moved = std::min<std::size_t>(reply.bytesMoved, data.size());
            u32(reply.bytesMoved);
            u16(static_cast<std::uint16_t>(moved));
            bytes(data.first(moved));
        }
        if (kind == Kind::Check) {
            byte(reply.senseLength);
            bytes(std::span(reply.sense).first(std::min<std::size_t>(reply.senseLength, reply.sense.size())));
        }
    }

private:
    std::vector<std::uint8_t> out_;
};

// A device whose every answer is read from the input.
class InputDevice : public base::ScsiDevice {
public:
    explicit InputDevice(Reader& reader) : reader_(reader) {}

    base::ScsiReply execute(const base::ScsiCommand& command) override {
        base::ScsiReply reply;
        const auto kind = static_cast<Kind>(reader_.byte() % 6);
        reply.srbStatusFlags = reader_.byte();
        switch (kind) {
            case Kind::Unreachable: reply.outcome = base::ScsiReply::Outcome::Unreachable; return reply;
            case Kind::TimedOut: reply.outcome = base::ScsiReply::Outcome::TimedOut; return reply;
            case Kind::Busy: reply.status = base::kScsiBusy; return reply;
            case Kind::Check: reply.status = base::kScsiCheckCondition; break;
            case Kind::OtherStatus: reply.status = reader_.byte(); break;
            case Kind::Good: break;
        }
        reply.bytesMoved = reader_.u32();
        const std::vector<std::uint8_t> arrived = reader_.bytes(reader_.u16());
        if (command.direction == base::DataDirection::In) {
            std::copy_n(arrived.begin(), std::min(arrived.size(), command.data.size()), command.data.begin());
        }
        if (kind == Kind::Check) {
            reply.senseLength = static_cast<std::uint8_t>(reader_.byte() % (reply.sense.size() + 1));
            for (std::size_t i = 0; i < reply.senseLength; ++i) {
                reply.sense[i] = reader_.byte();
            }
        }
        return reply;
    }
    std::string describe() const override { return "fuzz input device"; }

private:
    Reader& reader_;
};

[[noreturn]] inline void violation(const char* what, unsigned long long value = 0) {
    std::fprintf(stderr, "fuzz_miniport: invariant broken: %s (%llu)\n", what, value);
    std::abort();
}

inline void checkAfterRequest(host::ChangerDevice& changer) {
    if (host::Pool::instance().outstanding() != 0) {
        violation("pool blocks outstanding after the request", host::Pool::instance().outstanding());
    }
    const std::string problem = hardening::recordViolation(hardening::recordOf(changer.driverData()));
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_miniport: per-device record: %s\n", problem.c_str());
        std::abort();
    }
}

// The parameters and product data requests write their record before their
// commands; every other request leaves the buffer as it came when it fails.
inline bool keepsBufferOnFailure(ULONG code) {
    return code != IOCTL_CHANGER_GET_PARAMETERS && code != IOCTL_CHANGER_GET_PRODUCT_DATA;
}

inline void checkControl(ULONG code, std::span<const std::uint8_t> input, ULONG outputRoom,
                         const host::ControlResult& result) {
    if (!result.reachedMiniport) {
        return;
    }
    if (result.information > outputRoom) {
        violation("IoStatus.Information above the output room", result.information);
    }
    const std::size_t length = std::max<std::size_t>(input.size(), outputRoom);
    if (result.systemBuffer.size() != length) {
        violation("system buffer of another size", result.systemBuffer.size());
    }
    // Past the output room lie only the caller's input bytes.
    for (std::size_t i = outputRoom; i < input.size(); ++i) {
        if (result.systemBuffer[i] != input[i]) {
            violation("a byte written past the output room", i);
        }
    }
    if (NT_SUCCESS(result.status)) {
        return;
    }
    if (result.information != 0) {
        violation("IoStatus.Information set on failure", result.information);
    }
    if (keepsBufferOnFailure(code)) {
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t before = i < input.size() ? input[i] : host::kUnwrittenByte;
            if (result.systemBuffer[i] != before) {
                violation("a failed request wrote into the buffer", i);
            }
        }
    }
}

// Plays one input; aborts on the first broken invariant. Answers the status
// of the start and of each step, in order.
inline std::vector<NTSTATUS> play(std::span<const std::uint8_t> data) {
    std::vector<NTSTATUS> statuses;
    host::Pool::instance().reset();
    auto loaded = host::ClassDriver::load();
    if (!loaded.ok()) {
        violation("the class driver did not load");
    }
    std::unique_ptr<host::ClassDriver> driver = std::move(loaded).value();
    Reader reader(data);
    InputDevice device(reader);
    std::unique_ptr<host::ChangerDevice> changer = driver->startDevice(device);
    statuses.push_back(changer->startStatus());
    checkAfterRequest(*changer);

    for (std::size_t step = 0; step < kMaxSteps && !reader.empty(); ++step) {
        const std::uint8_t op = reader.byte() % 8;
        // The class services' pool may run dry at any allocation of the step.
        host::Pool::instance().failNth(reader.byte());
        if (op == static_cast<std::uint8_t>(Op::Restart)) {
            statuses.push_back(changer->restart());
        } else if (op == static_cast<std::uint8_t>(Op::Diagnostics)) {
            WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
            problem.ChangerProblemType = static_cast<CHANGER_DEVICE_PROBLEM_TYPE>(0x5A);
            statuses.push_back(changer->performDiagnostics(problem));
            if (problem.ChangerProblemType != DeviceProblemNone) {
                violation("diagnostics reported a problem type", problem.ChangerProblemType);
            }
            if (hardening::recordOf(changer->driverData()).DiagnosticStatus != 0) {
                violation("DiagnosticStatus is not 0 after diagnostics");
            }
        } else {
            const std::uint8_t selector = reader.byte();
            const ULONG code = selector < kRawCode ? kChangerCodes[selector % kChangerCodes.size()] : reader.u32();
            const std::vector<std::uint8_t> input = reader.bytes(reader.u16() % (kMaxInput + 1));
            const ULONG outputRoom = reader.u32() % (kMaxOutput + 1);
            const host::ControlResult result = changer->deviceControl(code, input, outputRoom);
            statuses.push_back(result.status);
            checkControl(code, input, outputRoom, result);
        }
        host::Pool::instance().failNth(0);
        checkAfterRequest(*changer);
    }
    changer.reset();
    if (host::Pool::instance().outstanding() != 0) {
        violation("pool blocks outstanding at the end");
    }
    return statuses;
}

}  // namespace fuzzinput
