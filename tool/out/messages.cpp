/*
 * Turns the status a request ended with, and the sense bytes a device returned, into text. The
 * table-based functions look a status up through findStatus and show its hexadecimal code when the
 * table lacks it, so an unlisted status still gives a usable line. The messages for a refused
 * operation code, a transport failure and a lost answer take their words from the function or its
 * caller instead of the table. senseReport reads fixed byte positions and returns the whole report
 * as one string. Nothing here prints or keeps state between calls.
 */
#include "messages.h"

#include <array>

#include "format.h"

namespace chgr {
namespace {

struct StatusText {
    NTSTATUS status;
    const char* name;
    const char* what;
    const char* todo;
};

// Ordered as the requests meet them: element and request faults first, then
// the library's conditions, then transport and host failures.
const StatusText kStatusTexts[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS", "done", "nothing to do"},
    {STATUS_SOURCE_ELEMENT_EMPTY, "STATUS_SOURCE_ELEMENT_EMPTY", "the source element is empty",
     "pick a full source (chgr status lists them)"},
    {STATUS_DESTINATION_ELEMENT_FULL, "STATUS_DESTINATION_ELEMENT_FULL", "the destination element is full",
     "pick an empty destination (chgr status lists them)"},
    {STATUS_ILLEGAL_ELEMENT_ADDRESS, "STATUS_ILLEGAL_ELEMENT_ADDRESS", "the library has no such element",
     "check the element numbers with chgr status or chgr params"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", "the library does not carry out this request",
     "see chgr params for what this library supports"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", "the device refused the request",
     "see chgr params for what it supports, and the sense report above if any"},
    {STATUS_UNABLE_TO_UNLOAD_MEDIA, "STATUS_UNABLE_TO_UNLOAD_MEDIA",
     "the cartridge cannot be taken out (the drive still holds it, or removal is prevented)",
     "eject the tape in the drive first (mt offline) or run chgr unlock, then retry"},
    {STATUS_MEDIA_CHANGED, "STATUS_MEDIA_CHANGED", "the library's media changed during the request",
     "run chgr status and retry"},
    {STATUS_VERIFY_REQUIRED, "STATUS_VERIFY_REQUIRED", "the library needs its inventory checked",
     "run chgr inventory, then retry"},
    {STATUS_REINITIALIZATION_NEEDED, "STATUS_REINITIALIZATION_NEEDED", "the library needs a fresh inventory",
     "run chgr inventory, then retry"},
    {STATUS_MAGAZINE_NOT_PRESENT, "STATUS_MAGAZINE_NOT_PRESENT", "a magazine is missing",
     "insert the magazine and retry"},
    {STATUS_DEVICE_DOOR_OPEN, "STATUS_DEVICE_DOOR_OPEN", "the library's door is open or a magazine is out",
     "close the door, put the magazine back and retry"},
    {STATUS_DEVICE_OFF_LINE, "STATUS_DEVICE_OFF_LINE", "the library is offline",
     "put it online at its operator panel and retry"},
    {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY", "the library is not ready",
     "wait until it has finished starting or scanning, then retry"},
    {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY", "the library is busy", "retry in a moment"},
    {STATUS_DEVICE_REQUIRES_CLEANING, "STATUS_DEVICE_REQUIRES_CLEANING", "a drive needs cleaning",
     "load a cleaning cartridge into it, then retry"},
    {STATUS_IO_DEVICE_ERROR, "STATUS_IO_DEVICE_ERROR", "the library reported a hardware error",
     "check its operator panel, clear the fault and retry"},
    {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR", "the library reported a medium or data error",
     "check the cartridge and retry"},
    {STATUS_MEDIA_WRITE_PROTECTED, "STATUS_MEDIA_WRITE_PROTECTED", "the medium is write protected",
     "use another cartridge or clear its write protection"},
    {STATUS_NONEXISTENT_SECTOR, "STATUS_NONEXISTENT_SECTOR", "the device reported a position past the end",
     "run chgr inventory and retry"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT", "the library did not answer in time",
     "check that it is powered and connected, then retry"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED", "the library cannot be reached",
     "check the cable or network connection and the device name, then retry"},
    {STATUS_DATA_OVERRUN, "STATUS_DATA_OVERRUN", "the device sent fewer bytes than the buffer held (a short transfer)",
     "check the connection or the library, then retry"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES",
     "out of memory, or the library's element layout could not be read",
     "retry; if it persists check chgr ready and chgr params"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", "the answer did not fit the room given",
     "this is a fault in chgr; report it with the output of --trace"},
    {STATUS_INFO_LENGTH_MISMATCH, "STATUS_INFO_LENGTH_MISMATCH", "the request record had the wrong size",
     "this is a fault in chgr; report it with the output of --trace"},
};

// Scans from the top and returns the first match, so a second entry for the same status would
// never be reached. The pointer leads into the constant table and stays valid for the life of the
// program; null means the status is not listed.
const StatusText* findStatus(NTSTATUS status) {
    for (const StatusText& t : kStatusTexts) {
        if (t.status == status) return &t;
    }
    return nullptr;
}

// Indexed by the sense key itself, so the position of a name is its meaning: key 5 gives "Illegal
// Request". All sixteen places must stay filled, because senseKeyName can produce any index from 0
// to 15.
constexpr std::array<const char*, 16> kSenseKeys{
    "No Sense",     "Recovered Error", "Not Ready",       "Medium Error",   "Hardware Error",  "Illegal Request",
    "Unit Attention", "Data Protect",  "Blank Check",     "Vendor Specific", "Copy Aborted",   "Aborted Command",
    "Equal",        "Volume Overflow", "Miscompare",      "Reserved",
};

const char* yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string statusMessage(NTSTATUS status) {
    // NTSTATUS is a signed type and failure codes are negative in it; the unsigned form is what
    // %08X expects. STATUS_SUCCESS comes out as "done; nothing to do (status 0x00000000)".
    auto code = static_cast<std::uint32_t>(status);
    if (const StatusText* t = findStatus(status)) {
        return strf("%s; %s (status 0x%08X)", t->what, t->todo, code);
    }
    return strf("the request failed with status 0x%08X; rerun with --trace to see what the device answered", code);
}

// The status is only printed, not examined: the caller must already know from the sense data that
// the operation code was refused.
std::string unsupportedCommandMessage(NTSTATUS status) {
    return strf("the library does not support this command (it refused the operation code, ASC 20h); use the "
                "library's own panel or tools for it (status 0x%08X)",
                static_cast<std::uint32_t>(status));
}

// The line goes in as an argument and not as the format, so a percent sign in a device or portal
// name is printed as it stands.
std::string transportFailureMessage(const std::string& line, NTSTATUS status) {
    return strf("%s (status 0x%08X)", line.c_str(), static_cast<std::uint32_t>(status));
}

// For a listed status the code is left out along with the advice; for an unlisted one the code
// stays, being the only thing that tells it apart.
std::string statusWhat(NTSTATUS status) {
    if (const StatusText* t = findStatus(status)) return t->what;
    return strf("the request failed with status 0x%08X", static_cast<std::uint32_t>(status));
}

// Takes the place of the table's advice, which for a timeout ends in "then retry". If the lost
// command was in fact carried out, repeating it would start from a source that is now empty, so
// the text asks for a look at the library first.
std::string unknownOutcomeMessage(const std::string& command, const std::string& reason, NTSTATUS status) {
    return strf("%s was sent, but its answer was lost (%s): the library may have moved it; check with chgr status "
                "before retrying (status 0x%08X)",
                command.c_str(), reason.c_str(), static_cast<std::uint32_t>(status));
}

std::string statusName(NTSTATUS status) {
    if (const StatusText* t = findStatus(status)) return t->name;
    return strf("0x%08X", static_cast<std::uint32_t>(status));
}

// The mask lets callers pass the whole of sense byte 2, whose upper bits hold FILEMARK, EOM and
// ILI: 0x85 gives index 5. It also keeps the index inside the table.
std::string senseKeyName(std::uint8_t key) { return kSenseKeys[key & 0x0F]; }

// rfind with position 0 can match only at the start, which makes this a prefix test. The wording,
// with its trailing space, must stay equal to that of the code which composes these lines, or they
// are no longer recognised.
bool isMtxFailureLine(const std::string& message) {
    return message.rfind("MOVE MEDIUM from Element Address ", 0) == 0 ||
           message.rfind("EXCHANGE MEDIUM from Element Address ", 0) == 0;
}

// Fixed-format sense data (SPC): byte 0 VALID and RESPONSE CODE, byte 2
// FILEMARK, EOM, ILI and SENSE KEY, bytes 3-6 INFORMATION, byte 7
// ADDITIONAL SENSE LENGTH, bytes 12-13 ASC and ASCQ, bytes 15-17 the
// sense-key specific field.
std::string senseReport(std::span<const std::uint8_t> sense) {
    // A byte past the end reads as 0, so short or empty sense data still gives a report, with
    // zeros and "no" in the places it does not reach.
    auto at = [&](std::size_t i) -> std::uint8_t { return i < sense.size() ? sense[i] : 0; };
    const std::string p = "mtx: Request Sense: ";
    std::string out;
    // Byte 0 holds two things: 0xF0 splits into response code 0x70 (current) and a set VALID bit.
    std::uint8_t code = at(0) & 0x7F;
    bool valid = (at(0) & 0x80) != 0;
    // Byte 7 counts the bytes that follow it, so 10 there means 8 + 10 = 18 bytes in all. Both the
    // buffer and the device's own count must reach that length.
    out += p + "Long Report=" + yesNo(sense.size() >= 18 && at(7) >= 10) + "\n";
    out += p + "Valid Residual=" + yesNo(valid) + "\n";
    const char* kind = code == 0x70 ? "Current" : code == 0x71 ? "Deferred" : "Unknown";
    out += p + strf("Error Code=%02X (%s)\n", code, kind);
    out += p + "Sense Key=" + senseKeyName(at(2)) + "\n";
    out += p + "FileMark=" + yesNo(at(2) & 0x80) + "\n";
    out += p + "EOM=" + yesNo(at(2) & 0x40) + "\n";
    out += p + "ILI=" + yesNo(at(2) & 0x20) + "\n";
    // INFORMATION has a meaning only when VALID is set, so the Residual line is absent otherwise.
    // The bytes are big-endian: 00 00 02 00 prints 512. Each is widened before its shift, since a
    // high byte of 0x80 or more would not fit a signed int.
    if (valid) {
        std::uint32_t info = (std::uint32_t{at(3)} << 24) | (std::uint32_t{at(4)} << 16) |
                             (std::uint32_t{at(5)} << 8) | at(6);
        out += p + strf("Residual=%u\n", info);
    }
    out += p + strf("Additional Sense Code = %02X\n", at(12));
    out += p + strf("Additional Sense Qualifier = %02X\n", at(13));
    // SKSV tells whether bytes 15 to 17 mean anything. With 0xCF in byte 15, SKSV, the CDB flag
    // and BPV are set and the bit number is 7; bytes 16 and 17 then give the position of the field
    // in error.
    bool sksv = (at(15) & 0x80) != 0;
    if (sksv) {
        out += p + "BPV=" + yesNo(at(15) & 0x08) + "\n";
        out += p + "Error in CDB=" + yesNo(at(15) & 0x40) + "\n";
        out += p + "SKSV=yes\n";
        out += p + strf("Field in Error = %04X\n", (at(16) << 8) | at(17));
        // The bit number counts only when BPV is set; otherwise the line is left out.
        if (at(15) & 0x08) out += p + strf("Bit in Error = %d\n", at(15) & 0x07);
    } else {
        // Without SKSV the three flags are reported as "no", whatever the other bits of byte 15
        // hold, and the field and bit lines are dropped.
        out += p + "BPV=no\n";
        out += p + "Error in CDB=no\n";
        out += p + "SKSV=no\n";
    }
    return out;
}

}  // namespace chgr
