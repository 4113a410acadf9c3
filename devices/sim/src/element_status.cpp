// READ ELEMENT STATUS (SMC): the report is written straight into the
// initiator's buffer, descriptor by descriptor, and only as far as the
// allocation length reaches; its header still describes the whole report.
#include <algorithm>

#include "scsi.h"

namespace sim {

namespace {

constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kPageHeaderLength = 8;
constexpr std::size_t kBaseDescriptorLength = 12;
constexpr std::size_t kVolumeTagLength = 36;
constexpr std::size_t kIdentifierHeaderLength = 4;
constexpr std::size_t kIdentifierRoom = 36;  // vendor 8 + product 16 + serial up to 12
constexpr std::size_t kLongestDescriptor =
    kBaseDescriptorLength + kVolumeTagLength + kIdentifierHeaderLength + kIdentifierRoom;

// Descriptor byte 2.
constexpr std::uint8_t kFull = 0x01;
constexpr std::uint8_t kImpExp = 0x02;
constexpr std::uint8_t kExcept = 0x04;
constexpr std::uint8_t kAccess = 0x08;
constexpr std::uint8_t kExEnab = 0x10;
constexpr std::uint8_t kInEnab = 0x20;
// Descriptor byte 9.
constexpr std::uint8_t kSValid = 0x80;
constexpr std::uint8_t kInvert = 0x40;
// Page header byte 1.
constexpr std::uint8_t kPVolTag = 0x80;

struct Page {
    ElementKind kind;
    std::size_t firstIndex;
    std::size_t count;
    std::size_t descriptorLength;
};

bool ruleSet(const LibraryState& state, FaultRule::Kind kind) {
    return std::any_of(state.faults.begin(), state.faults.end(), [kind](const FaultRule& r) { return r.kind == kind; });
}

// Writes into the buffer while there is room; a piece that reaches past the
// room is built aside and cut.
class Output {
public:
    explicit Output(std::span<std::uint8_t> room) : room_(room) {}

    bool full() const { return at_ >= room_.size(); }
    std::size_t written() const { return std::min(at_, room_.size()); }
    // How many pieces of `length` bytes fit whole, at most `wanted`; their
    // bytes, cleared, and advance() moves past them.
    std::size_t wholeFit(std::size_t length, std::size_t wanted) const {
        return full() ? 0 : std::min(wanted, (room_.size() - at_) / length);
    }
    std::uint8_t* cleared(std::size_t bytes) {
        if (bytes == 0) return nullptr;
        std::memset(room_.data() + at_, 0, bytes);
        return room_.data() + at_;
    }
    void advance(std::size_t bytes) { at_ += bytes; }

