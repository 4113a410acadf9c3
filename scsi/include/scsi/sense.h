// Sense keys, the additional sense codes and qualifiers in use, and sense
// data in fixed format (SPC-4 4.5.3): response code in byte 0, the key in
// the low half of byte 2, ASC and ASCQ in bytes 12 and 13.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace scsi {

// Sense keys (SPC-4 4.5.6).
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kRecoveredError = 0x1;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kDataProtect = 0x7;
inline constexpr std::uint8_t kAbortedCommand = 0xB;

struct Sense {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq;
    bool operator==(const Sense&) const = default;
};

// ILLEGAL REQUEST.
inline constexpr Sense kInvalidOpcode{kIllegalRequest, 0x20, 0x00};
inline constexpr Sense kInvalidElementAddress{kIllegalRequest, 0x21, 0x01};
inline constexpr Sense kInvalidFieldInCdb{kIllegalRequest, 0x24, 0x00};
inline constexpr Sense kLogicalUnitNotSupported{kIllegalRequest, 0x25, 0x00};
inline constexpr Sense kSavingNotSupported{kIllegalRequest, 0x39, 0x00};
inline constexpr Sense kDestinationFull{kIllegalRequest, 0x3B, 0x0D};
inline constexpr Sense kSourceEmpty{kIllegalRequest, 0x3B, 0x0E};
inline constexpr Sense kRemovalPrevented{kIllegalRequest, 0x53, 0x02};
// NOT READY.
inline constexpr Sense kLogicalUnitNotReady{kNotReady, 0x04, 0x00};
inline constexpr Sense kBecomingReady{kNotReady, 0x04, 0x01};
inline constexpr Sense kOffline{kNotReady, 0x04, 0x12};
// The picker cannot reach the element (open port, element marked inaccessible).
inline constexpr Sense kNotAccessible{kNotReady, 0x3B, 0x11};
inline constexpr Sense kMagazineRemoved{kNotReady, 0x3B, 0x12};
// HARDWARE ERROR.
inline constexpr Sense kSelfTestFailed{kHardwareError, 0x40, 0x80};
inline constexpr Sense kInternalFailure{kHardwareError, 0x44, 0x00};
// UNIT ATTENTION.
inline constexpr Sense kImportExportAccessed{kUnitAttention, 0x28, 0x01};
// Power on, power-on reset or bus device reset occurred.
inline constexpr Sense kPowerOn{kUnitAttention, 0x29, 0x00};
inline constexpr Sense kDeviceResetOccurred{kUnitAttention, 0x29, 0x03};
inline constexpr Sense kModeParametersChanged{kUnitAttention, 0x2A, 0x01};

inline constexpr std::size_t kFixedSenseLength = 18;
inline constexpr std::uint8_t kCurrentFixedSense = 0x70;
inline constexpr std::uint8_t kDeferredFixedSense = 0x71;
// Descriptor format (SPC-4 4.5.2): the key, ASC and ASCQ in bytes 1 to 3.
inline constexpr std::uint8_t kCurrentDescriptorSense = 0x72;
inline constexpr std::uint8_t kDeferredDescriptorSense = 0x73;
inline constexpr std::size_t kSenseKeyByte = 2;
inline constexpr std::uint8_t kSenseKeyMask = 0x0F;
inline constexpr std::size_t kAdditionalLengthByte = 7;
inline constexpr std::size_t kAscByte = 12;
inline constexpr std::size_t kAscqByte = 13;

// Writes current fixed-format sense into the first 18 bytes of `out`
// (which holds at least that many), the others zero.
constexpr void putFixedSense(std::span<std::uint8_t> out, Sense s) {
    for (std::size_t i = 0; i < kFixedSenseLength; ++i) out[i] = 0;
    out[0] = kCurrentFixedSense;
    out[kSenseKeyByte] = s.key;
    out[kAdditionalLengthByte] = kFixedSenseLength - (kAdditionalLengthByte + 1);
    out[kAscByte] = s.asc;
    out[kAscqByte] = s.ascq;
}

constexpr std::array<std::uint8_t, kFixedSenseLength> fixedSense(Sense s) {
    std::array<std::uint8_t, kFixedSenseLength> b{};
    putFixedSense(b, s);
    return b;
}

// Key, ASC and ASCQ of fixed-format sense; a byte the device did not send
// reads as 0.
constexpr Sense readFixedSense(std::span<const std::uint8_t> sense) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < sense.size() ? sense[i] : 0; };
    return {static_cast<std::uint8_t>(at(kSenseKeyByte) & kSenseKeyMask), at(kAscByte), at(kAscqByte)};
}

}  // namespace scsi
