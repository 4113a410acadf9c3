// Shared pieces of the command handlers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "model.h"

namespace sim {

// Turns a command's outcome into a SCSI reply and moves numbers and text between C++ values and
// big-endian, fixed-width fields. A failure is a key, ASC and ASCQ triple that fail() makes into a
// check condition; a small success is laid out with the put helpers and handed to answer(), which
// copies what fits. The get and put helpers check no bounds: the caller ensures that the bytes
// exist.
struct Sense {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq;
};

// Sense keys (SPC).
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;

inline constexpr Sense kInvalidOpcode{kIllegalRequest, 0x20, 0x00};
inline constexpr Sense kInvalidElementAddress{kIllegalRequest, 0x21, 0x01};
inline constexpr Sense kInvalidFieldInCdb{kIllegalRequest, 0x24, 0x00};
inline constexpr Sense kSavingNotSupported{kIllegalRequest, 0x39, 0x00};
inline constexpr Sense kDestinationFull{kIllegalRequest, 0x3B, 0x0D};
inline constexpr Sense kSourceEmpty{kIllegalRequest, 0x3B, 0x0E};
inline constexpr Sense kRemovalPrevented{kIllegalRequest, 0x53, 0x02};
// The picker cannot reach the element (open port, element marked inaccessible).
inline constexpr Sense kNotAccessible{kNotReady, 0x3B, 0x11};
inline constexpr Sense kOffline{kNotReady, 0x04, 0x12};
inline constexpr Sense kMagazineRemoved{kNotReady, 0x3B, 0x12};
inline constexpr Sense kSelfTestFailed{kHardwareError, 0x40, 0x80};
inline constexpr Sense kInternalFailure{kHardwareError, 0x44, 0x00};

inline host::ScsiReply fail(Sense s) { return host::ScsiReply::checkCondition(s.key, s.asc, s.ascq); }

// High byte first: 12h 34h at `at` gives 1234h.
inline std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
inline std::uint32_t get24(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{p[at]} << 16) | (std::uint32_t{p[at + 1]} << 8) | p[at + 2];
}
inline std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    // Widened before the shift: a byte of 80h or more moved up 24 bits would not fit a signed int.
    return (std::uint32_t{p[at]} << 24) | get24(p, at + 1);
}
// Bits above the low 16 are dropped without notice, which put24 relies on: for 012345h it stores
// 01h, then passes the whole value here for 23h 45h.
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    put16(p + 1, v);
}

// Copies a text into a fixed field, padded with spaces.
inline void putText(std::uint8_t* field, std::size_t width, std::string_view text) {
    // The whole field is blanked first, so a short text leaves no old bytes behind it; a long one
    // is cut at `width`, and no terminator is written.
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A small data-in answer built whole, then cut to the allocation length and
// to the room the initiator gave.
inline host::ScsiReply answer(std::span<std::uint8_t> data, std::uint32_t allocationLength,
                              std::span<const std::uint8_t> bytes) {
    // With 20 bytes built, an allocation length of 8 and room for 64, n is 8. An allocation length
    // of 0 is still a good reply, with no data.
    const std::size_t n = std::min({bytes.size(), std::size_t{allocationLength}, data.size()});
    std::copy_n(bytes.begin(), n, data.begin());
    return host::ScsiReply::good(static_cast<std::uint32_t>(n));
}

host::ScsiReply readElementStatus(LibraryState& state, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);

}  // namespace sim
