// The command set: SPC (INQUIRY, TEST UNIT READY, REQUEST SENSE, REPORT
// LUNS, MODE SENSE(6), PREVENT ALLOW MEDIUM REMOVAL, SEND DIAGNOSTIC) and SMC
// (READ ELEMENT STATUS, MOVE MEDIUM, EXCHANGE MEDIUM, POSITION TO ELEMENT,
// INITIALIZE ELEMENT STATUS [WITH RANGE], OPEN/CLOSE IMPORT/EXPORT ELEMENT),
// with unit attentions and the fault rules in front of them.
#include <vector>

#include "scsi.h"

namespace sim {

namespace {

// FNV-1a over vendor, product and serial number, each ended by a zero: a
// name that changes with any of them and with nothing else.
constexpr std::uint64_t logicalUnitHash(const Identity& identity) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::string_view part : {std::string_view(identity.vendor), std::string_view(identity.product),
                                  std::string_view(identity.serial)}) {
        for (char c : part) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

constexpr std::size_t kMostModeSense6Bytes = 255;
constexpr std::uint8_t kControlPage = 0x0A;
constexpr std::uint8_t kControlExtension = 0x01;  // the control page's subpage
constexpr std::uint8_t kPowerConditionPage = 0x1A;
constexpr std::uint8_t kInformationalExceptionsPage = 0x1C;
constexpr std::uint8_t kSubpageFormat = 0x40;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kAllSubpages = 0xFF;

constexpr std::uint8_t kLabelAsc = 0x83;  // vendor-specific label conditions that a label scan settles

class Commands {
public:
    Commands(Library::Model& model, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data)
        : m_(model), s_(model.state), cdb_(cdb), data_(data) {}

    base::ScsiReply run();

    // The handlers, one for each row of kHandlers; each may rely on a CDB of
    // its command's length.
    base::ScsiReply testUnitReady() { return base::ScsiReply::good(); }
    base::ScsiReply requestSense();
    base::ScsiReply inquiry();
    base::ScsiReply reportLuns();
    base::ScsiReply modeSense6() { return modeSense(false); }
    base::ScsiReply modeSense10() { return modeSense(true); }
    base::ScsiReply reportSupportedOperationCodes();
    base::ScsiReply elementStatus() { return readElementStatus(s_, cdb_, data_); }
    base::ScsiReply moveMedium();
    base::ScsiReply exchangeMedium();
    base::ScsiReply positionToElement();
    base::ScsiReply initializeElementStatus() { return initializeElements(false); }
    base::ScsiReply initializeElementStatusWithRange() { return initializeElements(true); }
    base::ScsiReply preventAllow();
    base::ScsiReply openClose();
    base::ScsiReply sendDiagnostic();

private:
    base::ScsiReply dispatch();
    base::ScsiReply vitalProductData(std::uint8_t page, std::uint16_t allocationLength);
    base::ScsiReply deviceIdentification(std::uint16_t allocationLength);
    base::ScsiReply modeSense(bool tenByte);
    base::ScsiReply initializeElements(bool withRange);

    std::optional<Sense> pendingAttention(bool clear);
    std::optional<Sense> notReady() const;
    std::optional<base::ScsiReply> injectedFailure();
    bool hasRule(FaultRule::Kind kind) const {
        for (const FaultRule& r : s_.faults) {
            if (r.kind == kind) return true;
        }
        return false;
    }
    // The transport named by a command: 0 asks for the default one (SMC).
    bool transportValid(std::uint16_t address) const {
        auto at = s_.find(address);
        if (at) return at->kind == ElementKind::Transport;
        return address == 0 && s_.layout.transport.count != 0;
    }
    bool reachable(Where w) const { return s_.cell(w).accessible && !s_.cell(w).open; }
    static bool canReach(std::uint8_t capabilities, ElementKind to) {
        return (capabilities & (1u << kindIndex(to))) != 0;
    }
    void take(Where from, Where to, bool invert, const Cell& cartridge);
    base::ScsiReply saved();

    Library::Model& m_;
    LibraryState& s_;
    std::span<const std::uint8_t> cdb_;
    std::span<std::uint8_t> data_;
};

// Every command the library takes: its handler and the bits of its CDB that
// it reads (SPC's CDB usage data, per byte after the operation code the bits
// looked at), which REPORT SUPPORTED OPERATION CODES reports. The CDB's
// length and the unit attention rule come from the SCSI vocabulary. A new
// command is a row here and its handler above.
struct Handler {
    std::uint8_t opcode;
    bool hasServiceAction;
    std::uint8_t serviceAction;
    base::ScsiReply (Commands::*handle)();
    std::array<std::uint8_t, 11> usage;

    constexpr std::uint8_t cdbLength() const { return scsi::cdbLength(opcode); }
};

constexpr auto kHandlers = std::to_array<Handler>({
    {kTestUnitReady, false, 0, &Commands::testUnitReady, {0, 0, 0, 0, 0}},
    {kRequestSense, false, 0, &Commands::requestSense, {0, 0, 0, 0xFF, 0}},
    {kInitializeElementStatus, false, 0, &Commands::initializeElementStatus, {0, 0, 0, 0, 0}},
    {kInquiry, false, 0, &Commands::inquiry, {0x03, 0xFF, 0xFF, 0xFF, 0}},
    {kModeSense6, false, 0, &Commands::modeSense6, {0x08, 0xFF, 0xFF, 0xFF, 0}},
    {kOpenCloseImportExport, false, 0, &Commands::openClose, {0, 0xFF, 0xFF, 0x1F, 0}},
    {kSendDiagnostic, false, 0, &Commands::sendDiagnostic, {0x04, 0, 0xFF, 0xFF, 0}},
    {kPreventAllowMediumRemoval, false, 0, &Commands::preventAllow, {0, 0, 0, 0x03, 0}},
    {kPositionToElement, false, 0, &Commands::positionToElement, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x01, 0}},
    // Control byte bit 7 (vendor specific): take the inventory without reading labels.
    {kInitializeElementStatusWithRange, false, 0, &Commands::initializeElementStatusWithRange,
     {0x01, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0x80}},
    {kModeSense10, false, 0, &Commands::modeSense10, {0x08, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0}},
    {kReportLuns, false, 0, &Commands::reportLuns, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
    {kMaintenanceIn, true, kReportSupportedOperationCodes, &Commands::reportSupportedOperationCodes,
     {0x1F, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
    {kMoveMedium, false, 0, &Commands::moveMedium, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x01, 0}},
    {kExchangeMedium, false, 0, &Commands::exchangeMedium, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0}},
    {kReadElementStatus, false, 0, &Commands::elementStatus, {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0, 0}},
});

constexpr bool everyHandlerNamed() {
    for (const Handler& h : kHandlers) {
        if (h.cdbLength() == 0 || h.cdbLength() > h.usage.size() + 1) return false;
    }
    return true;
}
static_assert(everyHandlerNamed(), "each command the library takes has its row in the SCSI vocabulary");

const Handler* handlerFor(std::uint8_t opcode) {
    for (const Handler& h : kHandlers) {
        if (h.opcode == opcode) return &h;
    }
    return nullptr;
}

base::ScsiReply Commands::run() {
    // Let go by unlock(): another run may be changing the file.
    if (!m_.path.empty() && !m_.lock) return base::ScsiReply::busy();
    if (m_.broken) return fail(kInternalFailure);
    if (cdb_.empty()) return fail(kInvalidOpcode);
    const std::uint8_t opcode = cdb_[0];
    ++m_.counters.commands;
    for (const FaultRule& r : s_.faults) {
        if (r.kind == FaultRule::Kind::UnreachableAfter && m_.counters.commands > r.count) {
            return base::ScsiReply::unreachable();
        }
        // Taken and never answered: what the transport's timeout ends.
        if (r.kind == FaultRule::Kind::SilentAfter && m_.counters.commands > r.count) {
            return base::ScsiReply::timedOut();
        }
    }
    for (const FaultRule& r : s_.faults) {
        if (r.kind == FaultRule::Kind::Busy && (r.count == 0 || m_.counters.busyAnswered < r.count)) {
            ++m_.counters.busyAnswered;
            return base::ScsiReply::busy();
        }
    }
    if (!answeredDuringAttention(opcode)) {
        if (auto attention = pendingAttention(/*clear=*/true)) {
            if (m_.broken) return fail(kInternalFailure);
            return fail(*attention);
        }
        if (auto condition = notReady()) return fail(*condition);
    }
    if (auto injected = injectedFailure()) return *injected;
    // A cut transfer: the bytes past the cut never reach the initiator's buffer.
    for (const FaultRule& r : s_.faults) {
        if (r.kind == FaultRule::Kind::TruncateDataIn) data_ = data_.first(std::min<std::size_t>(data_.size(), r.count));
    }
    return dispatch();
}

std::optional<Sense> Commands::pendingAttention(bool clear) {
    if (m_.powerOnPending) {
        if (clear) m_.powerOnPending = false;
        return kPowerOn;
    }
    if (s_.attentions.empty()) return std::nullopt;
    const Attention a = s_.attentions.front();
    if (clear) {
        s_.attentions.erase(s_.attentions.begin());
        // A library that cannot be written delivers it in memory only.
        if (m_.writable()) (void)m_.save();  // a failed save marks the library broken
        else m_.unsaved = true;
    }
    return Sense{kUnitAttention, a.asc, a.ascq};
}

// Offline outranks a removed magazine when both rules are set, whatever their order in the list.
std::optional<Sense> Commands::notReady() const {
    if (hasRule(FaultRule::Kind::Offline)) return kOffline;
    if (hasRule(FaultRule::Kind::MagazineRemoved)) return kMagazineRemoved;
    return std::nullopt;
}

std::optional<base::ScsiReply> Commands::injectedFailure() {
    const std::uint8_t opcode = cdb_[0];
    const std::uint32_t seen = ++m_.counters.perOpcode[opcode];
    for (const FaultRule& r : s_.faults) {
        if (r.kind == FaultRule::Kind::FailCommand && r.opcode == opcode && (r.nth == 0 || r.nth == seen)) {
            return base::ScsiReply::checkCondition(r.senseKey, r.asc, r.ascq);
        }
    }
    return std::nullopt;
}

base::ScsiReply Commands::dispatch() {
    const Handler* handler = handlerFor(cdb_[0]);
    if (handler == nullptr) return fail(kInvalidOpcode);
    if (cdb_.size() < handler->cdbLength()) return fail(kInvalidFieldInCdb);
    if (handler->hasServiceAction && (cdb_[1] & 0x1F) != handler->serviceAction) return fail(kInvalidFieldInCdb);
    return (this->*handler->handle)();
}

base::ScsiReply Commands::saved() {
    if (!m_.save()) return fail(kInternalFailure);
    return base::ScsiReply::good();
}

base::ScsiReply Commands::inquiry() {
    const bool evpd = (cdb_[1] & 0x01) != 0;
    const std::uint8_t page = cdb_[2];
    const std::uint16_t allocationLength = get16(cdb_, 3);
    if ((cdb_[1] & 0x02) != 0) return fail(kInvalidFieldInCdb);  // CmdDt, obsolete
    if (evpd) return vitalProductData(page, allocationLength);
    if (page != 0) return fail(kInvalidFieldInCdb);
    // SPC-3's standard data with its version descriptors (bytes 58-73).
    std::array<std::uint8_t, 74> d{};
    d[0] = kPeripheralChanger;
    d[1] = 0x80;  // RMB: removable medium
    d[2] = kVersionSpc3;
    // HiSup: LUNs in SAM's hierarchical form (REPORT LUNS' eight bytes);
    // response data format 2, the only one SPC-3 allows.
    d[3] = 0x10 | 0x02;
    d[4] = static_cast<std::uint8_t>(d.size() - 5);
    // CmdQue: the full task management model (tasks queued, ABORT TASK and
    // the other functions), which SPC-3 asks for with BQue 0.
    d[7] = 0x02;
    putText(&d[8], 8, s_.identity.vendor);
    putText(&d[16], 16, s_.identity.product);
    putText(&d[32], 4, s_.identity.revision);
    // Bytes 36-55 are vendor specific; byte 55 bit 0 tells of the bar-code reader.
    d[55] = s_.identity.barcodeReader ? 0x01 : 0x00;
    put16(&d[58], kVersionDescriptorSmc3);
    put16(&d[60], kVersionDescriptorSpc3);
    return answer(data_, allocationLength, d);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the page code and the allocation length, in the CDB's order
base::ScsiReply Commands::vitalProductData(std::uint8_t page, std::uint16_t allocationLength) {
    switch (page) {
        case kSupportedPages: {
            const std::array<std::uint8_t, 7> d{kPeripheralChanger, kSupportedPages, 0x00, 0x03,
                                                kSupportedPages,    kUnitSerialNumber, kDeviceIdentification};
            return answer(data_, allocationLength, d);
        }
        case kUnitSerialNumber: {
            std::array<std::uint8_t, 4 + 32> d{};
            d[0] = kPeripheralChanger;
            d[1] = kUnitSerialNumber;
            const std::size_t n = std::min<std::size_t>(s_.identity.serial.size(), 32);
            d[3] = static_cast<std::uint8_t>(n);
            std::memcpy(&d[4], s_.identity.serial.data(), n);
            return answer(data_, allocationLength, std::span(d).first(4 + n));
        }
        case kDeviceIdentification: return deviceIdentification(allocationLength);
        default: return fail(kInvalidFieldInCdb);
    }
}

// The logical unit's designators: an NAA locally assigned name (NAA 3, 60
// bits) and a T10 vendor ID based one (vendor, product, serial), both made
// of the identity kept in the library's state, so that each library keeps
// its name from run to run and two libraries with their own serial numbers
// differ. The target behind a transport adds its port's designators.
base::ScsiReply Commands::deviceIdentification(std::uint16_t allocationLength) {
    std::array<std::uint8_t, 4 + 12 + 4 + 8 + 16 + 32> d{};
    d[0] = kPeripheralChanger;
    d[1] = kDeviceIdentification;
    std::size_t n = 4;
    d[n] = kCodeSetBinary;
    d[n + 1] = kAssociationLogicalUnit | kDesignatorNaa;
    d[n + 3] = 8;
    const std::uint64_t name = (std::uint64_t{kNaaLocallyAssigned} << 60) | (logicalUnitHash(s_.identity) >> 4);
    for (int i = 0; i < 8; ++i) d[n + 4 + i] = static_cast<std::uint8_t>(name >> (56 - 8 * i));
    n += 12;
    const std::size_t serial = std::min<std::size_t>(s_.identity.serial.size(), 32);
    d[n] = kCodeSetAscii;
    d[n + 1] = kAssociationLogicalUnit | kDesignatorT10VendorId;
    d[n + 3] = static_cast<std::uint8_t>(8 + 16 + serial);
    putText(&d[n + 4], 8, s_.identity.vendor);
    putText(&d[n + 12], 16, s_.identity.product);
    std::memcpy(&d[n + 28], s_.identity.serial.data(), serial);
    n += 4 + 8 + 16 + serial;
    put16(&d[2], static_cast<std::uint32_t>(n - 4));
    return answer(data_, allocationLength, std::span(d).first(n));
}

base::ScsiReply Commands::requestSense() {
    Sense sense{kNoSense, 0, 0};
    if (auto attention = pendingAttention(/*clear=*/true)) {
        sense = *attention;
    } else if (auto condition = notReady()) {
        sense = *condition;
    }
    return answer(data_, cdb_[4], fixedSense(sense));
}

base::ScsiReply Commands::reportLuns() {
    const std::uint32_t allocationLength = get32(cdb_, 6);
    if (allocationLength < 16) return fail(kInvalidFieldInCdb);  // SPC's minimum
    std::array<std::uint8_t, 16> d{};
    d[3] = 8;  // one LUN, LUN 0
    return answer(data_, allocationLength, d);
}

// MODE SENSE(6) and (10): the same pages behind a header of four or eight
// bytes, in increasing page code order, a page's subpages after it. Page
// 3Fh asks for every page; subpage FFh for every subpage too.
base::ScsiReply Commands::modeSense(bool tenByte) {
    const bool dbd = (cdb_[1] & 0x08) != 0;
    const std::uint8_t pageControl = cdb_[2] >> 6;
    const std::uint8_t page = cdb_[2] & 0x3F;
    const std::uint8_t subpage = cdb_[3];
    if (pageControl == 3) return fail(kSavingNotSupported);
    const bool all = page == kAllPages;
    auto wanted = [&](std::uint8_t code, std::uint8_t sub) {
        return (all || page == code) && (subpage == kAllSubpages || subpage == sub);
    };
    constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 7> kPages{{
        {kControlPage, 0}, {kControlPage, kControlExtension}, {kPowerConditionPage, 0},
        {kInformationalExceptionsPage, 0}, {0x1D, 0}, {0x1E, 0}, {0x1F, 0}}};
    if (all && subpage != 0 && subpage != kAllSubpages) return fail(kInvalidFieldInCdb);
    if (std::none_of(kPages.begin(), kPages.end(), [&](const auto& p) { return wanted(p.first, p.second); })) {
        return fail(kInvalidFieldInCdb);
    }
    const bool changeable = pageControl == 1;  // nothing can be changed: all zeros
    // Current and default values are the same: this library keeps no saved set.

    const std::size_t header = tenByte ? 8 : 4;
    std::array<std::uint8_t, 8 + 8 + 12 + 32 + 12 + 12 + 20 + 2 + 2 * 127 + 20> d{};
    std::size_t n = header;
    if (!dbd) {
        d[tenByte ? 7 : 3] = 8;  // one block descriptor, all zeros: a changer has no blocks
        n += 8;
    }
    auto pageStart = [&](std::uint8_t code, std::uint8_t length) {
        d[n] = code;
        d[n + 1] = length;
        return &d[n + 2];
    };
    if (wanted(kControlPage, 0)) {
        std::uint8_t* p = pageStart(kControlPage, 10);
        // GLTSD: the library keeps no log parameters to save. Queue algorithm
        // 0 and QErr 0: commands run in order, and a failed one ends no other.
        if (!changeable) p[0] = 0x02;
        n += 12;
    }
    if (wanted(kControlPage, kControlExtension)) {
        // The subpage form (SPF): page, subpage, a two-byte length. Nothing
        // set: no time stamps, no ALUA, no command priorities.
        d[n] = kSubpageFormat | kControlPage;
        d[n + 1] = kControlExtension;
        put16(&d[n + 2], 0x1C);
        n += 4 + 0x1C;
    }
    if (wanted(kPowerConditionPage, 0)) {
        (void)pageStart(kPowerConditionPage, 10);  // no idle or standby condition, no timers
        n += 12;
    }
    if (wanted(kInformationalExceptionsPage, 0)) {
        // DEXCPT: the library reports no informational exceptions.
        std::uint8_t* p = pageStart(kInformationalExceptionsPage, 10);
        if (!changeable) p[0] = 0x08;
        n += 12;
    }
    if (wanted(0x1D, 0)) {
        std::uint8_t* p = pageStart(0x1D, 18);
        if (!changeable) {
            const Layout& l = s_.layout;
            put16(p + 0, l.transport.first);
            put16(p + 2, l.transport.count);
            put16(p + 4, l.slot.first);
            put16(p + 6, l.slot.count);
            put16(p + 8, l.iePort.first);
            put16(p + 10, l.iePort.count);
            put16(p + 12, l.drive.first);
            put16(p + 14, l.drive.count);
        }
        n += 20;
    }
    if (wanted(0x1E, 0)) {
        // One two-byte geometry descriptor per transport, as many as the one-byte page length holds.
        const std::size_t transports = std::clamp<std::size_t>(s_.layout.transport.count, 1, 127);
        std::uint8_t* p = pageStart(0x1E, static_cast<std::uint8_t>(2 * transports));
        for (std::size_t i = 0; i < transports && !changeable; ++i) p[2 * i] = s_.rotate ? 0x01 : 0x00;
        n += 2 + 2 * transports;
    }
    if (wanted(0x1F, 0)) {
        std::uint8_t* p = pageStart(0x1F, 18);
        if (!changeable) {
            p[0] = s_.storage;
            std::copy(s_.moveFrom.begin(), s_.moveFrom.end(), p + 2);
            std::copy(s_.exchangeFrom.begin(), s_.exchangeFrom.end(), p + 10);
        }
        n += 20;
    }
    if (tenByte) {
        // The mode data length excludes its own two bytes.
        put16(&d[0], static_cast<std::uint32_t>(n - 2));
        return answer(data_, get16(cdb_, 7), std::span(d).first(n));
    }
    // The mode data length is one byte and excludes itself, and MODE SENSE(6)
    // cannot ask for more than 255 bytes: a larger answer (many transports'
    // geometry) is cut there, its length telling what is sent, not wrapping.
    n = std::min<std::size_t>(n, kMostModeSense6Bytes);
    d[0] = static_cast<std::uint8_t>(n - 1);
    return answer(data_, cdb_[4], std::span(d).first(n));
}

// REPORT SUPPORTED OPERATION CODES (SPC-3 6.23): every command, or one of
// them with its CDB usage data; RCTD adds a command timeouts descriptor,
// whose times this library leaves unspecified (zero).
base::ScsiReply Commands::reportSupportedOperationCodes() {
    const bool timeouts = (cdb_[2] & 0x80) != 0;
    const std::uint8_t options = cdb_[2] & 0x07;
    const std::uint8_t requested = cdb_[3];
    const std::uint16_t requestedAction = get16(cdb_, 4);
    const std::uint32_t allocationLength = get32(cdb_, 6);
    constexpr std::size_t kTimeoutsDescriptor = 12;
    auto putTimeouts = [](std::uint8_t* p) { put16(p, kTimeoutsDescriptor - 2); };
    std::vector<std::uint8_t> d;
    if (options == 0) {
        const std::size_t each = 8 + (timeouts ? kTimeoutsDescriptor : 0);
        d.assign(4 + kHandlers.size() * each, 0);
        std::size_t n = 4;
        for (const Handler& c : kHandlers) {
            d[n] = c.opcode;
            put16(&d[n + 2], c.serviceAction);
            d[n + 5] = static_cast<std::uint8_t>((timeouts ? 0x02 : 0) | (c.hasServiceAction ? 0x01 : 0));
            put16(&d[n + 6], c.cdbLength());
            if (timeouts) putTimeouts(&d[n + 8]);
            n += each;
        }
        put16(&d[2], static_cast<std::uint32_t>(d.size() - 4));
        return answer(data_, allocationLength, d);
    }
    if (options > 2) return fail(kInvalidFieldInCdb);  // SPC-4's form 3 and reserved values
    const Handler* c = handlerFor(requested);
    // Asked with (2) or without (1) a service action of a command that has (or has none).
    if (c != nullptr && c->hasServiceAction != (options == 2)) return fail(kInvalidFieldInCdb);
    const bool supported = c != nullptr && (!c->hasServiceAction || c->serviceAction == requestedAction);
    constexpr std::uint8_t kNotSupported = 0x01;
    constexpr std::uint8_t kSupportedAsStandard = 0x03;
    const std::size_t usage = supported ? c->cdbLength() : 0;
    const bool withTimeouts = timeouts && supported;
    d.assign(4 + usage + (withTimeouts ? kTimeoutsDescriptor : 0), 0);
    d[1] = static_cast<std::uint8_t>((withTimeouts ? 0x80 : 0) | (supported ? kSupportedAsStandard : kNotSupported));
    put16(&d[2], static_cast<std::uint32_t>(usage));
    if (supported) {
        d[4] = c->opcode;
        std::copy_n(c->usage.begin(), usage - 1, d.begin() + 5);
    }
    if (withTimeouts) putTimeouts(&d[4 + usage]);
    return answer(data_, allocationLength, d);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): from, then to: the order of MOVE MEDIUM's source and destination
void Commands::take(Where from, Where to, bool invert, const Cell& cartridge) {
    Cell& d = s_.cell(to);
    d.full = true;
    d.labelAt = cartridge.labelAt;
    d.labelLength = cartridge.labelLength;
    // A turn toggles the side: a cartridge already inverted and turned again ends upright.
    d.inverted = cartridge.inverted != invert;
    d.imported = false;
    // A cartridge's source is its own history (SMC: the storage element this
    // medium last left); two cartridges may well have left the same slot in turn.
    d.hasSource = cartridge.hasSource;
    d.source = cartridge.source;
    // Only leaving a slot or a port rewrites the source. Moved from slot 1000 to a drive, a
    // cartridge records 1000; moved on from the drive to slot 1001, it still says 1000, because a
    // drive is not a storage element.
    if (from.kind == ElementKind::Slot || from.kind == ElementKind::IePort) {
        d.hasSource = true;
        d.source = s_.address(from);
    }
}

// Clears what went away with the cartridge. Access, open and exception state belong to the element
// and are left alone, so an empty cell can still report an exception.
void emptyCell(Cell& c) {
    c.full = false;
    c.labelLength = 0;
    c.hasSource = false;
    c.source = 0;
    c.inverted = false;
    c.imported = false;
}

base::ScsiReply Commands::moveMedium() {
    const auto src = s_.find(get16(cdb_, 4));
    const auto dst = s_.find(get16(cdb_, 6));
    const bool invert = (cdb_[10] & 0x01) != 0;
    if (!transportValid(get16(cdb_, 2)) || !src || !dst) return fail(kInvalidElementAddress);
    if (invert && !s_.rotate) return fail(kInvalidFieldInCdb);
    if (!canReach(s_.moveFrom[kindIndex(src->kind)], dst->kind)) return fail(kInvalidFieldInCdb);
    if (!reachable(*src) || !reachable(*dst)) return fail(kNotAccessible);
    if (!s_.cell(*src).full) return fail(kSourceEmpty);
    if (s_.cell(*dst).full) return fail(kDestinationFull);
    const Cell cartridge = s_.cell(*src);
    emptyCell(s_.cell(*src));
    take(*src, *dst, invert, cartridge);
    return saved();
}

base::ScsiReply Commands::exchangeMedium() {
    const auto src = s_.find(get16(cdb_, 4));
    const auto first = s_.find(get16(cdb_, 6));
    const auto second = s_.find(get16(cdb_, 8));
    const bool invert1 = (cdb_[10] & 0x01) != 0;
    const bool invert2 = (cdb_[10] & 0x02) != 0;
    if (!transportValid(get16(cdb_, 2)) || !src || !first || !second) return fail(kInvalidElementAddress);
    if ((invert1 || invert2) && !s_.rotate) return fail(kInvalidFieldInCdb);
    const std::uint16_t srcAddress = s_.address(*src);
    const std::uint16_t firstAddress = s_.address(*first);
    const std::uint16_t secondAddress = s_.address(*second);
    if (srcAddress == firstAddress || firstAddress == secondAddress) return fail(kInvalidFieldInCdb);
    if (!canReach(s_.exchangeFrom[kindIndex(src->kind)], first->kind) ||
        !canReach(s_.exchangeFrom[kindIndex(first->kind)], second->kind)) {
        return fail(kInvalidFieldInCdb);
    }
    if (!reachable(*src) || !reachable(*first) || !reachable(*second)) return fail(kNotAccessible);
    if (!s_.cell(*src).full || !s_.cell(*first).full) return fail(kSourceEmpty);
    if (secondAddress != srcAddress && s_.cell(*second).full) return fail(kDestinationFull);
    // The source's medium goes to the first destination, the first
    // destination's medium to the second (the source itself in a swap).
    const Cell a = s_.cell(*src);
    const Cell b = s_.cell(*first);
    emptyCell(s_.cell(*src));
    emptyCell(s_.cell(*first));
    take(*src, *first, invert1, a);
    take(*first, *second, invert2, b);
    return saved();
}

base::ScsiReply Commands::positionToElement() {
    const auto dst = s_.find(get16(cdb_, 4));
    const bool invert = (cdb_[8] & 0x01) != 0;
    if (!transportValid(get16(cdb_, 2)) || !dst) return fail(kInvalidElementAddress);
    if (invert && !s_.rotate) return fail(kInvalidFieldInCdb);
    return base::ScsiReply::good();
}

base::ScsiReply Commands::initializeElements(bool withRange) {
    std::uint32_t from = 0;
    std::uint32_t count = kMaxElements;
    bool scanLabels = true;
    if (withRange) {
        const bool range = (cdb_[1] & 0x01) != 0;
        // Control byte bit 7, a vendor bit: take the inventory without reading labels.
        scanLabels = (cdb_[9] & 0x80) == 0;
        if (range) {
            from = get16(cdb_, 2);
            count = get16(cdb_, 6);
            if (!s_.find(static_cast<std::uint16_t>(from))) return fail(kInvalidElementAddress);
        }
    }
    if (!scanLabels || !s_.identity.barcodeReader) return base::ScsiReply::good();
    // A fresh label scan settles label conditions within the range, taken in
    // increasing address order like a report.
    std::vector<std::pair<std::uint16_t, ElementKind>> order;
    for (ElementKind kind : kAllKinds) order.emplace_back(s_.layout.of(kind).first, kind);
    std::sort(order.begin(), order.end());
    bool changed = false;
    for (const auto& [first, kind] : order) {
        auto& cells = s_.cells[kindIndex(kind)];
        for (std::size_t i = 0; i < cells.size() && count != 0; ++i) {
            if (first + i < from) continue;
            --count;
            if (cells[i].except && cells[i].asc == kLabelAsc) {
                cells[i].except = false;
                cells[i].asc = cells[i].ascq = 0;
                changed = true;
            }
        }
    }
    return changed ? saved() : base::ScsiReply::good();
}

base::ScsiReply Commands::preventAllow() {
    const std::uint8_t prevent = cdb_[4] & 0x03;
    if (prevent > 1) return fail(kInvalidFieldInCdb);  // the persistent forms
    if (s_.prevent == (prevent == 1)) return base::ScsiReply::good();
    s_.prevent = prevent == 1;
    return saved();
}

base::ScsiReply Commands::openClose() {
    const auto port = s_.find(get16(cdb_, 2));
    const std::uint8_t action = cdb_[4] & 0x1F;
    if (!port || port->kind != ElementKind::IePort) return fail(kInvalidElementAddress);
    if (action > 1) return fail(kInvalidFieldInCdb);
    const bool open = action == 0;
    if (open && s_.prevent) return fail(kRemovalPrevented);
    Cell& cell = s_.cell(*port);
    if (cell.open == open) return base::ScsiReply::good();
    cell.open = open;
    return saved();
}

base::ScsiReply Commands::sendDiagnostic() {
    const bool selfTest = (cdb_[1] & 0x04) != 0;
    if (get16(cdb_, 3) != 0) return fail(kInvalidFieldInCdb);  // no diagnostic pages
    if (selfTest && hasRule(FaultRule::Kind::FailSelfTest)) return fail(kSelfTestFailed);
    return base::ScsiReply::good();
}

}  // namespace

base::ScsiReply Library::execute(const base::ScsiCommand& command) {
    std::span<std::uint8_t> data = command.direction == base::DataDirection::In ? command.data : std::span<std::uint8_t>{};
    return Commands(*model_, command.cdb, data).run();
}

}  // namespace sim
