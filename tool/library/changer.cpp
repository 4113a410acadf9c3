/*
 * Sends the changer's control requests to the device and turns the answers into records or
 * one-line errors. A request starts with traceRequest, which clears what the recorder knows of
 * earlier attempts; the device call then reports its attempts through onEvent, and traceAnswer
 * ends the request through finish. On failure, finish first keeps the last attempt's sense and
 * then words the message from it, so that order matters. Move, exchange and position failures get
 * a second pass in movementFailure, which reads the last command block to name device addresses or
 * to say that the outcome is unknown.
 */
#include "changer.h"

#include <cstdio>
#include <cstring>

#include "format.h"
#include "echo.h"
#include "messages.h"
#include "scsi_commands.h"
#include "scsi/sense.h"
#include "trace.h"

namespace chgr {
namespace {

template <class Record>
std::span<const std::uint8_t> bytesOf(const Record& record) {
    // This is a view of the caller's record, not a copy, so the record has to live until the
    // request has returned.
    return {reinterpret_cast<const std::uint8_t*>(&record), sizeof record};
}

// The miniport tolerates a short transfer (the bytes that did not arrive read
// as zero), so what came back is checked: each entry must be of the type and
// at the address asked for, in order. Returns how many entries are sound.
template <class Entry>
std::size_t soundEntries(std::span<const Entry> entries, ELEMENT_TYPE type, ULONG first) {
    // A device has at most 65,535 elements, so no relative address reaches it.
    constexpr ULONG kNoElement = 0xFFFF;
    // Stops at the first entry that does not fit and returns its index, so the result is the
    // length of the sound prefix. Asked for addresses from 5 and given 5, 6, 0, it returns 2,
    // whatever follows.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CHANGER_ELEMENT& e = entries[i].Element;
        // For AllElements the expected type and address of each position are not known, so only
        // their ranges are checked. An entry left at zero has the type AllElements, which is below
        // ChangerTransport, and so counts as missing.
        const bool sound = type == AllElements
                               ? e.ElementType >= ChangerTransport && e.ElementType <= ChangerDrive &&
                                     e.ElementAddress < kNoElement
                               : e.ElementType == type && e.ElementAddress == first + i;
        if (!sound) return i;
    }
    return entries.size();
}

template <class Record>
Record recordFrom(const host::ControlResult& answer) {
    // The record starts zeroed, so fields that a short answer does not reach read as zero. An
    // answer longer than the record is cut to its size.
    Record record{};
    std::size_t n = answer.output.size() < sizeof record ? answer.output.size() : sizeof record;
    std::memcpy(&record, answer.output.data(), n);
    return record;
}

}  // namespace

// Each attempt overwrites the one before, so after retries only the last one's sense, command
// block and outcome remain. This goes on whether or not tracing prints, because the error messages
// depend on it.
void TraceRecorder::onEvent(const host::TraceEvent& event) {
    attemptSense_.assign(event.sense.begin(), event.sense.end());
    attemptCdb_.assign(event.cdb.begin(), event.cdb.end());
    attemptOutcome_ = event.outcome;
    if (printing_) printErr(traceEvent(event));
}

void TraceRecorder::requestFailed() {
    // Cleared first, so that a failure without sense data does not report the sense of an earlier
    // failed request.
    failedSense_.reset();
    if (!attemptSense_.empty()) failedSense_ = attemptSense_;
}

std::optional<std::vector<std::uint8_t>> TraceRecorder::takeSense() {
    auto sense = std::move(failedSense_);
    // Moving out of an optional leaves it engaged with an emptied vector. The reset makes the next
    // call return nothing instead of empty sense.
    failedSense_.reset();
    return sense;
}

// Packs the two codes into one number, ASC in the high byte: ASC 3Bh with ASCQ 0Dh gives 3B0Dh.
// Sense shorter than 14 bytes does not reach the ASCQ and counts as no condition.
std::uint16_t TraceRecorder::failedCondition() const {
    // Fixed-format sense: ASC at byte 12, ASCQ at byte 13.
    if (!failedSense_ || failedSense_->size() < 14) return 0;
    const ::scsi::Sense sense = ::scsi::readFixedSense(*failedSense_);
    return static_cast<std::uint16_t>(sense.asc << 8 | sense.ascq);
}

bool TraceRecorder::failedForTheOperationCode() const {
    // Fixed-format sense: SENSE KEY in the low nibble of byte 2.
    if (!failedSense_ || failedSense_->size() < 14) return false;
    const ::scsi::Sense sense = ::scsi::readFixedSense(*failedSense_);
    // The ASCQ is left out of the comparison; sense key and ASC decide alone.
    return sense.key == ::scsi::kInvalidOpcode.key && sense.asc == ::scsi::kInvalidOpcode.asc;
}

