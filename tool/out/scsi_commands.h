// The SPC and SMC commands chgr names in its trace and in mtx's lines for a
// refused move: operation codes, their names, and where a move's addresses
// sit in its CDB (SMC-3 6.7 MOVE MEDIUM, 6.1 EXCHANGE MEDIUM).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace chgr::scsi {

inline constexpr std::uint8_t kMoveMedium = 0xA5;
inline constexpr std::uint8_t kExchangeMedium = 0xA6;
inline constexpr std::uint8_t kReadElementStatus = 0xB8;
inline constexpr std::uint8_t kPositionToElement = 0x2B;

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
    return static_cast<unsigned>(cdb[offset] << 8 | cdb[offset + 1]);
}

struct CommandName {
    std::uint8_t opcode;
    std::string_view name;
};

// The commands a changer miniport sends, by operation code.
inline constexpr std::array<CommandName, 14> kCommandNames{{
    {0x00, "TEST UNIT READY"},
    {0x03, "REQUEST SENSE"},
    {0x07, "INITIALIZE ELEMENT STATUS"},
    {0x12, "INQUIRY"},
    {0x1A, "MODE SENSE(6)"},
    {0x1B, "OPEN/CLOSE IMPORT/EXPORT ELEMENT"},
    {0x1D, "SEND DIAGNOSTIC"},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"},
    {kPositionToElement, "POSITION TO ELEMENT"},
    {0x37, "INITIALIZE ELEMENT STATUS WITH RANGE"},
    {kMoveMedium, "MOVE MEDIUM"},
    {kExchangeMedium, "EXCHANGE MEDIUM"},
    {kReadElementStatus, "READ ELEMENT STATUS"},
    {0x5A, "MODE SENSE(10)"},
}};

inline std::string_view commandName(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) return "(empty command)";
    for (const CommandName& c : kCommandNames) {
        if (c.opcode == cdb[0]) return c.name;
    }
    return "(unknown command)";
}

}  // namespace chgr::scsi
