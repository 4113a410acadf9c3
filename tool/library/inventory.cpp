#include "inventory.h"

#include <unistd.h>

#include <array>

#include "echo.h"
#include "format.h"

namespace chgr {
namespace {

// A request for this many elements keeps a real library busy long enough
// (seconds, with a label scan) that a terminal says what it waits for.
constexpr ULONG kProgressFrom = 4096;

// One line on a terminal while a large element type is read in its one
// request, cleared when the request is answered. The request cannot report
// how far it has come, so the line says what is being read, not a share.
class Progress {
public:
    explicit Progress(bool on) : on_(on) {}
    ~Progress() { clear(); }
    void reading(ELEMENT_TYPE type, ULONG count) {
        if (!on_ || count < kProgressFrom) return;
        // "10000 slot elements", or "10006 elements" when every type is read.
        std::string kind = type == AllElements ? std::string() : std::string(elementTypeName(type)) + " ";
        printErr(strf("\rchgr: reading the status of %u %selements\033[K", count, kind.c_str()));
        shown_ = true;
    }
    void clear() {
        if (shown_) printErr("\r\033[K");
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
};

ULONG elementsOfType(const GET_CHANGER_PARAMETERS& p, ULONG type) {
    switch (type) {
    case ChangerTransport: return p.NumberTransportElements;
    case ChangerSlot: return p.NumberStorageElements;
    case ChangerIEPort: return p.NumberIEElements;
    case ChangerDrive: return p.NumberDataTransferElements;
    default: return 0;
    }
}

// An answer for every type holds each element once, within its type's count
// and, type by type, in rising order: a repeated or stray entry (a device
// that ignores the starting element, or an answer for another request) is
// not printed as if it were the library's.
bool inElementOrder(const GET_CHANGER_PARAMETERS& params, const std::vector<CHANGER_ELEMENT_STATUS_EX>& entries) {
    constexpr int kTypes = ChangerDrive + 1;
    std::array<std::int64_t, kTypes> last;
    last.fill(-1);
    for (const CHANGER_ELEMENT_STATUS_EX& e : entries) {
        const ULONG type = e.Element.ElementType;
        const ULONG at = e.Element.ElementAddress;
        if (type < ChangerTransport || type > ChangerDrive || at >= elementsOfType(params, type)) return false;
        if (static_cast<std::int64_t>(at) <= last[type]) return false;
        last[type] = at;
    }
    return true;
}

using Extended = std::vector<CHANGER_ELEMENT_STATUS_EX>;
using Storage = Entries<CHANGER_ELEMENT_STATUS>;

// Vector is Extended or Storage.
template <class Vector>
base::Result<Vector> readOneRequest(Changer& changer, ELEMENT_TYPE type, ULONG first, ULONG count,
                                    InventoryOptions options, Progress& progress) {
    // The miniport writes the entries straight into the vector they are
    // printed from.
    Vector entries(count);
    progress.reading(type, count);
    auto read = changer.elementStatus(type, first, options.labels, std::span(entries));
    progress.clear();
    if (!read) return read.error();
    return entries;
}

}  // namespace

base::Result<std::vector<CHANGER_ELEMENT_STATUS_EX>> readElements(Changer& changer,
                                                                   const GET_CHANGER_PARAMETERS& params,
                                                                   ELEMENT_TYPE type, ULONG first, ULONG count,
                                                                   InventoryOptions options) {
    Progress progress(options.progress);
    if (type != AllElements) {
        return readOneRequest<Extended>(changer, type, first, count, options, progress);
    }
    // The miniport starts a request for every type at an offset from the
    // lowest element address, and the types' addresses need not follow each
    // other: element FIRST counting every type is found by reading from the
    // lowest address and leaving out the FIRST entries before it.
    auto entries = readOneRequest<Extended>(changer, AllElements, 0, first + count, options, progress);
    if (!entries) return entries.error();
    if (!inElementOrder(params, *entries)) {
        return base::Error{"the library answered elements that were not asked for, or one element twice; check the "
                           "library's firmware, or read one type at a time: chgr elements slot"};
    }
    entries->erase(entries->begin(), entries->begin() + first);
    return entries;
}

base::Result<Inventory> readInventory(Changer& changer, InventoryOptions options) {
    Inventory inv;
    auto params = changer.parameters();
    if (!params) return params.error();
    inv.params = *params;
    const auto& p = inv.params;
    Progress progress(options.progress);
    if (p.NumberDataTransferElements != 0) {
        const ULONG count = p.NumberDataTransferElements;
        auto drives = readOneRequest<Extended>(changer, ChangerDrive, 0, count, options, progress);
        if (!drives) return drives.error();
        inv.drives = std::move(*drives);
    }
    struct Part {
        ELEMENT_TYPE type;
        ULONG count;
        Storage* out;
    };
    for (const Part& part : {Part{ChangerSlot, p.NumberStorageElements, &inv.slots},
                             Part{ChangerIEPort, p.NumberIEElements, &inv.ports}}) {
        if (part.count == 0) continue;
        auto entries = readOneRequest<Storage>(changer, part.type, 0, part.count, options, progress);
        if (!entries) return entries.error();
        *part.out = std::move(*entries);
    }
    return inv;
}

base::Result<CHANGER_ELEMENT_STATUS_EX> readElement(Changer& changer, CHANGER_ELEMENT element, bool labels) {
    CHANGER_ELEMENT_STATUS_EX entry{};
    auto read = changer.elementStatus(element.ElementType, element.ElementAddress, labels, std::span(&entry, 1));
    if (!read) return read.error();
    return entry;
}

std::uint32_t storageCount(const GET_CHANGER_PARAMETERS& params) {
    return std::uint32_t{params.NumberStorageElements} + params.NumberIEElements;
}

std::optional<CHANGER_ELEMENT> storageElement(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    std::uint32_t slots = params.NumberStorageElements;
    if (number >= 1 && number <= slots) return CHANGER_ELEMENT{ChangerSlot, number - 1};
    if (number > slots && number <= storageCount(params)) return CHANGER_ELEMENT{ChangerIEPort, number - slots - 1};
    return std::nullopt;
}

std::optional<std::uint32_t> storageNumber(const GET_CHANGER_PARAMETERS& params, const CHANGER_ELEMENT& element) {
    if (element.ElementType == ChangerSlot && element.ElementAddress < params.NumberStorageElements) {
        return element.ElementAddress + 1;
    }
    if (element.ElementType == ChangerIEPort && element.ElementAddress < params.NumberIEElements) {
        return std::uint32_t{params.NumberStorageElements} + 1 + element.ElementAddress;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> loadedFrom(const GET_CHANGER_PARAMETERS& params, const CHANGER_ELEMENT_STATUS_EX& drive) {
    if (!(drive.Flags & ELEMENT_STATUS_SVALID)) return std::nullopt;
    return storageNumber(params, drive.SrcElementAddress);
}

std::string noSuchStorage(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    std::uint32_t slots = params.NumberStorageElements;
    std::uint32_t total = storageCount(params);
    if (total == 0) return strf("there is no Storage Element %u: this library has no slots", number);
    std::string ports = params.NumberIEElements
                            ? strf(", import/export ports %u to %u", slots + 1, total)
                            : std::string();
    return strf("there is no Storage Element %u (slots are 1 to %u%s); see chgr status", number, slots,
                ports.c_str());
}

std::string noSuchDrive(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    if (params.NumberDataTransferElements == 0) {
        return strf("there is no drive %u: this library has no drives", number);
    }
    return strf("there is no drive %u (drives are 0 to %u); see chgr status", number,
                params.NumberDataTransferElements - 1u);
}

}  // namespace chgr
