// The SPC and SMC commands this system sends or answers: each operation code
// with its name, the length of its CDB, and whether it is carried out while a
// unit attention is pending. SPC: INQUIRY and REPORT LUNS neither report nor
// clear a unit attention, REQUEST SENSE is carried out and returns it as its
// data; every other command reports the oldest one instead of being carried
// out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace scsi {

inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kInitializeElementStatus = 0x07;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kReceiveDiagnosticResults = 0x1C;
inline constexpr std::uint8_t kOpenCloseImportExport = 0x1B;
inline constexpr std::uint8_t kSendDiagnostic = 0x1D;
inline constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1E;
inline constexpr std::uint8_t kPositionToElement = 0x2B;
inline constexpr std::uint8_t kInitializeElementStatusWithRange = 0x37;
inline constexpr std::uint8_t kLogSense = 0x4D;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kReportLuns = 0xA0;
inline constexpr std::uint8_t kMaintenanceIn = 0xA3;
inline constexpr std::uint8_t kMoveMedium = 0xA5;
inline constexpr std::uint8_t kExchangeMedium = 0xA6;
inline constexpr std::uint8_t kRequestVolumeElementAddress = 0xB5;
inline constexpr std::uint8_t kReadElementStatus = 0xB8;

// MAINTENANCE IN's service action (byte 1, bits 0-4).
inline constexpr std::uint8_t kReportSupportedOperationCodes = 0x0C;

struct Command {
    std::uint8_t opcode;
    std::string_view name;
    std::uint8_t cdbLength;
    bool answeredDuringAttention;
};

inline constexpr auto kCommands = std::to_array<Command>({
    {kTestUnitReady, "TEST UNIT READY", 6, false},
    {kRequestSense, "REQUEST SENSE", 6, true},
    {kInitializeElementStatus, "INITIALIZE ELEMENT STATUS", 6, false},
    {kInquiry, "INQUIRY", 6, true},
    {kModeSense6, "MODE SENSE(6)", 6, false},
    {kOpenCloseImportExport, "OPEN/CLOSE IMPORT/EXPORT ELEMENT", 6, false},
    {kReceiveDiagnosticResults, "RECEIVE DIAGNOSTIC RESULTS", 6, false},
    {kSendDiagnostic, "SEND DIAGNOSTIC", 6, false},
    {kPreventAllowMediumRemoval, "PREVENT ALLOW MEDIUM REMOVAL", 6, false},
    {kPositionToElement, "POSITION TO ELEMENT", 10, false},
    {kInitializeElementStatusWithRange, "INITIALIZE ELEMENT STATUS WITH RANGE", 10, false},
    {kLogSense, "LOG SENSE", 10, false},
    {kModeSense10, "MODE SENSE(10)", 10, false},
    {kReportLuns, "REPORT LUNS", 12, true},
    {kMaintenanceIn, "MAINTENANCE IN", 12, false},
    {kMoveMedium, "MOVE MEDIUM", 12, false},
    {kExchangeMedium, "EXCHANGE MEDIUM", 12, false},
    {kRequestVolumeElementAddress, "REQUEST VOLUME ELEMENT ADDRESS", 12, false},
    {kReadElementStatus, "READ ELEMENT STATUS", 12, false},
});

// Where the command with this operation code stands in kCommands;
// kCommands.size() for one not listed. (An index rather than a pointer: GCC
// does not compare pointers in constant expressions under -fsanitize=undefined.)
constexpr std::size_t commandIndex(std::uint8_t opcode) {
    std::size_t i = 0;
    while (i < kCommands.size() && kCommands[i].opcode != opcode) ++i;
    return i;
}

// The command with this operation code; nullptr for one not listed.
constexpr const Command* findCommand(std::uint8_t opcode) {
    const std::size_t i = commandIndex(opcode);
    return i < kCommands.size() ? &kCommands[i] : nullptr;
}

// The CDB's length; 0 for a command not listed.
constexpr std::uint8_t cdbLength(std::uint8_t opcode) {
    const std::size_t i = commandIndex(opcode);
    return i < kCommands.size() ? kCommands[i].cdbLength : 0;
}

// SPC's unit attention rule for this operation code (a command not listed
// reports the attention).
constexpr bool answeredDuringAttention(std::uint8_t opcode) {
    const std::size_t i = commandIndex(opcode);
    return i < kCommands.size() && kCommands[i].answeredDuringAttention;
}

// The most a command can return: its allocation length, where the CDB of
// each command that returns data keeps it (SPC-4, SMC-3; MAINTENANCE IN's
// service actions all keep it in bytes 6 to 9). 0 for a command that has
// none, and for a CDB too short to hold it.
constexpr std::size_t allocationLength(std::span<const std::uint8_t> cdb) {
    if (cdb.empty() || cdb.size() < cdbLength(cdb[0])) return 0;
    const auto at = [&](std::size_t i) { return std::size_t{cdb[i]}; };
    switch (cdb[0]) {
        case kRequestSense:
        case kModeSense6: return at(4);
        case kInquiry:
        case kReceiveDiagnosticResults: return at(3) << 8 | at(4);
        case kLogSense:
        case kModeSense10: return at(7) << 8 | at(8);
        case kReportLuns:
        case kMaintenanceIn: return at(6) << 24 | at(7) << 16 | at(8) << 8 | at(9);
        case kRequestVolumeElementAddress:
        case kReadElementStatus: return at(7) << 16 | at(8) << 8 | at(9);
        default: return 0;
    }
}

}  // namespace scsi
