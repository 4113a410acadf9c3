/*
 * Plays a SCSI target from a queue of steps. expect() appends a step, its chained setters fill in
 * what to check and what to answer, and execute() compares each arriving command with the front
 * step. Every command is recorded before it is checked, so seen() also holds the refused ones. A
 * different command block leaves the queue as it is, while a mismatch in direction, size, timeout
 * or written data is reported and the step still answers. Failures are non-fatal, so the code
 * under test runs on; a test calls expectConsumed() at the end to catch steps that never came.
 */
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace test {
namespace {

const char* directionName(base::DataDirection direction) {
    switch (direction) {
        case base::DataDirection::None: return "none";
        case base::DataDirection::In: return "in";
        case base::DataDirection::Out: return "out";
    }
    return "?";
}

// What a real target answers to a command it does not know: ILLEGAL REQUEST,
// INVALID COMMAND OPERATION CODE (SPC 20h/00h).
base::ScsiReply unknownCommandReply() { return base::ScsiReply::checkCondition(0x05, 0x20, 0x00); }

}  // namespace

std::string hexDump(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two hex digits and the terminator need three of the four bytes.
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
        if (i != 0) {
            // The separator goes before a byte, so none trails: byte 16 follows a newline, byte 17
            // a space.
            text += i % 16 == 0 ? "\n" : " ";
        }
        text += byte;
    }
    return text.empty() ? "(none)" : text;
}

Step& Step::direction(base::DataDirection direction) {
    expectedDirection = direction;
    return *this;
}

// Also expects size 0, so a command without direction that still carries a buffer fails the test.
Step& Step::noData() {
    expectedDirection = base::DataDirection::None;
    expectedBufferSize = 0;
    return *this;
}

Step& Step::dataIn(std::uint32_t bufferSize) {
    expectedDirection = base::DataDirection::In;
    expectedBufferSize = bufferSize;
    return *this;
}

Step& Step::dataOut(Bytes expected) {
    expectedDirection = base::DataDirection::Out;
    // The size is taken before the move on the next line empties the vector.
    expectedBufferSize = static_cast<std::uint32_t>(expected.size());
    expectedDataOut = std::move(expected);
    return *this;
}

Step& Step::bufferSize(std::uint32_t bytes) {
    expectedBufferSize = bytes;
    return *this;
}

Step& Step::timeout(std::uint32_t seconds) {
    expectedTimeout = seconds;
    return *this;
}

Step& Step::times(int count) {
    repeat = count;
    return *this;
}

Step& Step::replyGood() {
    reply.outcome = base::ScsiReply::Outcome::Completed;
    reply.status = base::kScsiGood;
    return *this;
}

Step& Step::replyData(Bytes data) {
    replyGood();
    replyBytes = std::move(data);
    return *this;
}

Step& Step::replySense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    // Copied field by field rather than assigned whole, so that flags set earlier in the chain by
    // srbStatusFlags() survive.
    const base::ScsiReply sense = base::ScsiReply::checkCondition(key, asc, ascq);
    reply.outcome = sense.outcome;
    reply.status = sense.status;
    reply.sense = sense.sense;
    reply.senseLength = sense.senseLength;
    return *this;
}

Step& Step::replySenseBytes(Bytes sense) {
    reply.outcome = base::ScsiReply::Outcome::Completed;
    reply.status = base::kScsiCheckCondition;
    reply.sense = {};
    // Sense longer than the reply's array is cut to fit; for shorter sense the clearing above
    // leaves no bytes of an earlier answer behind it.
    reply.senseLength = static_cast<std::uint8_t>(std::min(sense.size(), reply.sense.size()));
    std::copy_n(sense.begin(), reply.senseLength, reply.sense.begin());
    return *this;
}

Step& Step::replyStatus(std::uint8_t scsiStatus) {
    reply.outcome = base::ScsiReply::Outcome::Completed;
    reply.status = scsiStatus;
    return *this;
}

Step& Step::replyBusy() { return replyStatus(base::kScsiBusy); }

Step& Step::replyUnreachable() {
    reply.outcome = base::ScsiReply::Outcome::Unreachable;
    return *this;
}

Step& Step::replyTimedOut() {
    reply.outcome = base::ScsiReply::Outcome::TimedOut;
    return *this;
}

Step& Step::replyWith(const base::ScsiReply& answer) {
    reply = answer;
    // execute() overwrites reply.bytesMoved with the result of bytesMovedFor(), so the answer's
    // own count has to travel through moved.
    moved = answer.bytesMoved;
    return *this;
}

Step& Step::bytesMoved(std::uint32_t bytes) {
    moved = bytes;
    return *this;
}

Step& Step::srbStatusFlags(std::uint8_t flags) {
    reply.srbStatusFlags = flags;
    return *this;
}

Step& Step::onExecute(std::function<void(const base::ScsiCommand&)> callback) {
    action = std::move(callback);
    return *this;
}

