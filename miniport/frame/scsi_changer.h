// Wire formats the miniport speaks: SCSI Primary Commands (SPC) and SCSI
// Media Changer Commands (SMC) command blocks, mode pages, inquiry data,
// element status data and fixed-format sense data, as byte offsets.
//
// Every multi-byte number on the wire is big-endian (SPC 3.6), so fields are
// read and written only through the helpers below, never byte by byte at the
// call site. Offsets are from the start of the named structure.
#pragma once

#include <mcd.h>

// ---------------------------------------------------------------------------
// Big-endian helpers
// ---------------------------------------------------------------------------
inline USHORT ScsiGet16(const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }
inline ULONG ScsiGet24(const UCHAR* p) { return ((ULONG)p[0] << 16) | ((ULONG)p[1] << 8) | p[2]; }
inline void ScsiPut16(UCHAR* p, ULONG v) {
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
inline void ScsiPut24(UCHAR* p, ULONG v) {
    p[0] = (UCHAR)(v >> 16);
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)v;
}

// ---------------------------------------------------------------------------
// Operation codes
// ---------------------------------------------------------------------------
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_INITIALIZE_ELEMENT_STATUS 0x07
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_OPEN_CLOSE_IMPORT_EXPORT 0x1B
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_POSITION_TO_ELEMENT 0x2B
#define SCSIOP_INIT_ELEMENT_RANGE 0x37
#define SCSIOP_MOVE_MEDIUM 0xA5
#define SCSIOP_EXCHANGE_MEDIUM 0xA6
#define SCSIOP_READ_ELEMENT_STATUS 0xB8

#define CDB6_LENGTH 6
#define CDB10_LENGTH 10
#define CDB12_LENGTH 12

// ---------------------------------------------------------------------------
// INQUIRY (SPC): 6-byte CDB
// ---------------------------------------------------------------------------
#define INQUIRY_CDB_EVPD 1  // bit 0: vital product data page wanted
#define INQUIRY_CDB_PAGE_CODE 2
#define INQUIRY_CDB_ALLOCATION_LENGTH 3  // 16 bits (bytes 3-4)
#define INQUIRY_EVPD 0x01
#define VPD_UNIT_SERIAL_NUMBER 0x80

// Standard inquiry data.
#define INQUIRY_ADDITIONAL_LENGTH 4  // bytes that follow byte 4
#define INQUIRY_HEADER_LENGTH 5      // bytes 0-4, not counted by the above
#define INQUIRY_VENDOR_ID 8          // 8 bytes
#define INQUIRY_PRODUCT_ID 16        // 16 bytes
#define INQUIRY_REVISION 32          // 4 bytes
#define INQUIRY_VENDOR_SPECIFIC_LAST 55  // bit 0: bar-code reader installed (vendor use)
#define INQUIRY_BARCODE_READER 0x01
#define INQUIRY_DEVICE_TYPE_MEDIUM_CHANGER 0x08  // SPC peripheral device type

// Unit Serial Number page (80h).
#define VPD_PAGE_LENGTH 3
#define VPD_SERIAL_NUMBER 4

// ---------------------------------------------------------------------------
// MODE SENSE(6) (SPC): 6-byte CDB
// ---------------------------------------------------------------------------
#define MODE_SENSE_CDB_FLAGS 1  // bit 3: DBD, no block descriptors
#define MODE_SENSE_CDB_PAGE 2   // bits 6-7 page control, bits 0-5 page code
#define MODE_SENSE_CDB_SUBPAGE 3
#define MODE_SENSE_CDB_ALLOCATION_LENGTH 4
#define MODE_SENSE_DBD 0x08
#define MODE_PARAMETER_HEADER6_LENGTH 4  // precedes the page in every answer

#define MODE_PAGE_ELEMENT_ADDRESS 0x1D
#define MODE_PAGE_TRANSPORT_GEOMETRY 0x1E
#define MODE_PAGE_DEVICE_CAPABILITIES 0x1F

// Element Address Assignment page (SMC 1Dh); offsets into the whole answer
// (header, then the page), 16-bit numbers.
#define EAA_ANSWER_LENGTH 24
#define EAA_FIRST_TRANSPORT 6
#define EAA_NUMBER_TRANSPORT 8
#define EAA_FIRST_STORAGE 10
#define EAA_NUMBER_STORAGE 12
#define EAA_FIRST_IEPORT 14
#define EAA_NUMBER_IEPORT 16
#define EAA_FIRST_DRIVE 18
#define EAA_NUMBER_DRIVE 20

// Transport Geometry Parameters page (SMC 1Eh), whole answer.
#define TGP_ANSWER_LENGTH 8
#define TGP_ROTATE 6  // bit 0 of the first transport geometry descriptor
#define TGP_ROTATE_BIT 0x01