// Picks the most specific explanation there is: the transport's own line for a lost connection or
// a timeout, then the device's refusal of the operation code, then the general text for the
// status. The second choice reads the kept sense, so requestFailed must have run for this request.
std::string Changer::failureMessage(NTSTATUS status) const {
    if ((status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_TIMEOUT) && transportError_) {
        // A transport with nothing to say returns an empty line, and the choice falls through to
        // the texts below.
        if (std::string line = transportError_(); !line.empty()) return transportFailureMessage(line, status);
    }
    // What a product class announces is not proof of what the device
    // implements: the device's own refusal is the better answer.
    if (status == STATUS_INVALID_DEVICE_REQUEST && recorder_.failedForTheOperationCode()) {
        return unsupportedCommandMessage(status);
    }
    return statusMessage(status);
}

bool TraceRecorder::movementAnswerLost() const {
    // beginRequest sets the outcome to Completed and empties the command block, so a request that
    // failed before any command was sent is not taken for a lost movement.
    if (attemptOutcome_ == base::ScsiReply::Outcome::Completed || attemptCdb_.empty()) return false;
    const std::uint8_t opcode = attemptCdb_[0];
    return opcode == scsi::kMoveMedium || opcode == scsi::kExchangeMedium || opcode == scsi::kPositionToElement;
}

namespace {

// The device addresses a MOVE MEDIUM, EXCHANGE MEDIUM or POSITION TO ELEMENT
// named, as the miniport put them in its CDB.
struct SentMovement {
    // Byte 0 of the command block; it decides which of the fields below carry a meaning.
    std::uint8_t opcode;
    unsigned source = 0;       // MOVE and EXCHANGE
    unsigned destination = 0;  // EXCHANGE's first destination
    unsigned second = 0;       // EXCHANGE's second destination
};

std::optional<SentMovement> sentMovement(std::span<const std::uint8_t> cdb) {
    // The length is checked before cdb[0] and the addresses are read, since the recorder hands
    // over an empty block when the request sent no command.
    if (cdb.size() < scsi::kAddressesEnd) return std::nullopt;
    switch (cdb[0]) {
    case scsi::kMoveMedium:
        // The second destination is not given here and stays 0; only an exchange uses it.
        return SentMovement{cdb[0], scsi::address16(cdb, scsi::kMoveSource),
                            scsi::address16(cdb, scsi::kMoveDestination)};
    case scsi::kExchangeMedium:
        return SentMovement{cdb[0], scsi::address16(cdb, scsi::kExchangeSource),
                            scsi::address16(cdb, scsi::kExchangeFirstDestination),
                            scsi::address16(cdb, scsi::kExchangeSecondDestination)};
    case scsi::kPositionToElement:
        // POSITION TO ELEMENT moves no cartridge, so there is no source and the 0 is only a
        // filler.
        return SentMovement{cdb[0], 0, scsi::address16(cdb, scsi::kPositionDestination)};
    default: return std::nullopt;
    }
}

}  // namespace

// The sent command whose answer was lost, with the device addresses it named.
std::string Changer::unansweredMovement() const {
    const std::vector<std::uint8_t>& cdb = recorder_.lastCommand();
    const std::string name(scsi::commandName(cdb));
    const auto sent = sentMovement(cdb);
    // Without readable addresses the bare command name has to do.
    if (!sent) return name;
    if (sent->opcode == scsi::kPositionToElement) {
        return strf("%s at element address %u", name.c_str(), sent->destination);
    }
    // For an exchange this names the source and the first destination only.
    return strf("%s from element address %u to %u", name.c_str(), sent->source, sent->destination);
}

// mtx's line for a move the library refused, with the device addresses the
// miniport sent, then what chgr says about it.
base::Error Changer::movementFailure(const base::Error& error) const {
    // The code was put there by finish from the request's NTSTATUS, so the cast gives that status
    // back.
    const auto status = static_cast<NTSTATUS>(error.code);
    // A lost answer is no refusal: the library may well have done it, and a
    // retry on the word "Failed" would then fail or move a second cartridge.
    if (recorder_.movementAnswerLost()) {
        std::string reason = transportError_ ? transportError_() : std::string();
        // Only the first clause of the transport's line is used, because unknownOutcomeMessage
        // builds its own sentence around it: "no answer; try again" is cut to "no answer". Without
        // "; " the find gives npos and the whole line stays.
        reason = reason.empty() ? statusWhat(status) : reason.substr(0, reason.find("; "));
        return {unknownOutcomeMessage(unansweredMovement(), reason, status), error.code};
    }
    const std::vector<std::uint8_t>& cdb = recorder_.lastCommand();
    const auto sent = sentMovement(cdb);
    // A request that sent no readable movement command has no addresses to name, and a refused
    // position keeps the plain message.
    if (!sent || sent->opcode == scsi::kPositionToElement) return error;
    // An exchange names its second destination when it is not the source.
    const bool rotates = sent->opcode == scsi::kExchangeMedium && sent->second != sent->source;
    // An exchange from 1000 to 500 with second destination 1000 is a swap and reads "from Element
    // Address 1000 to 500"; with second destination 1001 it reads "to 500 and 1001".
    const std::string also = rotates ? strf(" and %u", sent->second) : "";
    return {strf("%s from Element Address %u to %u%s Failed: %s", std::string(scsi::commandName(cdb)).c_str(),
                 sent->source, sent->destination, also.c_str(), error.message.c_str()),
            error.code};
}

