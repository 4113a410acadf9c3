// SCSI commands over the session: the LUN, the nexus's unit attention,
// Data-Out collected through R2T, Data-In within the initiator's limits,
// and the status with its sense data.
#include <algorithm>
#include <cstring>

#include "iscsi_target/connection.h"
#include "iscsi_target/inquiry.h"
#include "scsi/vocabulary.h"

namespace target {
namespace {

// The target's own conditions in the fixed-format sense data every device
// behind the host reports.
std::vector<std::uint8_t> targetSense(scsi::Sense condition) {
    // Returned as a vector because the same bytes serve two ways: as the sense of a CHECK
    // CONDITION, and as the data REQUEST SENSE returns.
    const auto bytes = scsi::fixedSense(condition);
    return {bytes.begin(), bytes.end()};
}

// The smallest of the three sizes wins: 36 bytes of INQUIRY data with an allocation length of 5
// yield 5. The count becomes Answer::moved, and an empty buffer gives 0.
std::uint32_t copyOut(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> bytes, std::size_t allocation) {
    const std::size_t n = std::min({buffer.size(), bytes.size(), allocation});
    std::copy_n(bytes.begin(), n, buffer.begin());
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// Breaches of the iSCSI rules go to fail(), while a command the target merely declines gets a SCSI
// status through respond().
void Connection::scsiCommand(const Header& h, std::span<const std::uint8_t> data) {
    // A refused command that is not immediate is dropped without an answer.
    if (!acceptCommandNumber(h)) {
        // An immediate command with no place in the window: the task set is full.
        if (immediate(h)) respond(h, Answer{.status = base::kScsiTaskSetFull}, {});
        return;
    }
    const std::uint8_t flags = h[bhs::kFlags];
    const bool read = (flags & kReadBit) != 0;
    const bool write = (flags & kWriteBit) != 0;
    const std::uint32_t expected = get32(h, scsi_command::kExpectedDataTransferLength);
    if (!write) {
        if (!data.empty()) return fail("immediate data with a command that writes nothing");
        const std::span<const std::uint8_t> cdb(h.data() + scsi_command::kCdb, scsi_command::kCdbLength);
        // With 4096 bytes expected and an allocation length of 255 the room is 255, and respond()
        // reports the rest as underflow. Since the room never exceeds the expected length, an
        // overflow cannot arise.
        const std::size_t room = std::min({std::size_t{expected}, kMaxDataIn, scsi::allocationLength(cdb)});
        if (read && room > 0) {
            // Cleared, so that no byte of an earlier command can go out; the
            // room is kept for the next command, up to a bound.
            std::vector<std::uint8_t>& buffer = portal_.dataInRoom();
            buffer.assign(room, 0);
            execute(h, buffer, base::DataDirection::In);
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            if (buffer.capacity() > kKeptBufferBytes) std::vector<std::uint8_t>().swap(buffer);
        } else if (read && expected > 0) {
            // The initiator expects data but the command leaves no room for it, so the direction
            // stays In with an empty buffer.
            execute(h, {}, base::DataDirection::In);
        } else {
            execute(h, {}, base::DataDirection::None);
        }
        return;
    }
    // InitialR2T=Yes: nothing but immediate data comes unasked.
    if ((flags & kFinalBit) == 0) return fail("unsolicited Data-Out after InitialR2T=Yes");
    // Checked before anything is stored: immediate data counts as part of the first burst, and
    // none may come unless ImmediateData was agreed.
    if (data.size() > expected || data.size() > settled_.firstBurstLength ||
        (!settled_.immediateData && !data.empty())) {
        return fail("immediate data past the expected length or the first burst");
    }
    if (read || expected > kMaxDataOut) {
        // Bidirectional commands and parameter lists this long are not taken.
        respond(h, Answer{.status = base::kScsiCheckCondition, .sense = targetSense(scsi::kInvalidFieldInCdb)}, {});
        return;
    }
    // Only one write collects data at a time. While it waits, another write gets BUSY, even one
    // that brought all its data along.
    if (write_) {
        respond(h, Answer{.status = base::kScsiBusy}, {});
        return;
    }
    WriteTask task;
    task.itt = initiatorTaskTag(h);
    // The header is kept with the task, because the CDB, the LUN and the expected length are
    // needed again when the last Data-Out is in.
    task.command = h;
    task.expected = expected;
    // Room for the whole transfer, at most kMaxDataOut, so that later bursts are appended without
    // reallocating.
    task.data.reserve(expected);
    task.data.assign(data.begin(), data.end());
    // True when everything came as immediate data, and also for a write of zero bytes; neither
    // needs an R2T.
    if (task.data.size() == expected) {
        execute(h, task.data, base::DataDirection::Out);
        return;
    }
    task.ttt = takeTransferTag();
    // From here on the stored task counts: requestData sets its burstEnd and r2tSn, which dataOut
    // relies on.
    write_ = std::move(task);
    requestData(*write_);
}

// Asks for one burst, starting at the bytes already held. With 200000 expected, 8192 held and a
// MaxBurstLength of 131072, the first R2T asks for 131072 from offset 8192 (burstEnd 139264), the
// second for the remaining 60736.
void Connection::requestData(WriteTask& task) {
    const auto offset = static_cast<std::uint32_t>(task.data.size());
    const std::uint32_t length = std::min(task.expected - offset, settled_.maxBurstLength);
    task.burstEnd = offset + length;
    Header r2t = responseHeader(op::kR2t, task.itt);
    std::memcpy(r2t.data() + r2t::kLun, task.command.data() + scsi_command::kLun, kLunLength);
    put32(r2t, r2t::kTargetTransferTag, task.ttt);
    // The flag is true only for a PDU that carries status, and an R2T carries none.
    stampSequence(r2t, false);
    put32(r2t, r2t::kR2tSn, task.r2tSn++);
    put32(r2t, r2t::kBufferOffset, offset);
    put32(r2t, r2t::kDesiredDataTransferLength, length);
    emit(r2t);
}

void Connection::dataOut(const Header& h, std::span<const std::uint8_t> data) {
    // Data for a task that is gone (aborted, reset) is dropped, as RFC 7143
    // asks of a target.
    if (!write_ || write_->itt != initiatorTaskTag(h) || write_->ttt != get32(h, data_out::kTargetTransferTag)) return;
    WriteTask& task = *write_;
    // Data must arrive strictly in order: the offset has to equal the bytes held, so gaps and
    // overlaps are refused. The subtraction cannot wrap, since this check keeps the held bytes
    // within burstEnd.
    if (get32(h, data_out::kBufferOffset) != task.data.size() || data.size() > task.burstEnd - task.data.size()) {
        return fail("Data-Out outside the burst the R2T asked for");
    }
    task.data.insert(task.data.end(), data.begin(), data.end());
    // The final bit, not the byte count, ends a burst; a PDU that fills the burst without it
    // leaves the task waiting.
    if ((h[bhs::kFlags] & kFinalBit) == 0) return;
    if (task.data.size() != task.burstEnd) return fail("a Data-Out burst ended short of what the R2T asked for");
    if (task.data.size() < task.expected) return requestData(task);
    // The task is moved out before the reset, which ends the life of what the reference points to.
    // The slot is free by the time the command runs.
    WriteTask done = std::move(task);
    write_.reset();
    execute(done.command, done.data, base::DataDirection::Out);
}

// Runs the command and sends its outcome. If the library did not complete it, no SCSI status goes
// out and the connection fails instead.
void Connection::execute(const Header& h, std::span<std::uint8_t> buffer, base::DataDirection direction) {
    Answer answer = run(h, buffer, direction);
    if (answer.lost) {
        fail("the library no longer answers");
        return;
    }
    // first() needs a count within the buffer, so every Answer from run() must keep moved at or
    // below the buffer's size; copyOut and the clamp after the library call do that.
    const auto dataIn = direction == base::DataDirection::In ? std::span<const std::uint8_t>(buffer).first(answer.moved)
                                                              : std::span<const std::uint8_t>();
    respond(h, answer, dataIn);
}

// Decides who answers: the target itself for a LUN other than 0 or a pending unit attention,
// otherwise the library.
Connection::Answer Connection::run(const Header& h, std::span<std::uint8_t> buffer, base::DataDirection direction) {
    const std::span<const std::uint8_t> cdb(h.data() + scsi_command::kCdb, scsi_command::kCdbLength);
    const std::uint8_t opcode = cdb[0];
    // A command to another LUN never reaches the attention branch, so it cannot use up the
    // condition meant for LUN 0.
    if (!addressesLunZero(h, scsi_command::kLun)) {
        // No logical unit here: INQUIRY says so, REPORT LUNS lists LUN 0.
        if (opcode == scsi::kInquiry) {
            std::array<std::uint8_t, 36> inquiry{};
            inquiry[0] = 0x7F;  // qualifier 011b, type 1Fh: not capable of supporting a device here
            inquiry[2] = scsi::kVersionSpc3;
            inquiry[3] = 0x02;
            // The additional length counts the bytes after byte 4: 36 - 5 = 31.
            inquiry[4] = inquiry.size() - 5;
            return Answer{.moved = copyOut(buffer, inquiry, get16(cdb, 3))};
        }
        if (opcode == scsi::kRequestSense) {
            return Answer{.moved = copyOut(buffer, targetSense(scsi::kLogicalUnitNotSupported), cdb[4])};
        }
        // REPORT LUNS falls through to the library, whatever LUN it was sent to.
        if (opcode != scsi::kReportLuns) {
            return Answer{.status = base::kScsiCheckCondition, .sense = targetSense(scsi::kLogicalUnitNotSupported)};
        }
    } else if (attention_ && (opcode == scsi::kRequestSense || !scsi::answeredDuringAttention(opcode))) {
        // Copied before the reset, because the condition is told once. REQUEST SENSE gets it as
        // data; another command gets CHECK CONDITION and is not executed, so the initiator has to
        // send it again.
        const auto sense = targetSense(*attention_);
        attention_.reset();
        if (opcode == scsi::kRequestSense) return Answer{.moved = copyOut(buffer, sense, cdb[4])};
        return Answer{.status = base::kScsiCheckCondition, .sense = sense};
    }
    base::ScsiCommand command{.cdb = cdb, .data = buffer, .direction = direction, .timeoutSeconds = 0};
    // INQUIRY takes a detour that also receives the target's name; all other commands go straight
    // to the library.
    const base::ScsiReply reply =
        opcode == scsi::kInquiry
            ? inquiryThroughPort(portal_.library(target_), command,
                                 TargetPort{.targetName = portal_.targets()[target_].name})
            : portal_.library(target_).execute(command);
    if (reply.outcome != base::ScsiReply::Outcome::Completed) return Answer{.lost = true};
    // Clamped, so a reported count larger than the buffer cannot reach past it in execute().
    Answer answer{.status = reply.status, .moved = std::min<std::uint32_t>(reply.bytesMoved, buffer.size())};
    if (reply.status == base::kScsiCheckCondition) {
        // Sense is copied for CHECK CONDITION only and never beyond the reply's array. With any
        // other status it stays empty, which lets respond() put the status on the last Data-In.
        const std::size_t length = std::min<std::size_t>(reply.senseLength, reply.sense.size());
        answer.sense.assign(reply.sense.begin(), reply.sense.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return answer;
}

void Connection::respond(const Header& command, const Answer& answer, std::span<const std::uint8_t> dataIn) {
    const std::uint32_t itt = initiatorTaskTag(command);
    const std::uint32_t expected = get32(command, scsi_command::kExpectedDataTransferLength);
    const bool writes = (command[bhs::kFlags] & kWriteBit) != 0;
    // A write counts as fully moved, so only commands without the write bit report a residual:
    // 4096 expected and 255 sent leave 3841 with the underflow bit.
    const std::uint32_t moved = writes ? expected : static_cast<std::uint32_t>(dataIn.size());
    std::uint8_t residualFlags = 0;
    std::uint32_t residual = 0;
    if (moved < expected) {
        residualFlags = kUnderflowBit;
        residual = expected - moved;
    }
    // Without sense the last Data-In can carry the status and save a PDU. Sense data needs a SCSI
    // Response of its own.
    const bool collapse = answer.sense.empty() && !dataIn.empty();
    std::uint32_t dataSn = 0;
    for (std::size_t offset = 0; offset < dataIn.size();) {
        // A sequence ends at each MaxBurstLength; no PDU is longer than the
        // initiator can take.
        const std::size_t burstEnd = (offset / settled_.maxBurstLength + 1) * settled_.maxBurstLength;
        // Example: 20000 bytes, a segment limit of 8192 and a MaxBurstLength of 16384 give PDUs of
        // 8192, 8192 and 3616, the second final because its burst ends and the third because the
        // data does. Both limits must be above zero, or the loop could not advance.
        const std::size_t length =
            std::min({dataIn.size() - offset, std::size_t{settled_.peerMaxRecvDataSegmentLength}, burstEnd - offset});
        const bool last = offset + length == dataIn.size();
        Header h = responseHeader(op::kDataIn, itt);
        h[bhs::kFlags] = (last || offset + length == burstEnd) ? kFinalBit : 0;
        put32(h, data_in::kTargetTransferTag, kReservedTag);
        if (last && collapse) {
            h[bhs::kFlags] |= kStatusBit | residualFlags;
            h[data_in::kStatus] = answer.status;
            put32(h, data_in::kResidualCount, residual);
            stampSequence(h, true);
        } else {
            stampSequence(h, false);
            // StatSN has a meaning only together with the status bit, so it is zeroed after the
            // stamp.
            put32(h, from_target::kStatSn, 0);
        }
        put32(h, data_in::kDataSn, dataSn++);
        put32(h, data_in::kBufferOffset, static_cast<std::uint32_t>(offset));
        emit(h, dataIn.subspan(offset, length));
        offset += length;
    }
    // The status has already gone out with the last Data-In; a second one would answer the command
    // twice.
    if (collapse) return;
    Header h = responseHeader(op::kScsiResponse, itt);
    h[bhs::kFlags] = kFinalBit | residualFlags;
    h[scsi_response::kResponse] = 0;  // command completed at target
    h[scsi_response::kStatus] = answer.status;
    stampSequence(h, true);
    put32(h, scsi_response::kExpDataSn, dataSn);  // the Data-In PDUs sent
    put32(h, scsi_response::kResidualCount, residual);
    std::vector<std::uint8_t> senseData;
    if (!answer.sense.empty()) {
        // The sense is preceded by its length in two bytes: 18 bytes of sense make a segment of 20
        // that starts with 0x00 0x12. Without sense the segment stays empty.
        senseData.resize(2 + answer.sense.size());
        put16(senseData, 0, static_cast<std::uint32_t>(answer.sense.size()));
        std::copy(answer.sense.begin(), answer.sense.end(), senseData.begin() + 2);
    }
    emit(h, senseData);
}

}  // namespace target
