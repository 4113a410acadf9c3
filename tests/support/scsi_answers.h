// Device answers the miniport asks for, built from their fields so tests
// state what they mean rather than spell out bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scripted_device.h"

namespace test {

struct ElementRange {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
};

// The element address assignment of a library, per element type.
struct ElementMap {
    ElementRange transport;
    ElementRange storage;
    ElementRange ieport;
    ElementRange drive;
};

// One picker at 0x0000, 40 slots at 0x1000, 5 ports at 0x0010, 2 drives at 0x0100.
ElementMap defaultElementMap();

// The 24-byte MODE SENSE(6) answer holding the Element Address Assignment
// page (SMC 1Dh): a 4-byte mode parameter header, then the 20-byte page.
Bytes elementAddressPage(const ElementMap& map);

// Standard INQUIRY data (SPC 6.4.2) of a medium changer.
struct InquiryFields {
    std::string vendor = "TESTLIB";      // padded with spaces to 8 bytes
    std::string product = "CHANGER";     // padded with spaces to 16 bytes, taken as bytes
    std::string revision = "0100";       // padded with spaces to 4 bytes
    bool barCodeReader = false;          // byte 55 bit 0, the libraries' vendor-specific flag
    std::uint8_t additionalLength = 99;  // byte 4: the answer is this plus 5 bytes long
    std::uint8_t deviceType = 0x08;      // medium changer
    // The number of bytes the device sends, when not additionalLength + 5
    // (cut short, or padded with zeros).
    std::optional<std::size_t> sentLength;
};

Bytes standardInquiry(const InquiryFields& fields);

// The start commands, as the miniport sends them when a device starts.
Bytes modeSenseElementAddressCdb();  // 1A 08 1D 00 18 00
Bytes startInquiryCdb();             // 12 00 00 00 68 00

}  // namespace test