// Device Capabilities page (SMC 1Fh), whole answer; the page's last four
// reserved bytes are not fetched.
#define DCP_ANSWER_LENGTH 20
#define DCP_STORAGE 6       // bit 0 MT, 1 ST, 2 I/E, 3 DT: usable as storage
#define DCP_MOVE_FROM 8     // four bytes: from MT, ST, I/E, DT
#define DCP_EXCHANGE_FROM 16  // four bytes: from MT, ST, I/E, DT
#define DCP_STORAGE_TRANSPORT 0x01
#define DCP_STORAGE_SLOT 0x02
#define DCP_STORAGE_IEPORT 0x04
#define DCP_STORAGE_DRIVE 0x08
#define DCP_CAPABILITY_MASK 0x0F  // bits 0-3: to MT, ST, I/E, DT
// Within the move and exchange groups, one byte per source element type.
#define DCP_FROM_TRANSPORT 0
#define DCP_FROM_STORAGE 1
#define DCP_FROM_IEPORT 2
#define DCP_FROM_DRIVE 3

// ---------------------------------------------------------------------------
// READ ELEMENT STATUS (SMC 0xB8): 12-byte CDB
// ---------------------------------------------------------------------------
#define RES_CDB_TYPE 1  // bits 0-3 element type code, bit 4 VOLTAG
#define RES_CDB_START 2  // 16 bits
#define RES_CDB_COUNT 4  // 16 bits
#define RES_CDB_FLAGS 6  // bit 0 DVCID
#define RES_CDB_ALLOCATION_LENGTH 7  // 24 bits
#define RES_VOLTAG 0x10
#define RES_DVCID 0x01
#define RES_TYPE_MASK 0x0F
#define RES_MAX_ALLOCATION_LENGTH 0xFFFFFF  // all that the 24-bit field can carry
// The element types a READ ELEMENT STATUS for all elements can report, each
// on its own page: transport, storage, import/export and data transfer.
#define RES_PAGE_TYPES_ALL_ELEMENTS 4
// Room allowed per requested element when sizing the full read. The largest
// descriptor SMC defines (both volume tags and a 255-byte device identifier)
// is 343 bytes; a device that announces more is not believed.
#define RES_ROOM_PER_ELEMENT 1024

// Element status data: report header.
#define ESD_HEADER_LENGTH 8
#define ESD_FIRST_ADDRESS 0      // 16 bits
#define ESD_NUMBER_AVAILABLE 2   // 16 bits
#define ESD_REPORT_BYTE_COUNT 5  // 24 bits, not counting this header

// Element status page header.
#define ESP_HEADER_LENGTH 8
#define ESP_TYPE 0
#define ESP_FLAGS 1  // bit 7 PVOLTAG, bit 6 AVOLTAG
#define ESP_DESCRIPTOR_LENGTH 2  // 16 bits
#define ESP_BYTE_COUNT 5         // 24 bits of descriptor data
#define ESP_PVOLTAG 0x80
#define ESP_AVOLTAG 0x40

// Element descriptor.
#define ED_ADDRESS 0  // 16 bits
#define ED_FLAGS 2    // bit 0 FULL, 1 IMPEXP, 2 EXCEPT, 3 ACCESS, 4 EXENAB, 5 INENAB
#define ED_ASC 4
#define ED_ASCQ 5
#define ED_BUS_FLAGS 6  // bit 7 NOT BUS, 5 ID VALID, 4 LU VALID, 0-2 LUN
#define ED_BUS_ADDRESS 7
#define ED_SOURCE_FLAGS 9  // bit 7 SVALID, bit 6 INVERT
#define ED_SOURCE 10       // 16 bits
#define ED_PRIMARY_TAG 12  // 36 bytes; the label proper is the first 32
#define ED_PRIMARY_TAG_LENGTH 36
#define ED_BLANK_TAG_TEST_LENGTH 14  // a label whose first 14 bytes are zero is blank
#define ED_IDENTIFIER_LENGTH 51      // with a primary tag and no alternate one
#define ED_IDENTIFIER_VENDOR 52      // 8 bytes
#define ED_IDENTIFIER_PRODUCT 60     // 16 bytes
#define ED_IDENTIFIER_SERIAL 76      // 10 or 12 bytes
#define ED_LAST_BYTE_READ 87          // the end of a 12-byte serial number

#define ED_FULL 0x01
#define ED_IMPEXP 0x02
#define ED_EXCEPT 0x04
#define ED_ACCESS 0x08
#define ED_NOT_BUS 0x80
#define ED_ID_VALID 0x20
#define ED_LU_VALID 0x10
#define ED_LUN_MASK 0x07
#define ED_SVALID 0x80
#define ED_INVERT 0x40

// ---------------------------------------------------------------------------
// INITIALIZE ELEMENT STATUS (SMC 0x07, 6 bytes) and WITH RANGE (0x37, 10)
// ---------------------------------------------------------------------------
#define IES_CDB_CONTROL 5
#define IESR_CDB_FLAGS 1  // bit 0 RANGE, bit 1 FAST
#define IESR_CDB_START 2  // 16 bits
#define IESR_CDB_COUNT 6  // 16 bits
#define IESR_CDB_CONTROL 9
#define IESR_RANGE 0x01
// Control byte bit 7 is vendor-specific in SPC; these libraries read a set
// bit as "do not scan the bar-code labels".
#define CONTROL_NO_BARCODE_SCAN 0x80

