// INQUIRY data and the vital product data pages (SPC-3 6.4, 7.6): the
// peripheral device type, the page codes, and the parts of an
// identification descriptor (SPC-3 7.6.3.1), which READ ELEMENT STATUS's
// device identifiers use as well (SMC-3 6.11).
#pragma once

#include <cstdint>

namespace scsi {

inline constexpr std::uint8_t kPeripheralChanger = 0x08;  // peripheral device type: medium changer
inline constexpr std::uint8_t kVersionSpc3 = 0x05;        // standard data byte 2

// Version descriptors (SPC-3 table 85): the command sets claimed.
inline constexpr std::uint16_t kVersionDescriptorSmc3 = 0x0480;
inline constexpr std::uint16_t kVersionDescriptorSpc3 = 0x0300;
inline constexpr std::uint16_t kVersionDescriptorIscsi = 0x0960;

// Vital product data pages.
inline constexpr std::uint8_t kSupportedPages = 0x00;
inline constexpr std::uint8_t kUnitSerialNumber = 0x80;
inline constexpr std::uint8_t kDeviceIdentification = 0x83;

// Identification descriptor: code set (byte 0, bits 0-3).
// Protocol identifier 5 (iSCSI) in the high nibble of a designator's first
// byte, which counts where PIV is set (SPC-3 7.6.3.1).
inline constexpr std::uint8_t kProtocolIscsi = 0x50;
inline constexpr std::uint8_t kCodeSetBinary = 0x01;
inline constexpr std::uint8_t kCodeSetAscii = 0x02;
inline constexpr std::uint8_t kCodeSetUtf8 = 0x03;
// Byte 1: PIV, association (bits 4-5) and designator type (bits 0-3).
inline constexpr std::uint8_t kPiv = 0x80;
inline constexpr std::uint8_t kAssociationLogicalUnit = 0x00;
inline constexpr std::uint8_t kAssociationTargetPort = 0x10;
inline constexpr std::uint8_t kAssociationTarget = 0x20;
inline constexpr std::uint8_t kDesignatorT10VendorId = 0x01;
inline constexpr std::uint8_t kDesignatorNaa = 0x03;
inline constexpr std::uint8_t kDesignatorRelativeTargetPort = 0x04;
inline constexpr std::uint8_t kDesignatorScsiName = 0x08;
// The NAA designator's first four bits: a locally assigned name.
inline constexpr std::uint8_t kNaaLocallyAssigned = 0x3;

}  // namespace scsi
