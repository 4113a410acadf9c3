/*
 * Builds a synthetic element status report and the address map that goes with it. buildReport
 * sizes one zeroed buffer, writes the report and page headers, then has putDescriptor fill
 * fixed-length descriptors in address order. Contents depend only on kind, index and count, so
 * equal arguments give equal bytes. Call miniportDataFor with the same kind and count, or the
 * report's addresses will not match the map.
 */
#include "report.h"

#include <scsi_changer.h>

#include "scsi/inquiry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {
namespace {

constexpr std::uint32_t kSlotDescriptorLength = 52;   // address .. primary volume tag, padded
// The identifier starts at byte 48 with a 4-byte header and 34 bytes of text, ending at 86; two
// bytes of padding make 88.
constexpr std::uint32_t kDriveDescriptorLength = 88;  // .. plus the device identifier
constexpr std::uint8_t kIdentifierLength = 34;        // vendor 8, product 16, serial 10
constexpr std::size_t kIdentifierCodeSet = 48;  // descriptor byte of the identifier's code set
constexpr std::size_t kIdentifierType = 49;

// A volume tag: the label padded with spaces to 32 bytes, then a zero
// sequence number (SMC).
void putVolumeTag(std::uint8_t* tag, std::uint32_t number) {
    char label[16];
    // The remainder keeps the number to six digits, so the label is always ten characters: 12
    // gives TP000012L8.
    std::snprintf(label, sizeof label, "TP%06uL8", static_cast<unsigned>(number % 1000000));
    std::memset(tag, ' ', 32);
    std::memcpy(tag, label, std::strlen(label));
    std::memset(tag + 32, 0, ED_PRIMARY_TAG_LENGTH - 32);
}

// Text longer than the field is cut, and no terminating zero is written.
void putPadded(std::uint8_t* field, std::size_t length, const char* text) {
    std::memset(field, ' ', length);
    std::memcpy(field, text, std::min(length, std::strlen(text)));
}

// One descriptor in every eight is empty; one full one in four remembers the
// slot it came from, which the translation looks up in the map.
void putDescriptor(std::uint8_t* descriptor, PageKind kind, std::uint32_t index, std::uint32_t count) {
    ScsiPut16(descriptor + ED_ADDRESS, index);
    // Indexes 7, 15, 23 and so on are empty; their tag and source bytes keep the zeros buildReport
    // put there.
    const bool full = index % 8 != 7;
    descriptor[ED_FLAGS] = ED_ACCESS | (full ? ED_FULL : 0);
    if (full) {
        putVolumeTag(descriptor + ED_PRIMARY_TAG, index);
        if (index % 4 == 1) {
            descriptor[ED_SOURCE_FLAGS] = ED_SVALID;
            // The remainder keeps the source inside the map's range, 0 to count - 1: index 9 of 50
            // gives 66 % 50 = 16. A count of 0 never gets here, as the loop in buildReport does
            // not run.
            ScsiPut16(descriptor + ED_SOURCE, (index * 7 + 3) % count);
        }
    }
    if (kind == PageKind::Drives) {
        descriptor[ED_BUS_FLAGS] = ED_ID_VALID | ED_LU_VALID;
        descriptor[ED_BUS_ADDRESS] = static_cast<std::uint8_t>(index % 16);
        descriptor[kIdentifierCodeSet] = scsi::kCodeSetAscii;
        descriptor[kIdentifierType] = scsi::kDesignatorT10VendorId;
        descriptor[ED_IDENTIFIER_LENGTH] = kIdentifierLength;
        putPadded(descriptor + ED_IDENTIFIER_VENDOR, VENDOR_ID_LENGTH, "QEN");
        putPadded(descriptor + ED_IDENTIFIER_PRODUCT, PRODUCT_ID_LENGTH, "ULTRIUM-HH8");
        char serial[16];
        std::snprintf(serial, sizeof serial, "D%09u", static_cast<unsigned>(index));
        // Copies D and nine digits, such as D000000003 for index 3, without the terminating zero;
        // the index makes each serial distinct.
        std::memcpy(descriptor + ED_IDENTIFIER_SERIAL, serial, 10);
    }
}

// The same code is the page's type byte and the index into the map's arrays, which keeps the two
// in agreement.
std::uint8_t typeCode(PageKind kind) { return kind == PageKind::Slots ? ChangerSlot : ChangerDrive; }

}  // namespace

std::uint32_t descriptorLength(PageKind kind) {
    return kind == PageKind::Slots ? kSlotDescriptorLength : kDriveDescriptorLength;
}

std::vector<std::uint8_t> buildReport(PageKind kind, std::uint32_t count) {
    const std::uint32_t length = descriptorLength(kind);
    // At the largest count, 65,535 drives take 5,767,080 bytes, which still fits the 24-bit length
    // fields below.
    const std::uint32_t descriptorBytes = count * length;
    std::vector<std::uint8_t> report(ESD_HEADER_LENGTH + ESP_HEADER_LENGTH + descriptorBytes, 0);

    std::uint8_t* header = report.data();
    ScsiPut16(header + ESD_FIRST_ADDRESS, 0);
    ScsiPut16(header + ESD_NUMBER_AVAILABLE, count);
    // Counts what follows the report header, so the page header is included; the page's own count
    // below covers descriptors alone.
    ScsiPut24(header + ESD_REPORT_BYTE_COUNT, ESP_HEADER_LENGTH + descriptorBytes);

    std::uint8_t* page = header + ESD_HEADER_LENGTH;
    page[ESP_TYPE] = typeCode(kind);
    page[ESP_FLAGS] = ESP_PVOLTAG;
    ScsiPut16(page + ESP_DESCRIPTOR_LENGTH, length);
    ScsiPut24(page + ESP_BYTE_COUNT, descriptorBytes);

    std::uint8_t* descriptors = page + ESP_HEADER_LENGTH;
    for (std::uint32_t index = 0; index < count; ++index) {
        putDescriptor(descriptors + std::size_t{index} * length, kind, index, count);
    }
    return report;
}

CHANGER_MINIPORT_DATA miniportDataFor(PageKind kind, std::uint32_t count) {
    CHANGER_MINIPORT_DATA data{};
    data.Size = sizeof data;
    data.DriveIdRequest = TRUE;
    // Types the report lacks must read as having no address, since a first element of 0 would be a
    // real one; their counts stay 0 from the initialization.
    for (auto& first : data.AddressMap.FirstElement) {
        first = CHANGER_NO_ADDRESS;
    }
    data.AddressMap.FirstElement[typeCode(kind)] = 0;
    // The field is 16 bits wide, so count must not exceed 65,535; 65,536 would be stored as 0.
    data.AddressMap.NumberOfElements[typeCode(kind)] = static_cast<USHORT>(count);
    data.AddressMap.Valid = TRUE;
    return data;
}

}  // namespace bench