void Changer::traceRequest(ULONG code, const char* what) {
    if (recorder_.printing()) printErr(chgr::traceRequest(what, code));
    // Must run before the device is called. Otherwise a request that sends no command would be
    // explained with the sense and command block of the one before it.
    recorder_.beginRequest();
}

base::Result<void> Changer::traceAnswer(NTSTATUS status, ULONG_PTR information) {
    if (recorder_.printing()) printErr(chgr::traceAnswer(status, information));
    return finish(status);
}

// Valid only until the next request, which clears the command block. The length check covers both
// bytes of the address, and a last command other than READ ELEMENT STATUS gives nothing.
std::optional<unsigned> Changer::lastStatusAddress() const {
    const std::vector<std::uint8_t>& cdb = recorder_.lastCommand();
    if (cdb.size() < scsi::kReadElementStatusStart + 2 || cdb[0] != scsi::kReadElementStatus) return std::nullopt;
    return scsi::address16(cdb, scsi::kReadElementStatusStart);
}

base::Result<host::ControlResult> Changer::request(ULONG code, std::span<const std::uint8_t> input,
                                                   ULONG outputLength, const char* what) {
    traceRequest(code, what);
    host::ControlResult answer = device_.deviceControl(code, input, outputLength);
    // The answer's output is handed on only after a success status; on failure the caller gets the
    // error and no bytes.
    if (auto done = traceAnswer(answer.status, answer.information); !done) return done.error();
    return answer;
}

// The caller's buffer serves both directions: its first inputLength bytes are the request, and the
// answer replaces them. The returned count is what the driver reported, so callers have to hold it
// against their buffer.
base::Result<ULONG_PTR> Changer::requestInPlace(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength,
                                                const char* what) {
    traceRequest(code, what);
    const host::ControlStatus answer = device_.deviceControlInPlace(code, systemBuffer, inputLength);
    if (auto done = traceAnswer(answer.status, answer.information); !done) return done.error();
    return answer.information;
}

base::Result<void> Changer::finish(NTSTATUS status) {
    if (NT_SUCCESS(status)) return {};
    // Has to come before failureMessage, which reads the sense that this call keeps.
    recorder_.requestFailed();
    return base::Error{failureMessage(status), status};
}

base::Result<GET_CHANGER_PARAMETERS> Changer::parameters() {
    auto answer = request(IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS), "get parameters");
    if (!answer) return answer.error();
    return recordFrom<GET_CHANGER_PARAMETERS>(*answer);
}

base::Result<CHANGER_PRODUCT_DATA> Changer::productData() {
    auto answer = request(IOCTL_CHANGER_GET_PRODUCT_DATA, {}, sizeof(CHANGER_PRODUCT_DATA), "get product data");
    if (!answer) return answer.error();
    return recordFrom<CHANGER_PRODUCT_DATA>(*answer);
}

template <class Entry>
base::Result<void> Changer::elementStatus(ELEMENT_TYPE type, ULONG first, bool labels, std::span<Entry> into) {
    // With no room for an entry there is nothing to ask, and the request record copied in below
    // would not fit either.
    if (into.empty()) return {};
    const auto count = static_cast<ULONG>(into.size());
    CHANGER_READ_ELEMENT_STATUS read{};
    read.ElementList.Element.ElementType = type;
    read.ElementList.Element.ElementAddress = first;
    read.ElementList.NumberOfElements = count;
    read.VolumeTagInfo = labels ? TRUE : FALSE;
    // Buffered I/O: the request goes in at the start of the room and the
    // miniport writes the entries over it, where they stay.
    static_assert(sizeof(CHANGER_READ_ELEMENT_STATUS) <= sizeof(CHANGER_ELEMENT_STATUS));
    std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(into.data()), into.size_bytes());
    std::memcpy(room.data(), &read, sizeof read);
    auto answered = requestInPlace(IOCTL_CHANGER_GET_ELEMENT_STATUS, room, sizeof read, "get element status");
    if (!answered) return answered.error();
    // Turns bytes into whole entries; a partly written last one is dropped by the division. If
    // three entries were asked for and two and a half came back, this gives 2.
    std::size_t entries = static_cast<std::size_t>(*answered) / sizeof(Entry);
    // Keeps into.first() inside the span should the driver report more bytes than there is room
    // for.
    if (entries > count) entries = count;
    // Too few entries and wrong entries meet in the same test: both leave the sound prefix shorter
    // than count.
    if (std::size_t sound = soundEntries<Entry>(into.first(entries), type, first); sound < count) {
        return base::Error{strf("the library answered %zu of %u elements (a short transfer); check the connection "
                                "or the library, then retry",
                                sound, count)};
    }
    return {};
}

