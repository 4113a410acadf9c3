/*
 * Formats trace lines for commands, requests and answers and returns them as strings for the
 * caller to write. One command attempt becomes a ">" line for what was sent and one or more "<"
 * lines for what came back, with sense and data lines only when there are such bytes. Status and
 * sense key names come from the same tables as the error messages.
 */
#include "trace.h"

#include "format.h"
#include "messages.h"
#include "scsi_commands.h"
#include "scsi/sense.h"

namespace chgr {
namespace {

const char* directionName(base::DataDirection d) {
    switch (d) {
    case base::DataDirection::In: return "data in";
    case base::DataDirection::Out: return "data out";
    case base::DataDirection::None: break;
    }
    return "no data";
}

std::string scsiStatusName(std::uint8_t status) {
    switch (status) {
    case base::kScsiGood: return "GOOD";
    case base::kScsiCheckCondition: return "CHECK CONDITION";
    case base::kScsiBusy: return "BUSY";
    case base::kScsiReservationConflict: return "RESERVATION CONFLICT";
    }
    return strf("status %02X", status);
}

// Limit handed to hexBytes for the data line; the CDB and the sense bytes are passed without it.
constexpr std::size_t kDataBytesShown = 32;

}  // namespace

std::string traceEvent(const host::TraceEvent& e) {
    const std::string_view command = scsi::commandName(e.cdb);
    // The command name is a string_view, which need not end in a zero byte, so its length goes
    // along as the int that %.*s requires.
    std::string out = strf("chgr: trace:   > %s  %.*s, attempt %d, %s, %u bytes room, timeout %u s\n",
                           hexBytes(e.cdb).c_str(), static_cast<int>(command.size()), command.data(), e.attempt, directionName(e.direction),
                           e.bufferSize, e.timeoutSeconds);
    std::string outcome;
    // The SCSI status byte is named only for a completed command; otherwise the outcome itself
    // takes its place.
    switch (e.outcome) {
    case base::ScsiReply::Outcome::Completed: outcome = scsiStatusName(e.scsiStatus); break;
    case base::ScsiReply::Outcome::Unreachable: outcome = "device unreachable"; break;
    case base::ScsiReply::Outcome::TimedOut: outcome = "timed out"; break;
    }
    out += strf("chgr: trace:   < %s, SRB status %02X, %u bytes moved, %s%s\n", outcome.c_str(), e.srbStatus,
                e.bytesMoved, statusName(e.status).c_str(), e.retry ? ", retry" : "");
    if (!e.sense.empty()) {
        const ::scsi::Sense sense = ::scsi::readFixedSense(e.sense);
        out += strf("chgr: trace:   < sense %s (%s, ASC %02X ASCQ %02X)\n", hexBytes(e.sense).c_str(),
                    senseKeyName(sense.key).c_str(), sense.asc, sense.ascq);
    }
    if (!e.data.empty()) {
        out += strf("chgr: trace:   < data %s\n", hexBytes(e.data, kDataBytesShown).c_str());
    }
    return out;
}

std::string traceRequest(const char* what, ULONG code) {
    // A code of 0 stands for a request without an I/O control code.
    if (code == 0) return strf("chgr: trace: request %s\n", what);
    return strf("chgr: trace: request %s (I/O control 0x%08X)\n", what, code);
}

std::string traceAnswer(NTSTATUS status, ULONG_PTR information) {
    // ULONG_PTR changes width with the platform, while %llu always takes an unsigned long long.
    return strf("chgr: trace: answer %s, %llu bytes\n", statusName(status).c_str(),
                static_cast<unsigned long long>(information));
}

}  // namespace chgr
