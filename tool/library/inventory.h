// The library's inventory in mtx's numbering: drives from 0, storage slots
// from 1, import/export ports after the slots (S+1 .. S+K). The miniport
// numbers elements from 0 within their type; these helpers translate.
#pragma once

#include <mcd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changer.h"
#include "base/result.h"

namespace chgr {

// Room for entries that the miniport writes whole: it clears every byte of
// its room that no entry takes, and an answer is read only as far as the
// miniport says it wrote. So the room is not cleared before it is handed
// over: a large library's slots are megabytes of entries.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() = default;
    template <class U>
    UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
};
template <class Entry>
using Entries = std::vector<Entry, UnclearedAllocator<Entry>>;

// Drives come in the extended entry form, which alone carries their
// identifiers. Slots and ports have none, so they come in the 100-byte form:
// a library of 65,535 slots holds all of them at once, and the extended form
// would add 3.7 MB of room that nothing is written to.
struct Inventory {
    GET_CHANGER_PARAMETERS params{};
    std::vector<CHANGER_ELEMENT_STATUS_EX> drives;
    Entries<CHANGER_ELEMENT_STATUS> slots;
    Entries<CHANGER_ELEMENT_STATUS> ports;
};

struct InventoryOptions {
    bool labels = true;
    bool progress = false;  // show progress on standard error (a terminal)
};

// Reads every drive, slot and port, one request per element type. The
// entries of each type are in element order.
base::Result<Inventory> readInventory(Changer& changer, InventoryOptions options);
// COUNT entries from FIRST in one request. For AllElements, FIRST counts
// every type in the library's address order.
base::Result<std::vector<CHANGER_ELEMENT_STATUS_EX>> readElements(Changer& changer,
                                                                   const GET_CHANGER_PARAMETERS& params,
                                                                   ELEMENT_TYPE type, ULONG first, ULONG count,
                                                                   InventoryOptions options);
// The entry of one element.
base::Result<CHANGER_ELEMENT_STATUS_EX> readElement(Changer& changer, CHANGER_ELEMENT element, bool labels);

// mtx storage element number (1 .. S+K) to the miniport's element.
std::optional<CHANGER_ELEMENT> storageElement(const GET_CHANGER_PARAMETERS& params, std::uint32_t number);
// The miniport's slot or port back to its mtx number.
std::optional<std::uint32_t> storageNumber(const GET_CHANGER_PARAMETERS& params, const CHANGER_ELEMENT& element);
// Where a drive's cartridge came from, in mtx numbering, when the drive knows.
std::optional<std::uint32_t> loadedFrom(const GET_CHANGER_PARAMETERS& params, const CHANGER_ELEMENT_STATUS_EX& drive);

std::uint32_t storageCount(const GET_CHANGER_PARAMETERS& params);  // S + K

// Range errors for the numbers of a command, in one line.
std::string noSuchStorage(const GET_CHANGER_PARAMETERS& params, std::uint32_t number);
std::string noSuchDrive(const GET_CHANGER_PARAMETERS& params, std::uint32_t number);

// Either entry form.
template <class Entry>
bool isFull(const Entry& e) {
    return (e.Flags & ELEMENT_STATUS_FULL) != 0;
}
template <class Entry>
bool hasLabel(const Entry& e) {
    return (e.Flags & ELEMENT_STATUS_PVOLTAG) != 0;
}

}  // namespace chgr