// ---------------------------------------------------------------------------
// MOVE MEDIUM (0xA5, 12), EXCHANGE MEDIUM (0xA6, 12), POSITION TO ELEMENT (0x2B, 10)
// ---------------------------------------------------------------------------
#define MOVE_CDB_TRANSPORT 2    // 16 bits
#define MOVE_CDB_SOURCE 4       // 16 bits
#define MOVE_CDB_DESTINATION 6  // 16 bits
#define MOVE_CDB_INVERT 10      // bit 0
#define EXCHANGE_CDB_TRANSPORT 2
#define EXCHANGE_CDB_SOURCE 4
#define EXCHANGE_CDB_DESTINATION1 6
#define EXCHANGE_CDB_DESTINATION2 8
#define EXCHANGE_CDB_INVERT 10  // bit 0 INV1, bit 1 INV2
#define EXCHANGE_INV1 0x01
#define EXCHANGE_INV2 0x02
#define POSITION_CDB_TRANSPORT 2
#define POSITION_CDB_DESTINATION 4
#define POSITION_CDB_INVERT 8

// ---------------------------------------------------------------------------
// PREVENT ALLOW MEDIUM REMOVAL (0x1E) and OPEN/CLOSE IMPORT/EXPORT ELEMENT (0x1B)
// ---------------------------------------------------------------------------
#define REMOVAL_CDB_PREVENT 4  // bits 0-1
#define REMOVAL_ALLOW 0x00
#define REMOVAL_PREVENT 0x01
#define OPEN_CLOSE_CDB_ELEMENT 2  // 16 bits
#define OPEN_CLOSE_CDB_ACTION 4
#define OPEN_CLOSE_ACTION_OPEN 0x00
#define OPEN_CLOSE_ACTION_CLOSE 0x01

// ---------------------------------------------------------------------------
// SEND DIAGNOSTIC (0x1D): 6-byte CDB
// ---------------------------------------------------------------------------
#define SEND_DIAGNOSTIC_CDB_FLAGS 1
#define SEND_DIAGNOSTIC_SELFTEST 0x04

// ---------------------------------------------------------------------------
// Fixed-format sense data (SPC 4.5.3). The host's sense buffer is at least
// 18 bytes and cleared before each command, so these bytes can always be read.
// ---------------------------------------------------------------------------
#define SENSE_KEY_BYTE 2  // bits 0-3
#define SENSE_KEY_MASK 0x0F
#define SENSE_ASC 12
#define SENSE_ASCQ 13

#define SCSI_SENSE_NO_SENSE 0x0
#define SCSI_SENSE_RECOVERED_ERROR 0x1
#define SCSI_SENSE_NOT_READY 0x2
#define SCSI_SENSE_MEDIUM_ERROR 0x3
#define SCSI_SENSE_HARDWARE_ERROR 0x4
#define SCSI_SENSE_ILLEGAL_REQUEST 0x5
#define SCSI_SENSE_UNIT_ATTENTION 0x6
#define SCSI_SENSE_DATA_PROTECT 0x7
#define SCSI_SENSE_ABORTED_COMMAND 0xB

// ASC/ASCQ pairs (SPC Annex D, and the vendor-specific qualifiers of these
// libraries).
constexpr UCHAR AscNotReady = 0x04;
constexpr UCHAR AscqNotReadyVendorDoorOpen = 0x83;
constexpr UCHAR AscqNotReadyVendorNotConnected = 0x8E;
constexpr UCHAR AscqNotReadyOffline = 0x12;
constexpr UCHAR AscMediumMagazine = 0x3B;
constexpr UCHAR AscqMediumMagazineRemoved = 0x12;
constexpr UCHAR AscMediumLoadEject = 0x53;
constexpr UCHAR AscqLoadEjectFailed = 0x00;
constexpr UCHAR AscqUnloadTapeFailure = 0x01;
constexpr UCHAR AscqRemovalPreventedByDrive = 0x03;
constexpr UCHAR AscNotReadyToReady = 0x28;
constexpr UCHAR AscqMediumMayHaveChanged = 0x00;
constexpr UCHAR AscqImportExportAccessed = 0x01;
constexpr UCHAR AscParametersChanged = 0x2A;
constexpr UCHAR AscqModeParametersChanged = 0x01;

// ---------------------------------------------------------------------------
// Timeouts, seconds
// ---------------------------------------------------------------------------
#define TIMEOUT_INQUIRY_AT_START 10
#define TIMEOUT_SHORT_COMMAND 20  // TEST UNIT READY, MODE SENSE, serial number INQUIRY
#define TIMEOUT_ELEMENT_STATUS 200  // READ ELEMENT STATUS, POSITION TO ELEMENT
#define TIMEOUT_MEDIUM_REMOVAL 10
#define TIMEOUT_SELF_TEST 600