// The template's body is visible only here, so the forms that other sources call must be
// instantiated by name. A further entry type needs its own line.
template base::Result<void> Changer::elementStatus(ELEMENT_TYPE, ULONG, bool, std::span<CHANGER_ELEMENT_STATUS_EX>);
template base::Result<void> Changer::elementStatus(ELEMENT_TYPE, ULONG, bool, std::span<CHANGER_ELEMENT_STATUS>);

// The element address stays at the zero it was initialized with, so a count of elements starts at
// the first one of the type.
base::Result<void> Changer::initializeElementStatus(ELEMENT_TYPE type, ULONG count, bool barCodeScan) {
    CHANGER_INITIALIZE_ELEMENT_STATUS init{};
    init.ElementList.Element.ElementType = type;
    init.ElementList.NumberOfElements = count;
    init.BarCodeScan = barCodeScan ? TRUE : FALSE;
    auto answer = request(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, bytesOf(init), sizeof init,
                          "initialize element status");
    if (!answer) return answer.error();
    return {};
}

// The source and destination are relative element numbers; the device addresses in a failure
// message come from the command the miniport built. Transport 0 is always used, and the zeroed
// record leaves the flip flag off.
base::Result<void> Changer::move(CHANGER_ELEMENT source, CHANGER_ELEMENT destination) {
    CHANGER_MOVE_MEDIUM move{};
    move.Transport = {ChangerTransport, 0};
    move.Source = source;
    move.Destination = destination;
    auto answer = request(IOCTL_CHANGER_MOVE_MEDIUM, bytesOf(move), sizeof move, "move medium");
    if (!answer) return movementFailure(answer.error());
    return {};
}

// The cartridge at source goes to first, and the one that was at first goes to second. Passing the
// source again as second swaps the two.
base::Result<void> Changer::exchange(CHANGER_ELEMENT source, CHANGER_ELEMENT first, CHANGER_ELEMENT second) {
    CHANGER_EXCHANGE_MEDIUM exchange{};
    exchange.Transport = {ChangerTransport, 0};
    exchange.Source = source;
    exchange.Destination1 = first;
    exchange.Destination2 = second;
    auto answer = request(IOCTL_CHANGER_EXCHANGE_MEDIUM, bytesOf(exchange), sizeof exchange, "exchange medium");
    if (!answer) return movementFailure(answer.error());
    return {};
}

base::Result<void> Changer::position(CHANGER_ELEMENT destination) {
    CHANGER_SET_POSITION position{};
    position.Transport = {ChangerTransport, 0};
    position.Destination = destination;
    auto answer = request(IOCTL_CHANGER_SET_POSITION, bytesOf(position), sizeof position, "set position");
    // movementFailure leaves a refused position as it is; it matters here for a lost answer, when
    // the transport may have moved after all.
    if (!answer) return movementFailure(answer.error());
    return {};
}

base::Result<void> Changer::setAccess(CHANGER_ELEMENT element, ULONG control) {
    CHANGER_SET_ACCESS access{};
    access.Element = element;
    access.Control = control;
    auto answer = request(IOCTL_CHANGER_SET_ACCESS, bytesOf(access), sizeof access, "set access");
    if (!answer) return answer.error();
    return {};
}

base::Result<void> Changer::unitReady() {
    // Nothing goes in or out: the status of the request is the whole answer.
    auto answer = request(IOCTL_CHANGER_GET_STATUS, {}, 0, "get status");
    if (!answer) return answer.error();
    return {};
}

// Diagnostics are not a control request, so request() cannot be used and the trace calls are made
// by hand around the device call. That pair still clears the recorder beforehand and keeps the
// sense on failure. Only the status is used; the problem record is dropped.
base::Result<void> Changer::selfTest() {
    traceRequest(0, "perform diagnostics");
    WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
    return traceAnswer(device_.performDiagnostics(problem), 0);
}

}  // namespace chgr
