// A SCSI target that answers from a script: each step names the exact command
// block the test expects next (and optionally its direction, buffer size,
// timeout and written data) and what the device answers. Any other command
// fails the test with a hex dump of what came and what was expected.
//
//   device.expect({0x00, 0, 0, 0, 0, 0}).timeout(20).noData().replyGood();
//   device.expect(readCdb).dataIn(24).replyData(page);
//   device.expect(moveCdb).replySense(0x05, 0x3B, 0x0E);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/scsi_device.h"

namespace test {

using Bytes = std::vector<std::uint8_t>;

// "1A 08 1D 00 18 00", sixteen bytes a line for long blocks.
std::string hexDump(std::span<const std::uint8_t> bytes);

// One expected command and the device's answer to it.
struct Step {
    Bytes cdb;
    std::optional<base::DataDirection> expectedDirection;
    std::optional<std::uint32_t> expectedBufferSize;
    std::optional<std::uint32_t> expectedTimeout;
    std::optional<Bytes> expectedDataOut;
    int repeat = 1;

    base::ScsiReply reply;  // status, sense, outcome, flags
    Bytes replyBytes;       // data put into the buffer of a data-in command
    std::optional<std::uint32_t> moved;  // bytes moved; default: see bytesMovedFor
    std::function<void(const base::ScsiCommand&)> action;

    // What is expected of the command.
    Step& direction(base::DataDirection direction);
    Step& noData();                                  // no data phase, no buffer
    Step& dataIn(std::uint32_t bufferSize);          // device-to-host, this buffer size
    Step& dataOut(Bytes expected);                   // host-to-device, exactly these bytes
    Step& bufferSize(std::uint32_t bytes);
    Step& timeout(std::uint32_t seconds);
    Step& times(int count);  // the same command, answered the same, count times in a row

    // What the device answers.
    Step& replyGood();                 // GOOD; every byte of the buffer counts as moved
    Step& replyData(Bytes data);       // GOOD with these bytes; moved = what fits the buffer
    Step& replySense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);  // CHECK CONDITION
    Step& replySenseBytes(Bytes sense);  // CHECK CONDITION with exactly these sense bytes
    Step& replyStatus(std::uint8_t scsiStatus);
    Step& replyBusy();
    Step& replyUnreachable();
    Step& replyTimedOut();
    Step& replyWith(const base::ScsiReply& answer);  // this answer as it stands, bytesMoved included
    Step& bytesMoved(std::uint32_t bytes);  // what the device claims it moved (clipped to the buffer)
    Step& srbStatusFlags(std::uint8_t flags);
    Step& onExecute(std::function<void(const base::ScsiCommand&)> action);

    std::uint32_t bytesMovedFor(std::uint32_t bufferSize) const;
    std::string describe() const;
};

// A command the device saw, as it saw it.
struct SeenCommand {
    Bytes cdb;
    base::DataDirection direction;
    std::uint32_t bufferSize;
    std::uint32_t timeoutSeconds;
    Bytes dataOut;  // the buffer's bytes for a data-out command
};

class ScriptedDevice : public base::ScsiDevice {
public:
    Step& expect(Bytes cdb);

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override { return "scripted test device"; }

    bool consumed() const { return script_.empty(); }
    std::size_t remaining() const { return script_.size(); }
    // Fails the test, listing what is left, unless every step was used.
    void expectConsumed() const;
    // Drops the steps not yet used (after a test has reported them).
    void clearScript() { script_.clear(); }

    const std::vector<SeenCommand>& seen() const { return seen_; }
    void clearSeen() { seen_.clear(); }

private:
    std::deque<Step> script_;
    std::vector<SeenCommand> seen_;
};

}  // namespace test
