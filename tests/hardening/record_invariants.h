// What must hold of the miniport's per-device record after any request,
// whatever the device answered: shared by the sweeps, the soak and the
// whole-miniport fuzzer.
#pragma once

#include <miniport.h>

#include <cstring>
#include <span>
#include <string>

namespace hardening {

inline CHANGER_MINIPORT_DATA recordOf(std::span<const std::uint8_t> driverData) {
    CHANGER_MINIPORT_DATA record{};
    std::memcpy(&record, driverData.data(), std::min(sizeof record, driverData.size()));
    return record;
}

// Empty when the record is sound, else what is wrong with it.
inline std::string recordViolation(const CHANGER_MINIPORT_DATA& record) {
    switch (record.LibraryClass) {
        case CHANGER_CLASS_UNKNOWN:
        case CHANGER_CLASS_QEN:
        case CHANGER_CLASS_NUVEX:
        case CHANGER_CLASS_QEN_AUTOLOADER: break;
        default: return "LibraryClass " + std::to_string(record.LibraryClass) + " is not 0, 3, 5 or 6";
    }
    if (record.DriveIdRequest > 1) {
        return "DriveIdRequest " + std::to_string(record.DriveIdRequest) + " is not 0 or 1";
    }
    if (record.AddressMap.Valid > 1) {
        return "AddressMap.Valid " + std::to_string(record.AddressMap.Valid) + " is not 0 or 1";
    }
    if (record.AddressMap.NumberOfElements[AllElements] != 0) {
        return "NumberOfElements[AllElements] is " + std::to_string(record.AddressMap.NumberOfElements[AllElements]);
    }
    if (record.Size != 0 && record.Size != CHANGER_MINIPORT_DATA_SIZE) {
        return "Size " + std::to_string(record.Size) + " is not 0 or 152";
    }
    return {};
}

}  // namespace hardening