// Without an explicit count: the data given, as far as it fits; without data,
// the whole buffer for GOOD and nothing for any other answer.
std::uint32_t Step::bytesMovedFor(std::uint32_t bufferSize) const {
    // A count of 0 is still a set count: bytesMoved(0) reports nothing moved even for GOOD.
    if (moved) {
        return std::min(*moved, bufferSize);
    }
    // Applies whatever the status: 36 reply bytes for a 24-byte buffer count as 24, with CHECK
    // CONDITION too.
    if (!replyBytes.empty()) {
        return std::min(static_cast<std::uint32_t>(replyBytes.size()), bufferSize);
    }
    const bool good = reply.outcome == base::ScsiReply::Outcome::Completed && reply.status == base::kScsiGood;
    return good ? bufferSize : 0;
}

std::string Step::describe() const {
    std::string text = hexDump(cdb);
    if (expectedDirection) {
        text += std::string(", data ") + directionName(*expectedDirection);
    }
    if (expectedBufferSize) {
        text += ", buffer " + std::to_string(*expectedBufferSize);
    }
    if (expectedTimeout) {
        text += ", timeout " + std::to_string(*expectedTimeout);
    }
    return text;
}

Step& ScriptedDevice::expect(Bytes cdb) {
    // Adding to the end of a deque keeps references to its other elements valid, so a returned
    // step can still be changed after later expect() calls, until it is used up or cleared.
    Step& step = script_.emplace_back();
    step.cdb = std::move(cdb);
    return step;
}

base::ScsiReply ScriptedDevice::execute(const base::ScsiCommand& command) {
    const auto bufferSize = static_cast<std::uint32_t>(command.data.size());
    SeenCommand& seen = seen_.emplace_back();
    seen.cdb.assign(command.cdb.begin(), command.cdb.end());
    seen.direction = command.direction;
    seen.bufferSize = bufferSize;
    seen.timeoutSeconds = command.timeoutSeconds;
    if (command.direction == base::DataDirection::Out) {
        seen.dataOut.assign(command.data.begin(), command.data.end());
    }

    const std::string came = hexDump(command.cdb);
    if (script_.empty()) {
        ADD_FAILURE() << "unexpected command " << came << ": the script is used up";
        return unknownCommandReply();
    }
    Step& step = script_.front();
    // Returns without removing the step, so one stray command does not shift the rest of the
    // script.
    if (!std::ranges::equal(step.cdb, command.cdb)) {
        ADD_FAILURE() << "unexpected command\n  came:     " << came << "\n  expected: " << step.describe();
        return unknownCommandReply();
    }
    if (step.expectedDirection && *step.expectedDirection != command.direction) {
        ADD_FAILURE() << "command " << came << ": data direction " << directionName(command.direction)
                      << ", expected " << directionName(*step.expectedDirection);
    }
    if (step.expectedBufferSize && *step.expectedBufferSize != bufferSize) {
        ADD_FAILURE() << "command " << came << ": buffer of " << bufferSize << " bytes, expected "
                      << *step.expectedBufferSize;
    }
    if (step.expectedTimeout && *step.expectedTimeout != command.timeoutSeconds) {
        ADD_FAILURE() << "command " << came << ": timeout " << command.timeoutSeconds << " s, expected "
                      << *step.expectedTimeout;
    }
    // For a command that is not data-out, seen.dataOut is empty, so expected bytes are reported as
    // missing here as well.
    if (step.expectedDataOut && !std::ranges::equal(*step.expectedDataOut, seen.dataOut)) {
        ADD_FAILURE() << "command " << came << ": data written\n  came:     " << hexDump(seen.dataOut)
                      << "\n  expected: " << hexDump(*step.expectedDataOut);
    }

    // Runs before the reply data reaches the buffer. The callback must leave this step in the
    // script, since the lines below still read it.
    if (step.action) {
        step.action(command);
    }
    // A copy, because the step may be removed before the return.
    base::ScsiReply reply = step.reply;
    reply.bytesMoved = step.bytesMovedFor(bufferSize);
    // A data-out buffer belongs to the sender and is not written to. Otherwise the copy is bounded
    // by the buffer but not by the moved count: bytesMoved(4) with 24 reply bytes still writes all
    // 24 if they fit.
    if (command.direction != base::DataDirection::Out) {
        const std::size_t fits = std::min(step.replyBytes.size(), command.data.size());
        std::copy_n(step.replyBytes.begin(), fits, command.data.begin());
    }
    // With times(3) the count goes 3, 2, 1, 0 and the third match removes the step. A count of 0
    // or less still answers once.
    if (--step.repeat <= 0) {
        script_.pop_front();
    }
    return reply;
}

// Counts steps, not repeats: a step with times(3) that was matched once is listed as one.
void ScriptedDevice::expectConsumed() const {
    if (script_.empty()) {
        return;
    }
    std::string left;
    for (const Step& step : script_) {
        left += "\n  " + step.describe();
    }
    ADD_FAILURE() << script_.size() << " scripted command(s) never came:" << left;
}

}  // namespace test
