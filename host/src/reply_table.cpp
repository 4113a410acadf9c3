// How the host turns what a device answered into the SCSI request block's
// SRB status and the send's NTSTATUS, before the miniport's ChangerError has
// its say. This is the one place where that mapping lives.
#include <algorithm>
#include <cstdio>
#include <string>

#include "host/class_driver.h"
#include "scsi/sense.h"

namespace host {
namespace {

using namespace scsi;  // sense keys and conditions

constexpr int kAny = -1;
constexpr std::uint8_t kFailedWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

enum class Condition {
    Good,          // GOOD, every byte of the buffer moved
    GoodShort,     // GOOD, fewer bytes than the buffer
    Sense,         // CHECK CONDITION with readable sense; key/asc/ascq select the row
    CheckNoSense,  // CHECK CONDITION without a readable sense key
    Busy,          // BUSY or RESERVATION CONFLICT
    OtherStatus,   // any other SCSI status byte
    Unreachable,
    TimedOut,
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table read by people: condition, sense, then the answer, in that order
struct ReplyRow {
    Condition condition;
    int key;
    int asc;
    int ascq;
    bool asGood;  // CHECK CONDITION that is not a failure: answered as GOOD
    std::uint8_t srbStatus;
    NTSTATUS status;
    bool retry;
};

// The mapping. Rows are tried in order; the first that matches decides.
//
// | device outcome                               | SrbStatus              | status                          | retry |
// |----------------------------------------------|------------------------|---------------------------------|-------|
// | GOOD, all bytes                              | SUCCESS                | STATUS_SUCCESS                  | -     |
// | GOOD, fewer bytes than the buffer            | DATA_OVERRUN           | STATUS_DATA_OVERRUN             | no    |
// | CHECK CONDITION, NO SENSE / RECOVERED ERROR  | as GOOD (rows above)   | as GOOD                         | no    |
// | NOT READY, 04h/01h (becoming ready)          | ERROR+AUTOSENSE_VALID  | STATUS_DEVICE_NOT_READY         | yes   |
// | NOT READY, other                             | ERROR+AUTOSENSE_VALID  | STATUS_DEVICE_NOT_READY         | no    |
// | MEDIUM ERROR                                 | ERROR+AUTOSENSE_VALID  | STATUS_DEVICE_DATA_ERROR        | no    |
// | HARDWARE ERROR                               | ERROR+AUTOSENSE_VALID  | STATUS_IO_DEVICE_ERROR          | no    |
// | ILLEGAL REQUEST, 21h/01h                     | ERROR+AUTOSENSE_VALID  | STATUS_ILLEGAL_ELEMENT_ADDRESS  | no    |
// | ILLEGAL REQUEST, 3Bh/0Dh                     | ERROR+AUTOSENSE_VALID  | STATUS_DESTINATION_ELEMENT_FULL | no    |
// | ILLEGAL REQUEST, 3Bh/0Eh                     | ERROR+AUTOSENSE_VALID  | STATUS_SOURCE_ELEMENT_EMPTY     | no    |
// | ILLEGAL REQUEST, other                       | ERROR+AUTOSENSE_VALID  | STATUS_INVALID_DEVICE_REQUEST   | no    |
// | UNIT ATTENTION                               | ERROR+AUTOSENSE_VALID  | STATUS_IO_DEVICE_ERROR          | yes   |
// | DATA PROTECT                                 | ERROR+AUTOSENSE_VALID  | STATUS_MEDIA_WRITE_PROTECTED    | no    |
// | ABORTED COMMAND                              | ERROR+AUTOSENSE_VALID  | STATUS_IO_DEVICE_ERROR          | yes   |
// | other sense keys                             | ERROR+AUTOSENSE_VALID  | STATUS_IO_DEVICE_ERROR          | no    |
// | CHECK CONDITION, sense key not readable      | ERROR                  | STATUS_IO_DEVICE_ERROR          | no    |
// | BUSY or RESERVATION CONFLICT                 | ERROR                  | STATUS_DEVICE_BUSY              | yes   |
// | any other SCSI status                        | ERROR                  | STATUS_IO_DEVICE_ERROR          | no    |
// | device unreachable                           | SELECTION_TIMEOUT      | STATUS_DEVICE_NOT_CONNECTED     | no    |
// | command timed out                            | TIMEOUT                | STATUS_IO_TIMEOUT               | no    |
//
// Only the rows with AUTOSENSE_VALID make the host call the miniport's
// ChangerError, which may then change the status and the retry decision.
constexpr ReplyRow kReplyTable[] = {
    {Condition::Good, kAny, kAny, kAny, false, SRB_STATUS_SUCCESS, STATUS_SUCCESS, false},
    {Condition::GoodShort, kAny, kAny, kAny, false, SRB_STATUS_DATA_OVERRUN, STATUS_DATA_OVERRUN, false},
    {Condition::Sense, kNoSense, kAny, kAny, true, 0, 0, false},
    {Condition::Sense, kRecoveredError, kAny, kAny, true, 0, 0, false},
    {Condition::Sense, kNotReady, kBecomingReady.asc, kBecomingReady.ascq, false, kFailedWithSense, STATUS_DEVICE_NOT_READY, true},
    {Condition::Sense, kNotReady, kAny, kAny, false, kFailedWithSense, STATUS_DEVICE_NOT_READY, false},
    {Condition::Sense, kMediumError, kAny, kAny, false, kFailedWithSense, STATUS_DEVICE_DATA_ERROR, false},
    {Condition::Sense, kHardwareError, kAny, kAny, false, kFailedWithSense, STATUS_IO_DEVICE_ERROR, false},
    {Condition::Sense, kIllegalRequest, kInvalidElementAddress.asc, kInvalidElementAddress.ascq, false, kFailedWithSense, STATUS_ILLEGAL_ELEMENT_ADDRESS, false},
    {Condition::Sense, kIllegalRequest, kDestinationFull.asc, kDestinationFull.ascq, false, kFailedWithSense, STATUS_DESTINATION_ELEMENT_FULL, false},
    {Condition::Sense, kIllegalRequest, kSourceEmpty.asc, kSourceEmpty.ascq, false, kFailedWithSense, STATUS_SOURCE_ELEMENT_EMPTY, false},
    {Condition::Sense, kIllegalRequest, kAny, kAny, false, kFailedWithSense, STATUS_INVALID_DEVICE_REQUEST, false},
    {Condition::Sense, kUnitAttention, kAny, kAny, false, kFailedWithSense, STATUS_IO_DEVICE_ERROR, true},
    {Condition::Sense, kDataProtect, kAny, kAny, false, kFailedWithSense, STATUS_MEDIA_WRITE_PROTECTED, false},
    {Condition::Sense, kAbortedCommand, kAny, kAny, false, kFailedWithSense, STATUS_IO_DEVICE_ERROR, true},
    {Condition::Sense, kAny, kAny, kAny, false, kFailedWithSense, STATUS_IO_DEVICE_ERROR, false},
    {Condition::CheckNoSense, kAny, kAny, kAny, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {Condition::Busy, kAny, kAny, kAny, false, SRB_STATUS_ERROR, STATUS_DEVICE_BUSY, true},
    {Condition::OtherStatus, kAny, kAny, kAny, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {Condition::Unreachable, kAny, kAny, kAny, false, SRB_STATUS_SELECTION_TIMEOUT, STATUS_DEVICE_NOT_CONNECTED, false},
    {Condition::TimedOut, kAny, kAny, kAny, false, SRB_STATUS_TIMEOUT, STATUS_IO_TIMEOUT, false},
};

// Fixed-format sense; bytes the device did not send read as 0.
struct SenseFields {
    int key;
    int asc;
    int ascq;
};

SenseFields senseFields(const base::ScsiReply& reply) {
    const std::size_t sent = std::min<std::size_t>(reply.senseLength, reply.sense.size());
    const Sense sense = readFixedSense(std::span(reply.sense).first(sent));
    return {sense.key, sense.asc, sense.ascq};
}

bool matches(int want, int have) { return want == kAny || want == have; }

const ReplyRow& findRow(Condition condition, SenseFields sense = {0, 0, 0}) {
    for (const ReplyRow& row : kReplyTable) {
        if (row.condition == condition && matches(row.key, sense.key) && matches(row.asc, sense.asc) &&
            matches(row.ascq, sense.ascq)) {
            return row;
        }
    }
    // Every condition has a catch-all row above.
    __builtin_unreachable();
}

Condition goodCondition(const base::ScsiReply& reply, std::uint32_t bufferSize) {
    return reply.bytesMoved < bufferSize ? Condition::GoodShort : Condition::Good;
}

Condition conditionOf(const base::ScsiReply& reply, std::uint32_t bufferSize) {
    switch (reply.outcome) {
        case base::ScsiReply::Outcome::Unreachable: return Condition::Unreachable;
        case base::ScsiReply::Outcome::TimedOut: return Condition::TimedOut;
        case base::ScsiReply::Outcome::Completed: break;
    }
    switch (reply.status) {
        case base::kScsiGood: return goodCondition(reply, bufferSize);
        // The key sits in byte 2: fewer than 3 bytes carry no usable sense.
        case base::kScsiCheckCondition: return reply.senseLength > 2 ? Condition::Sense : Condition::CheckNoSense;
        case base::kScsiBusy:
        case base::kScsiReservationConflict: return Condition::Busy;
        default: return Condition::OtherStatus;
    }
}

}  // namespace

SendOutcome classifyReply(const base::ScsiReply& reply, std::uint32_t bufferSize) {
    const Condition condition = conditionOf(reply, bufferSize);
    const ReplyRow* row =
        condition == Condition::Sense ? &findRow(condition, senseFields(reply)) : &findRow(condition);
    if (row->asGood) {
        row = &findRow(goodCondition(reply, bufferSize));
    }
    return {row->srbStatus, row->status, row->retry};
}

std::string formatStatus(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace host