    // The bytes to fill for a piece of `length` bytes; commit() moves on.
    std::uint8_t* begin(std::size_t length) {
        pending_ = length;
        if (at_ + length <= room_.size()) return room_.data() + at_;
        return scratch_.data();
    }
    void commit() {
        if (at_ + pending_ > room_.size() && at_ < room_.size()) {
            std::copy_n(scratch_.data(), room_.size() - at_, room_.data() + at_);
        }
        at_ += pending_;
    }

private:
    std::span<std::uint8_t> room_;
    std::size_t at_ = 0;
    std::size_t pending_ = 0;
    std::array<std::uint8_t, kLongestDescriptor> scratch_{};
};

// Into a descriptor whose bytes are all zero.
void writeDescriptor(std::uint8_t* d, const Page& page, std::uint16_t address, const Cell& cell,
                     std::string_view label, bool tags, bool identifier, const DriveIdentity* drive) {
    put16(d, address);
    std::uint8_t flags = cell.full ? kFull : 0;
    if (cell.except) flags |= kExcept;
    if (page.kind != ElementKind::Transport && cell.accessible && !cell.open) flags |= kAccess;
    if (page.kind == ElementKind::IePort) flags |= kExEnab | kInEnab | (cell.full && cell.imported ? kImpExp : 0);
    d[2] = flags;
    if (cell.except) {
        d[4] = cell.asc;
        d[5] = cell.ascq;
    }
    if (cell.full) {
        d[9] = static_cast<std::uint8_t>((cell.hasSource ? kSValid : 0) | (cell.inverted ? kInvert : 0));
        if (cell.hasSource) put16(d + 10, cell.source);
    }
    std::size_t at = kBaseDescriptorLength;
    if (tags) {
        if (cell.full && cell.labelLength != 0) putText(d + at, kMaxLabelLength, label);
        at += kVolumeTagLength;
    }
    if (identifier && drive != nullptr && drive->dvcid) {
        d[at] = kCodeSetAscii;
        d[at + 1] = kDesignatorT10VendorId;
        d[at + 3] = static_cast<std::uint8_t>(8 + 16 + drive->serial.size());
        putText(d + at + 4, 8, drive->vendor);
        putText(d + at + 12, 16, drive->product);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a fixed-width field of the descriptor, padded, never a C string
        std::memcpy(d + at + 28, drive->serial.data(), std::min<std::size_t>(drive->serial.size(), 12));
    }
}

}  // namespace

base::ScsiReply readElementStatus(LibraryState& state, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    const std::uint8_t typeCode = cdb[1] & 0x0F;
    const bool voltag = (cdb[1] & 0x10) != 0;
    const std::uint16_t start = get16(cdb, 2);
    std::size_t remaining = get16(cdb, 4);
    const bool dvcid = (cdb[6] & 0x01) != 0;  // CURDATA (bit 1) needs nothing: the status is always current
    const std::uint32_t allocationLength = get24(cdb, 7);

    if (typeCode > 4) return fail(kInvalidFieldInCdb);
    if ((dvcid && ruleSet(state, FaultRule::Kind::RefuseDvcid)) ||
        (voltag && ruleSet(state, FaultRule::Kind::RefuseVoltag))) {
        return fail(kInvalidFieldInCdb);
    }
    if (!state.find(start)) return fail(kInvalidElementAddress);

    // Without a bar-code reader there are no tags to report: PVOLTAG stays clear.
    const bool tags = voltag && state.identity.barcodeReader;

    // One page per element type, pages in increasing address order; only the
    // elements at or above the starting address, at most NUMBER OF ELEMENTS.
    std::array<ElementKind, 4> order = kAllKinds;
    std::sort(order.begin(), order.end(),
              [&](ElementKind a, ElementKind b) { return state.layout.of(a).first < state.layout.of(b).first; });
    std::array<Page, 4> pages{};
    std::size_t pageCount = 0;
    std::size_t elements = 0;
    std::size_t byteCount = 0;
    for (ElementKind kind : order) {
        const Range& r = state.layout.of(kind);
        if ((typeCode != 0 && typeCode != static_cast<std::uint8_t>(kind)) || r.count == 0) continue;
        if (std::uint32_t{start} >= std::uint32_t{r.first} + r.count) continue;
        const std::size_t firstIndex = start > r.first ? start - r.first : 0;
        const std::size_t count = std::min(remaining, r.count - firstIndex);
        if (count == 0) continue;
        remaining -= count;
        std::size_t length = kBaseDescriptorLength + (tags ? kVolumeTagLength : 0);
        if (dvcid && kind == ElementKind::Drive) length += kIdentifierHeaderLength + kIdentifierRoom;
        pages[pageCount++] = Page{kind, firstIndex, count, length};
        elements += count;
        byteCount += kPageHeaderLength + count * length;
    }

    Output out(data.first(std::min<std::size_t>(data.size(), allocationLength)));
    std::uint8_t* h = out.begin(kHeaderLength);
    std::memset(h, 0, kHeaderLength);
    if (pageCount != 0) put16(h, state.layout.of(pages[0].kind).first + pages[0].firstIndex);
    put16(h + 2, static_cast<std::uint32_t>(elements));
    put24(h + 5, static_cast<std::uint32_t>(byteCount));
    out.commit();

    for (std::size_t p = 0; p < pageCount && !out.full(); ++p) {
        const Page& page = pages[p];
        std::uint8_t* ph = out.begin(kPageHeaderLength);
        std::memset(ph, 0, kPageHeaderLength);
        ph[0] = static_cast<std::uint8_t>(page.kind);
        ph[1] = tags ? kPVolTag : 0;
        put16(ph + 2, static_cast<std::uint32_t>(page.descriptorLength));
        put24(ph + 5, static_cast<std::uint32_t>(page.count * page.descriptorLength));
        out.commit();

        const auto& cells = state.cells[kindIndex(page.kind)];
        const bool identifier = dvcid && page.kind == ElementKind::Drive;
        const std::uint16_t first = state.layout.of(page.kind).first;
        auto write = [&](std::uint8_t* d, std::size_t i) {
            const DriveIdentity* drive = identifier && i < state.drives.size() ? &state.drives[i] : nullptr;
            const auto address = static_cast<std::uint16_t>(first + i);
            writeDescriptor(d, page, address, cells[i], state.labelOf(cells[i]), tags, identifier, drive);
        };
        // The descriptors that fit whole are cleared at once and filled in
        // place (most elements of a large library are empty: an address and
        // flags); one cut by the allocation length is built aside.
        const std::size_t whole = out.wholeFit(page.descriptorLength, page.count);
        std::uint8_t* d = out.cleared(whole * page.descriptorLength);
        for (std::size_t n = 0; n < whole; ++n, d += page.descriptorLength) write(d, page.firstIndex + n);
        out.advance(whole * page.descriptorLength);
        if (whole < page.count && !out.full()) {
            std::uint8_t* cut = out.begin(page.descriptorLength);
            std::memset(cut, 0, page.descriptorLength);
            write(cut, page.firstIndex + whole);
            out.commit();
        }
    }
    return base::ScsiReply::good(static_cast<std::uint32_t>(out.written()));
}

}  // namespace sim
