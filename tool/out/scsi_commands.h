// The SPC and SMC commands chgr names in its trace and in mtx's lines for a
// refused move: operation codes, their names, and where a move's addresses
// sit in its CDB (SMC-3 6.7 MOVE MEDIUM, 6.1 EXCHANGE MEDIUM).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "scsi/bytes.h"
#include "scsi/commands.h"

namespace chgr::scsi {

using ::scsi::kExchangeMedium;
using ::scsi::kMoveMedium;
using ::scsi::kPositionToElement;
using ::scsi::kReadElementStatus;

// READ ELEMENT STATUS (SMC-3 6.11): the 16-bit starting element address.
inline constexpr std::size_t kReadElementStatusStart = 2;

// MOVE MEDIUM and EXCHANGE MEDIUM are 12-byte CDBs with 16-bit big-endian
// element addresses.
inline constexpr std::size_t kMoveSource = 4;
inline constexpr std::size_t kMoveDestination = 6;
inline constexpr std::size_t kExchangeSource = 4;
inline constexpr std::size_t kExchangeFirstDestination = 6;
inline constexpr std::size_t kExchangeSecondDestination = 8;
inline constexpr std::size_t kAddressesEnd = 10;  // a CDB shorter than this holds no addresses
// POSITION TO ELEMENT (SMC-3 6.10), a 10-byte CDB: the destination's address.
inline constexpr std::size_t kPositionDestination = 4;

inline unsigned address16(std::span<const std::uint8_t> cdb, std::size_t offset) {
    return ::scsi::get16(cdb, offset);
}

inline std::string_view commandName(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) return "(empty command)";
    if (const ::scsi::Command* c = ::scsi::findCommand(cdb[0])) return c->name;
    return "(unknown command)";
}

}  // namespace chgr::scsi
