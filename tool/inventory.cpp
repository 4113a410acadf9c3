/*
 * Reads element status from the changer in chunks and converts between the changer's zero-based
 * element addresses and the Storage Element numbers shown to users. readInventory asks for the
 * parameters first, as their counts decide how much to read, and then reads drives, slots and
 * ports through the same chunk loop as readElements. The numbering functions work from those
 * parameters alone and send no request. Slots come first in the numbering and import/export ports
 * follow, and the error texts describe the same ranges.
 */
#include "inventory.h"

#include <unistd.h>

#include <cstdio>

#include "format.h"

namespace chgr {
namespace {

// Elements per request: large enough that a big library costs few requests,
// small enough that progress moves on a terminal.
constexpr ULONG kChunk = 4096;

// A counter on standard error that redraws one line in place. The destructor erases it, on early
// error returns as well, so the caller's message starts on a clean line.
class Progress {
public:
    // Stays silent for 4096 elements or fewer, too short a read to need a counter.
    Progress(bool on, std::uint64_t total) : on_(on && total > kChunk) {}
    ~Progress() {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void update(std::uint64_t done, std::uint64_t total) {
        if (!on_) return;
        std::fprintf(stderr, "\rchgr: reading element status %llu/%llu", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
        std::fflush(stderr);
        shown_ = true;
    }

private:
    bool on_;
    bool shown_ = false;
};

// Appends the status of count elements to out, kChunk at a time: 10000 elements take requests of
// 4096, 4096 and 1808. A count of zero sends none. The caller owns done, so the counter can run on
// across several element types. On failure out keeps the chunks already read.
host::Result<void> readChunks(Changer& changer, ELEMENT_TYPE type, ULONG first, ULONG count, bool labels,
                              std::vector<CHANGER_ELEMENT_STATUS_EX>& out, Progress& progress,
                              std::uint64_t& done, std::uint64_t total) {
    for (ULONG at = 0; at < count; at += kChunk) {
        ULONG n = count - at < kChunk ? count - at : kChunk;
        auto part = changer.elementStatus(type, first + at, n, labels);
        if (!part) return part.error();
        out.insert(out.end(), part->begin(), part->end());
        done += n;
        progress.update(done, total);
    }
    return {};
}

}  // namespace

host::Result<std::vector<CHANGER_ELEMENT_STATUS_EX>> readElements(Changer& changer, ELEMENT_TYPE type, ULONG first,
                                                                   ULONG count, InventoryOptions options) {
    std::vector<CHANGER_ELEMENT_STATUS_EX> out;
    Progress progress(options.progress, count);
    std::uint64_t done = 0;
    auto r = readChunks(changer, type, first, count, options.labels, out, progress, done, count);
    if (!r) return r.error();
    return out;
}

host::Result<Inventory> readInventory(Changer& changer, InventoryOptions options) {
    Inventory inv;
    auto params = changer.parameters();
    if (!params) return params.error();
    inv.params = *params;
    const auto& p = inv.params;
    // Widening the first operand makes the whole sum 64-bit.
    std::uint64_t total = std::uint64_t{p.NumberDataTransferElements} + p.NumberStorageElements + p.NumberIEElements;
    Progress progress(options.progress, total);
    std::uint64_t done = 0;
    struct Part {
        ELEMENT_TYPE type;
        ULONG count;
        std::vector<CHANGER_ELEMENT_STATUS_EX>* out;
    };
    // One progress object and one done counter serve all three reads, so the display climbs once
    // to the total. The first failure ends the read, and no partial inventory is returned.
    for (const Part& part : {Part{ChangerDrive, p.NumberDataTransferElements, &inv.drives},
                             Part{ChangerSlot, p.NumberStorageElements, &inv.slots},
                             Part{ChangerIEPort, p.NumberIEElements, &inv.ports}}) {
        auto r = readChunks(changer, part.type, 0, part.count, options.labels, *part.out, progress, done, total);
        if (!r) return r.error();
    }
    return inv;
}

host::Result<CHANGER_ELEMENT_STATUS_EX> readElement(Changer& changer, CHANGER_ELEMENT element, bool labels) {
    auto entries = changer.elementStatus(element.ElementType, element.ElementAddress, 1, labels);
    if (!entries) return entries.error();
    return entries->front();
}

std::uint32_t storageCount(const GET_CHANGER_PARAMETERS& params) {
    return std::uint32_t{params.NumberStorageElements} + params.NumberIEElements;
}

// Maps a user's number to an element: with 40 slots and 4 ports, 1 is slot 0, 40 is slot 39, 41 is
// port 0 and 44 is port 3. Numbers 0 and 45 give nothing.
std::optional<CHANGER_ELEMENT> storageElement(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    std::uint32_t slots = params.NumberStorageElements;
    if (number >= 1 && number <= slots) return CHANGER_ELEMENT{ChangerSlot, number - 1};
    if (number > slots && number <= storageCount(params)) return CHANGER_ELEMENT{ChangerIEPort, number - slots - 1};
    return std::nullopt;
}

// The inverse of storageElement: port 0 behind 40 slots is number 41. Drives, transports and
// addresses beyond the counts have no storage number.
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
    // The source address means something only while this flag is set. A valid source that is not a
    // slot or port also gives nothing, through storageNumber.
    if (!(drive.Flags & ELEMENT_STATUS_SVALID)) return std::nullopt;
    return storageNumber(params, drive.SrcElementAddress);
}

std::string noSuchStorage(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    std::uint32_t slots = params.NumberStorageElements;
    std::uint32_t total = storageCount(params);
    if (total == 0) return strf("there is no Storage Element %u: this library has no slots", number);
    // The ports are mentioned only when there are some: 40 slots and 4 ports add "import/export
    // ports 41 to 44".
    std::string ports = params.NumberIEElements
                            ? strf(", import/export ports %u to %u", slots + 1, total)
                            : std::string();
    return strf("there is no Storage Element %u (slots are 1 to %u%s); see chgr status", number, slots,
                ports.c_str());
}

std::string noSuchDrive(const GET_CHANGER_PARAMETERS& params, std::uint32_t number) {
    // Must come before the subtraction below, which for zero drives would wrap to 4294967295.
    // Drives count from 0, unlike storage elements, so two drives are 0 to 1.
    if (params.NumberDataTransferElements == 0) {
        return strf("there is no drive %u: this library has no drives", number);
    }
    return strf("there is no drive %u (drives are 0 to %u); see chgr status", number,
                params.NumberDataTransferElements - 1u);
}

}  // namespace chgr
