// The changer class driver's platform, as far as a medium-changer miniport
// sees it: scalar types, request and answer records, constants, request
// codes, the objects the miniport reaches, and the class services.
//
// Layouts are those of the 64-bit platform (LLP64): ULONG is 32 bits on
// every build, pointers and ULONG_PTR are 64 bits. Every size and offset the
// platform publishes is checked below, so a layout mistake cannot build, on
// Linux as under the Windows cross compiler.
//
// Header-only and freestanding: no C++ library, no allocation. The class
// services at the bottom are declared here and defined by the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Scalar types
// ---------------------------------------------------------------------------
typedef uint8_t UCHAR, *PUCHAR;
// A byte, not C++ bool, so a flag in a request can hold any value from 0 to 255. Test it for
// nonzero, or for the bit you mean, and do not compare it with TRUE, which matches 1 alone.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef uint16_t USHORT, *PUSHORT;
// Built on uint32_t and not on unsigned long, which is 64 bits under the usual 64-bit Linux data
// model and would move every field that follows a ULONG in the records below.
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG;
typedef int32_t NTSTATUS;
typedef uint64_t ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef void VOID, *PVOID;

// The platform's calling convention for every routine that crosses between
// the class driver and the miniport: the Microsoft x64 convention. Windows
// compilers use it already; on x86-64 Linux it is named, so that the host
// calls a miniport linked into it and one loaded from its Windows image
// through the same routine types. Other architectures have one convention.
#if defined(_WIN32) || !defined(__x86_64__)
#define NTAPI
#else
// Argument registers differ between the two x86-64 conventions, so a routine called through a
// pointer type without this attribute would read its arguments from the wrong registers. It
// belongs in the routine and in the pointer type alike.
#define NTAPI __attribute__((ms_abi))
#endif

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

static_assert(sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1, "8-bit scalars");
static_assert(sizeof(USHORT) == 2, "USHORT is 16 bits");
static_assert(sizeof(ULONG) == 4 && sizeof(NTSTATUS) == 4, "ULONG is 32 bits under LLP64");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(PVOID) == 8, "64-bit platform");

// Only the sign bit decides. STATUS_DEVICE_BUSY, 0x80000011, is negative as a 32-bit signed number
// and counts as failure just as the 0xC0000000 codes do; zero and positive values pass.
constexpr bool NT_SUCCESS(NTSTATUS Status) { return Status >= 0; }

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------
#define NTSTATUS_VALUE(v) ((NTSTATUS)(ULONG)(v))
// The cast through ULONG to the signed NTSTATUS is what makes the high codes negative: 0xC000000D
// becomes -1073741811. Without it the constant would be a positive unsigned number, and comparing
// or testing it could go wrong.
#define STATUS_SUCCESS NTSTATUS_VALUE(0x00000000)
// The codes that start with 0x8 carry warning severity in their top two bits, and those that start
// with 0xC carry error severity. Callers that use NT_SUCCESS see no difference between the two
// groups.
#define STATUS_DEVICE_OFF_LINE NTSTATUS_VALUE(0x80000010)
#define STATUS_DEVICE_BUSY NTSTATUS_VALUE(0x80000011)
#define STATUS_VERIFY_REQUIRED NTSTATUS_VALUE(0x80000016)
#define STATUS_MEDIA_CHANGED NTSTATUS_VALUE(0x8000001C)
#define STATUS_DEVICE_REQUIRES_CLEANING NTSTATUS_VALUE(0x80000288)
#define STATUS_DEVICE_DOOR_OPEN NTSTATUS_VALUE(0x80000289)
// The access and motion routines answer this before they read the system buffer, when the input is
// shorter than the whole record, tail padding included.
#define STATUS_INFO_LENGTH_MISMATCH NTSTATUS_VALUE(0xC0000004)
#define STATUS_INVALID_PARAMETER NTSTATUS_VALUE(0xC000000D)
#define STATUS_INVALID_DEVICE_REQUEST NTSTATUS_VALUE(0xC0000010)
#define STATUS_NONEXISTENT_SECTOR NTSTATUS_VALUE(0xC0000015)
#define STATUS_BUFFER_TOO_SMALL NTSTATUS_VALUE(0xC0000023)
#define STATUS_DATA_OVERRUN NTSTATUS_VALUE(0xC000003C)
#define STATUS_INSUFFICIENT_RESOURCES NTSTATUS_VALUE(0xC000009A)
#define STATUS_DEVICE_DATA_ERROR NTSTATUS_VALUE(0xC000009C)
#define STATUS_DEVICE_NOT_CONNECTED NTSTATUS_VALUE(0xC000009D)
#define STATUS_MEDIA_WRITE_PROTECTED NTSTATUS_VALUE(0xC00000A2)
#define STATUS_DEVICE_NOT_READY NTSTATUS_VALUE(0xC00000A3)
#define STATUS_IO_TIMEOUT NTSTATUS_VALUE(0xC00000B5)
#define STATUS_UNABLE_TO_UNLOAD_MEDIA NTSTATUS_VALUE(0xC0000176)
#define STATUS_IO_DEVICE_ERROR NTSTATUS_VALUE(0xC0000185)
#define STATUS_SOURCE_ELEMENT_EMPTY NTSTATUS_VALUE(0xC0000283)
#define STATUS_DESTINATION_ELEMENT_FULL NTSTATUS_VALUE(0xC0000284)
// The motion routines check addresses before they look at a flip, so a move request with both a
// bad address and a flip gets this code and not STATUS_INVALID_PARAMETER. No request block has
// been allocated at that point.
#define STATUS_ILLEGAL_ELEMENT_ADDRESS NTSTATUS_VALUE(0xC0000285)
#define STATUS_MAGAZINE_NOT_PRESENT NTSTATUS_VALUE(0xC0000286)
#define STATUS_REINITIALIZATION_NEEDED NTSTATUS_VALUE(0xC0000287)

// ---------------------------------------------------------------------------
// Element types and the element records of requests
// ---------------------------------------------------------------------------
// Values 1 to 4 equal the SMC element type codes and are sent as such.
typedef enum _ELEMENT_TYPE : ULONG {
    AllElements = 0,
    ChangerTransport = 1,
    ChangerSlot = 2,
    ChangerIEPort = 3,
    ChangerDrive = 4,
    ChangerDoor = 5,
    // The highest index into the element address map, whose arrays have CHANGER_ELEMENT_TYPES (7)
    // entries. An eighth type would need that count raised, which grows the map from 30 to 34
    // bytes and moves InquiryData from offset 44 to 48, so the layout assertion in miniport.h
    // would stop the build.
    ChangerKeypad = 6,
} ELEMENT_TYPE, *PELEMENT_TYPE;
// With a fixed underlying type the enum can hold any 32-bit value, and a request can carry one
// that has no enumerator. That is why a type has to pass IsElementTypeInRange before it indexes an
// array.
static_assert(sizeof(ELEMENT_TYPE) == 4, "ELEMENT_TYPE is a 32-bit enum");

// The type and address belong together, since the address counts within its type. The motion
// routines pass both through IsElementAddressValid and then DeviceElementAddress, which gives the
// 16-bit number that goes into the command block.
typedef struct _CHANGER_ELEMENT {
    ELEMENT_TYPE ElementType;
    ULONG ElementAddress;
} CHANGER_ELEMENT, *PCHANGER_ELEMENT;

typedef struct _CHANGER_ELEMENT_LIST {
    CHANGER_ELEMENT Element;
    ULONG NumberOfElements;
} CHANGER_ELEMENT_LIST, *PCHANGER_ELEMENT_LIST;

// The list takes 12 bytes and the flag one; three bytes of tail padding bring the record to 16, a
// multiple of the ULONG alignment.
typedef struct _CHANGER_READ_ELEMENT_STATUS {
    CHANGER_ELEMENT_LIST ElementList;
    BOOLEAN VolumeTagInfo;
} CHANGER_READ_ELEMENT_STATUS, *PCHANGER_READ_ELEMENT_STATUS;

typedef struct _CHANGER_INITIALIZE_ELEMENT_STATUS {
    CHANGER_ELEMENT_LIST ElementList;
    BOOLEAN BarCodeScan;
} CHANGER_INITIALIZE_ELEMENT_STATUS, *PCHANGER_INITIALIZE_ELEMENT_STATUS;

// Meaningful data ends at byte 17, but the length check asks for sizeof, 20 bytes, so a caller
// that leaves out the tail padding is refused.
typedef struct _CHANGER_SET_POSITION {
    // ChangerSetPosition ignores the ElementType given here and always checks and addresses the
    // element as ChangerTransport. The exchange and move records are treated the same way.
    CHANGER_ELEMENT Transport;
    CHANGER_ELEMENT Destination;
    // Any nonzero value is refused with STATUS_INVALID_PARAMETER, after the addresses have passed;
    // nothing is sent to the device.
    BOOLEAN Flip;
} CHANGER_SET_POSITION, *PCHANGER_SET_POSITION;

typedef struct _CHANGER_EXCHANGE_MEDIUM {
    CHANGER_ELEMENT Transport;
    CHANGER_ELEMENT Source;
    CHANGER_ELEMENT Destination1;
    CHANGER_ELEMENT Destination2;
    // Only bit 0 of each flip counts in an exchange, unlike the move and position flips, where any
    // nonzero value does. Flip1 = 1 and Flip2 = 1 give the invert byte 0x03, while Flip1 = 2 gives
    // no inversion at all.
    BOOLEAN Flip1;
    BOOLEAN Flip2;
} CHANGER_EXCHANGE_MEDIUM, *PCHANGER_EXCHANGE_MEDIUM;

// The elements are checked in the order transport, source, destination, and all three must pass
// before any address is translated.
typedef struct _CHANGER_MOVE_MEDIUM {
    CHANGER_ELEMENT Transport;
    CHANGER_ELEMENT Source;
    CHANGER_ELEMENT Destination;
    BOOLEAN Flip;
} CHANGER_MOVE_MEDIUM, *PCHANGER_MOVE_MEDIUM;

// Control values of CHANGER_SET_ACCESS.
#define LOCK_ELEMENT 0
// The wire values run the other way round: LOCK_ELEMENT (0) is sent as REMOVAL_PREVENT (1) and
// UNLOCK_ELEMENT (1) as REMOVAL_ALLOW (0). Copying Control straight into the command block would
// lock on an unlock request.
#define UNLOCK_ELEMENT 1
// Extend and retract map to the open (0) and close (1) actions, and only for library classes 3 and
// 6. Other classes get STATUS_INVALID_PARAMETER.
#define EXTEND_IEPORT 2
#define RETRACT_IEPORT 3

// The element must be valid for its type and must also be a ChangerIEPort. Its address is checked
// but does not pick the port: lock and unlock name no element, and extend and retract use the
// first import/export address from the map.
typedef struct _CHANGER_SET_ACCESS {
    CHANGER_ELEMENT Element;
    ULONG Control;
} CHANGER_SET_ACCESS, *PCHANGER_SET_ACCESS;

static_assert(sizeof(CHANGER_ELEMENT) == 8, "CHANGER_ELEMENT");
static_assert(offsetof(CHANGER_ELEMENT, ElementAddress) == 4, "CHANGER_ELEMENT.ElementAddress");
static_assert(sizeof(CHANGER_ELEMENT_LIST) == 12, "CHANGER_ELEMENT_LIST");
static_assert(offsetof(CHANGER_ELEMENT_LIST, NumberOfElements) == 8, "NumberOfElements");
static_assert(sizeof(CHANGER_READ_ELEMENT_STATUS) == 16, "CHANGER_READ_ELEMENT_STATUS");
static_assert(offsetof(CHANGER_READ_ELEMENT_STATUS, VolumeTagInfo) == 12, "VolumeTagInfo");
static_assert(sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS) == 16, "CHANGER_INITIALIZE_ELEMENT_STATUS");
static_assert(offsetof(CHANGER_INITIALIZE_ELEMENT_STATUS, BarCodeScan) == 12, "BarCodeScan");
static_assert(sizeof(CHANGER_SET_POSITION) == 20, "CHANGER_SET_POSITION");
static_assert(offsetof(CHANGER_SET_POSITION, Destination) == 8, "SetPosition.Destination");
static_assert(offsetof(CHANGER_SET_POSITION, Flip) == 16, "SetPosition.Flip");
// Four elements take 32 bytes and the two flags follow at 32 and 33; two bytes of padding round 34
// up to 36.
static_assert(sizeof(CHANGER_EXCHANGE_MEDIUM) == 36, "CHANGER_EXCHANGE_MEDIUM");
static_assert(offsetof(CHANGER_EXCHANGE_MEDIUM, Source) == 8, "Exchange.Source");
static_assert(offsetof(CHANGER_EXCHANGE_MEDIUM, Destination1) == 16, "Exchange.Destination1");
static_assert(offsetof(CHANGER_EXCHANGE_MEDIUM, Destination2) == 24, "Exchange.Destination2");
static_assert(offsetof(CHANGER_EXCHANGE_MEDIUM, Flip1) == 32, "Exchange.Flip1");
static_assert(offsetof(CHANGER_EXCHANGE_MEDIUM, Flip2) == 33, "Exchange.Flip2");
static_assert(sizeof(CHANGER_MOVE_MEDIUM) == 28, "CHANGER_MOVE_MEDIUM");
static_assert(offsetof(CHANGER_MOVE_MEDIUM, Source) == 8, "Move.Source");
static_assert(offsetof(CHANGER_MOVE_MEDIUM, Destination) == 16, "Move.Destination");
static_assert(offsetof(CHANGER_MOVE_MEDIUM, Flip) == 24, "Move.Flip");
static_assert(sizeof(CHANGER_SET_ACCESS) == 12, "CHANGER_SET_ACCESS");
static_assert(offsetof(CHANGER_SET_ACCESS, Control) == 8, "SetAccess.Control");

// ---------------------------------------------------------------------------
// Answer records
// ---------------------------------------------------------------------------
#define VENDOR_ID_LENGTH 8
#define PRODUCT_ID_LENGTH 16
#define REVISION_LENGTH 4
// Wider than the 10 or 12 serial bytes an element descriptor carries, so code that fills such a
// field must take its copy length from the source and not from this constant.
#define SERIAL_NUMBER_LENGTH 32
// Matches ED_PRIMARY_TAG_LENGTH in scsi_changer.h: the 32-byte label and the four bytes after it.
// Change one and the other no longer fits.
#define MAX_VOLUME_ID_SIZE 36

#pragma pack(push, 1)
// Every member is a byte array or a byte, so the total is 8 + 16 + 4 + 32 + 1 = 61 with no
// padding. The packing would begin to matter if a wider member were added. The text fields have
// fixed widths: an 8-character vendor name fills VendorId and leaves no room for a terminator.
typedef struct _CHANGER_PRODUCT_DATA {
    UCHAR VendorId[VENDOR_ID_LENGTH];
    UCHAR ProductId[PRODUCT_ID_LENGTH];
    UCHAR Revision[REVISION_LENGTH];
    UCHAR SerialNumber[SERIAL_NUMBER_LENGTH];
    UCHAR DeviceType;
} CHANGER_PRODUCT_DATA, *PCHANGER_PRODUCT_DATA;
#pragma pack(pop)
static_assert(sizeof(CHANGER_PRODUCT_DATA) == 61, "CHANGER_PRODUCT_DATA");
static_assert(offsetof(CHANGER_PRODUCT_DATA, ProductId) == 8, "ProductId");
static_assert(offsetof(CHANGER_PRODUCT_DATA, Revision) == 24, "Revision");
static_assert(offsetof(CHANGER_PRODUCT_DATA, SerialNumber) == 28, "SerialNumber");
static_assert(offsetof(CHANGER_PRODUCT_DATA, DeviceType) == 60, "DeviceType");

// The members fall on their natural alignment without hidden padding: 4 bytes of size, twelve
// USHORTs to 28, three ULONGs to 40, ten bytes to 50, then the reserved fields to 60. A new member
// in the middle would shift the ones after it.
typedef struct _GET_CHANGER_PARAMETERS {
    ULONG Size;
    USHORT NumberTransportElements;
    USHORT NumberStorageElements;
    USHORT NumberCleanerSlots;
    USHORT NumberIEElements;
    USHORT NumberDataTransferElements;
    USHORT NumberOfDoors;
    USHORT FirstSlotNumber;
    USHORT FirstDriveNumber;
    USHORT FirstTransportNumber;
    USHORT FirstIEPortNumber;
    USHORT FirstCleanerSlotAddress;
    USHORT MagazineSize;
    ULONG DriveCleanTimeout;
    // The two feature words have separate sets of bits. A Features1 constant has bit 31 set and
    // must not be merged into this word.
    ULONG Features0;
    ULONG Features1;
    // The four move bytes, and the four exchange bytes after them, stand in the same source order
    // as the DCP_FROM_ offsets: transport, storage, import/export, drive. Each byte is a set of
    // CHANGER_TO_ bits, so 0x0A in MoveFromSlot means from a slot to a slot or a drive.
    UCHAR MoveFromTransport;
    UCHAR MoveFromSlot;
    UCHAR MoveFromIePort;
    UCHAR MoveFromDrive;
    UCHAR ExchangeFromTransport;
    UCHAR ExchangeFromSlot;
    UCHAR ExchangeFromIePort;
    UCHAR ExchangeFromDrive;
    // Takes LOCK_UNLOCK_ bits, whereas PositionCapabilities next to it takes CHANGER_TO_ bits. The
    // same number means different things in each: 0x02 is the door here and a slot there.
    UCHAR LockUnlockCapabilities;
    UCHAR PositionCapabilities;
    // Spells out the two bytes that bring Reserved2 to offset 52, a multiple of 4, where the
    // compiler would otherwise insert unnamed padding.
    UCHAR Reserved1[2];
    ULONG Reserved2[2];
} GET_CHANGER_PARAMETERS, *PGET_CHANGER_PARAMETERS;
static_assert(sizeof(GET_CHANGER_PARAMETERS) == 60, "GET_CHANGER_PARAMETERS");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberTransportElements) == 4, "NumberTransportElements");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberStorageElements) == 6, "NumberStorageElements");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberCleanerSlots) == 8, "NumberCleanerSlots");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberIEElements) == 10, "NumberIEElements");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberDataTransferElements) == 12, "NumberDataTransferElements");
static_assert(offsetof(GET_CHANGER_PARAMETERS, NumberOfDoors) == 14, "NumberOfDoors");
static_assert(offsetof(GET_CHANGER_PARAMETERS, FirstSlotNumber) == 16, "FirstSlotNumber");
static_assert(offsetof(GET_CHANGER_PARAMETERS, FirstDriveNumber) == 18, "FirstDriveNumber");
static_assert(offsetof(GET_CHANGER_PARAMETERS, FirstTransportNumber) == 20, "FirstTransportNumber");
static_assert(offsetof(GET_CHANGER_PARAMETERS, FirstIEPortNumber) == 22, "FirstIEPortNumber");
static_assert(offsetof(GET_CHANGER_PARAMETERS, FirstCleanerSlotAddress) == 24, "FirstCleanerSlotAddress");
static_assert(offsetof(GET_CHANGER_PARAMETERS, MagazineSize) == 26, "MagazineSize");
static_assert(offsetof(GET_CHANGER_PARAMETERS, DriveCleanTimeout) == 28, "DriveCleanTimeout");
static_assert(offsetof(GET_CHANGER_PARAMETERS, Features0) == 32, "Features0");
static_assert(offsetof(GET_CHANGER_PARAMETERS, Features1) == 36, "Features1");
static_assert(offsetof(GET_CHANGER_PARAMETERS, MoveFromTransport) == 40, "MoveFromTransport");
// Checking the first and last of the four bytes is enough to fix the group: with 40 and 43 pinned,
// the two byte members declared between them can only sit at 41 and 42.
static_assert(offsetof(GET_CHANGER_PARAMETERS, MoveFromDrive) == 43, "MoveFromDrive");
static_assert(offsetof(GET_CHANGER_PARAMETERS, ExchangeFromTransport) == 44, "ExchangeFromTransport");
static_assert(offsetof(GET_CHANGER_PARAMETERS, ExchangeFromDrive) == 47, "ExchangeFromDrive");
static_assert(offsetof(GET_CHANGER_PARAMETERS, LockUnlockCapabilities) == 48, "LockUnlockCapabilities");
static_assert(offsetof(GET_CHANGER_PARAMETERS, PositionCapabilities) == 49, "PositionCapabilities");
static_assert(offsetof(GET_CHANGER_PARAMETERS, Reserved1) == 50, "Reserved1");
static_assert(offsetof(GET_CHANGER_PARAMETERS, Reserved2) == 52, "Reserved2");

typedef struct _CHANGER_ELEMENT_STATUS {
    CHANGER_ELEMENT Element;
    // A whole CHANGER_ELEMENT despite its name: the source's type as well as its address, 8 bytes
    // in all.
    CHANGER_ELEMENT SrcElementAddress;
    ULONG Flags;
    ULONG ExceptionCode;
    UCHAR TargetId;
    UCHAR Lun;
    USHORT Reserved;
    // A tag of the full 36 bytes leaves no terminator, so read both volume identifiers by length
    // and not as C strings.
    UCHAR PrimaryVolumeID[MAX_VOLUME_ID_SIZE];
    UCHAR AlternateVolumeID[MAX_VOLUME_ID_SIZE];
} CHANGER_ELEMENT_STATUS, *PCHANGER_ELEMENT_STATUS;

// The first 100 bytes match CHANGER_ELEMENT_STATUS field for field, and the identification adds 8
// + 16 + 32 = 56 more. The entries of an array are therefore spaced differently: the third starts
// at byte 200 in the short form and at 312 in this one. Code that steps through output must know
// which form the caller asked for.
typedef struct _CHANGER_ELEMENT_STATUS_EX {
    CHANGER_ELEMENT Element;
    CHANGER_ELEMENT SrcElementAddress;
    ULONG Flags;
    ULONG ExceptionCode;
    UCHAR TargetId;
    UCHAR Lun;
    USHORT Reserved;
    UCHAR PrimaryVolumeID[MAX_VOLUME_ID_SIZE];
    UCHAR AlternateVolumeID[MAX_VOLUME_ID_SIZE];
    UCHAR VendorIdentification[VENDOR_ID_LENGTH];
    UCHAR ProductIdentification[PRODUCT_ID_LENGTH];
    UCHAR SerialNumber[SERIAL_NUMBER_LENGTH];
} CHANGER_ELEMENT_STATUS_EX, *PCHANGER_ELEMENT_STATUS_EX;

static_assert(sizeof(CHANGER_ELEMENT_STATUS) == 100, "CHANGER_ELEMENT_STATUS");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, SrcElementAddress) == 8, "SrcElementAddress");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, Flags) == 16, "Flags");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, ExceptionCode) == 20, "ExceptionCode");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, TargetId) == 24, "TargetId");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, Lun) == 25, "Lun");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, Reserved) == 26, "Reserved");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, PrimaryVolumeID) == 28, "PrimaryVolumeID");
static_assert(offsetof(CHANGER_ELEMENT_STATUS, AlternateVolumeID) == 64, "AlternateVolumeID");
static_assert(sizeof(CHANGER_ELEMENT_STATUS_EX) == 156, "CHANGER_ELEMENT_STATUS_EX");
static_assert(offsetof(CHANGER_ELEMENT_STATUS_EX, AlternateVolumeID) == 64, "EX.AlternateVolumeID");
static_assert(offsetof(CHANGER_ELEMENT_STATUS_EX, VendorIdentification) == 100, "VendorIdentification");
static_assert(offsetof(CHANGER_ELEMENT_STATUS_EX, ProductIdentification) == 108, "ProductIdentification");
static_assert(offsetof(CHANGER_ELEMENT_STATUS_EX, SerialNumber) == 124, "EX.SerialNumber");

// Flags of an element status entry.
#define ELEMENT_STATUS_FULL 0x00000001
// The flags from FULL to INENAB sit at the same bit positions, 0 to 5, as in the flags byte of the
// SMC element descriptor, so a device byte of 0x09 reads as full and accessible in both.
#define ELEMENT_STATUS_IMPEXP 0x00000002
#define ELEMENT_STATUS_EXCEPT 0x00000004
#define ELEMENT_STATUS_ACCESS 0x00000008
#define ELEMENT_STATUS_EXENAB 0x00000010
#define ELEMENT_STATUS_INENAB 0x00000020
#define ELEMENT_STATUS_PRODUCT_DATA 0x00000040
// The bus flags are the descriptor's bits moved up by 8: ED_LU_VALID 0x10 becomes 0x1000,
// ED_ID_VALID 0x20 becomes 0x2000 and ED_NOT_BUS 0x80 becomes 0x8000.
#define ELEMENT_STATUS_LUN_VALID 0x00001000
#define ELEMENT_STATUS_ID_VALID 0x00002000
#define ELEMENT_STATUS_NOT_BUS 0x00008000
// The source flags are the descriptor's bits moved up by 16: ED_INVERT 0x40 becomes 0x00400000 and
// ED_SVALID 0x80 becomes 0x00800000.
#define ELEMENT_STATUS_INVERT 0x00400000
#define ELEMENT_STATUS_SVALID 0x00800000
// The volume tag flags stand in the opposite order to the page header, where primary (0x80) is the
// higher bit and alternate (0x40) the lower. No single shift converts them; each has to be mapped
// on its own.
#define ELEMENT_STATUS_PVOLTAG 0x10000000
#define ELEMENT_STATUS_AVOLTAG 0x20000000

// Exception codes of an element status entry.
#define ERROR_LABEL_UNREADABLE 0x00000001
#define ERROR_LABEL_QUESTIONABLE 0x00000002
#define ERROR_SLOT_NOT_PRESENT 0x00000004
#define ERROR_DRIVE_NOT_INSTALLED 0x00000008
// Not a single bit: 0x11 includes the bit of ERROR_LABEL_UNREADABLE, and ERROR_UNHANDLED_ERROR
// includes them all. Compare the whole code, because masking with 0x01 would also match this
// value.
#define ERROR_INIT_STATUS_NEEDED 0x00000011
#define ERROR_UNHANDLED_ERROR 0xFFFFFFFF

// Features0 of GET_CHANGER_PARAMETERS.
#define CHANGER_BAR_CODE_SCANNER_INSTALLED 0x00000001
#define CHANGER_INIT_ELEM_STAT_WITH_RANGE 0x00000002
#define CHANGER_CLOSE_IEPORT 0x00000004
#define CHANGER_OPEN_IEPORT 0x00000008
#define CHANGER_STATUS_NON_VOLATILE 0x00000010
#define CHANGER_EXCHANGE_MEDIA 0x00000020
#define CHANGER_LOCK_UNLOCK 0x00000080
#define CHANGER_MEDIUM_FLIP 0x00000200
#define CHANGER_POSITION_TO_ELEMENT 0x00000400
#define CHANGER_REPORT_IEPORT_STATE 0x00000800
// The storage bits run in reverse order to the mode page, where transport is bit 0 and drive bit
// 3. A page byte of 0x0A, slot and drive, corresponds to 0x4000 | 0x1000 = 0x5000, so the bits
// need translating one at a time.
#define CHANGER_STORAGE_DRIVE 0x00001000
#define CHANGER_STORAGE_IEPORT 0x00002000
#define CHANGER_STORAGE_SLOT 0x00004000
#define CHANGER_STORAGE_TRANSPORT 0x00008000
#define CHANGER_DRIVE_CLEANING_REQUIRED 0x00010000
#define CHANGER_PREDISMOUNT_EJECT_REQUIRED 0x00020000

// Features1 of GET_CHANGER_PARAMETERS (bit 31 marks the second word).
#define CHANGER_CLEANER_OPS_NOT_SUPPORTED 0x80000040
// Because the Features1 constants share bit 31, a plain nonzero test gives false matches:
// 0x80000040 & 0x80000080 is 0x80000000. Compare the masked result with the whole constant
// instead.
#define CHANGER_IEPORT_USER_CONTROL_OPEN 0x80000080
#define CHANGER_IEPORT_USER_CONTROL_CLOSE 0x80000100

// Destinations in the move, exchange and position capabilities.
#define CHANGER_TO_TRANSPORT 0x01
// These bits have the same order as the low four bits of a capability byte in the mode page, the
// part DCP_CAPABILITY_MASK keeps, so the masked byte already has this meaning.
#define CHANGER_TO_SLOT 0x02
#define CHANGER_TO_IEPORT 0x04
#define CHANGER_TO_DRIVE 0x08

// LockUnlockCapabilities.
#define LOCK_UNLOCK_IEPORT 0x01
// The door and keypad bits have no counterpart in ChangerSetAccess of access.cpp, which refuses
// every element type but ChangerIEPort.
#define LOCK_UNLOCK_DOOR 0x02
#define LOCK_UNLOCK_KEYPAD 0x04

// The fixed ULONG type keeps the record below at 4 bytes; without it the size of the enum would be
// left to the compiler.
typedef enum _CHANGER_DEVICE_PROBLEM_TYPE : ULONG {
    DeviceProblemNone = 0,
    DeviceProblemHardware = 1,
} CHANGER_DEVICE_PROBLEM_TYPE;

typedef struct _WMI_CHANGER_PROBLEM_DEVICE_ERROR {
    CHANGER_DEVICE_PROBLEM_TYPE ChangerProblemType;
} WMI_CHANGER_PROBLEM_DEVICE_ERROR, *PWMI_CHANGER_PROBLEM_DEVICE_ERROR;
static_assert(sizeof(WMI_CHANGER_PROBLEM_DEVICE_ERROR) == 4, "WMI_CHANGER_PROBLEM_DEVICE_ERROR");

// ---------------------------------------------------------------------------
// Request codes (IoControlCode)
// ---------------------------------------------------------------------------
#define IOCTL_CHANGER_GET_PARAMETERS 0x00304000u
// The codes follow the platform's control code layout: device type from bit 16, required access in
// bits 14-15, function in bits 2-13 and transfer method in bits 0-1. Here that is device type
// 0x30, read access, function 1, method 0. Method 0 is buffered, so input and output share the one
// system buffer.
#define IOCTL_CHANGER_GET_STATUS 0x00304004u
#define IOCTL_CHANGER_GET_PRODUCT_DATA 0x00304008u
#define IOCTL_CHANGER_SET_ACCESS 0x00304010u
// The 0xC000 part asks for both read and write access, where the 0x4000 of its neighbours asks for
// read alone; IOCTL_CHANGER_QUERY_VOLUME_TAGS does the same.
#define IOCTL_CHANGER_GET_ELEMENT_STATUS 0x0030C014u
#define IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS 0x00304018u
#define IOCTL_CHANGER_SET_POSITION 0x0030401Cu
#define IOCTL_CHANGER_EXCHANGE_MEDIUM 0x00304020u
#define IOCTL_CHANGER_MOVE_MEDIUM 0x00304024u
#define IOCTL_CHANGER_REINITIALIZE_TRANSPORT 0x00304028u
#define IOCTL_CHANGER_QUERY_VOLUME_TAGS 0x0030C02Cu

// ---------------------------------------------------------------------------
// SCSI request block
// ---------------------------------------------------------------------------
#define SRB_FUNCTION_EXECUTE_SCSI 0x00

#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_DATA_OVERRUN 0x12
// A flag that can accompany any status, as can the one below, so compare only after SRB_STATUS has
// removed both: 0xC4 & 0x3F gives 0x04, SRB_STATUS_ERROR, whereas the raw byte equals none of the
// codes.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// The SRB status proper is the low six bits; the top two are the flags above.
#define SRB_STATUS(Status) ((UCHAR)((Status) & 0x3F))

// A sender gets a cleared block from ChangerAllocateRequestBlock, fills in the command, its length
// and the timeout, sends it and frees it. Fields it does not set stay zero, and the data buffer is
// handed to the send routine as a separate argument.
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    // SRB_FUNCTION_EXECUTE_SCSI is zero, so a cleared block already asks for a SCSI command.
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    // In seconds. The motion table's 0 is only a marker: SendMotionCommand replaces it with the
    // device's default before the block goes out.
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG InternalStatus;
    ULONG Reserved;
    // Sixteen bytes hold the 6, 10 and 12-byte commands used here. CdbLength says how many count,
    // and a copy longer than this array would run past the end of the block, since this is its
    // last member.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SCSI_REQUEST_BLOCK");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2, "Srb.Function");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3, "Srb.SrbStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, ScsiStatus) == 4, "Srb.ScsiStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, PathId) == 5, "Srb.PathId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TargetId) == 6, "Srb.TargetId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Lun) == 7, "Srb.Lun");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueTag) == 8, "Srb.QueueTag");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueAction) == 9, "Srb.QueueAction");
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10, "Srb.CdbLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBufferLength) == 11, "Srb.SenseInfoBufferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12, "Srb.SrbFlags");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16, "Srb.DataTransferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20, "Srb.TimeOutValue");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24, "Srb.DataBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32, "Srb.SenseInfoBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, NextSrb) == 40, "Srb.NextSrb");
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48, "Srb.OriginalRequest");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56, "Srb.SrbExtension");
static_assert(offsetof(SCSI_REQUEST_BLOCK, InternalStatus) == 64, "Srb.InternalStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Reserved) == 68, "Srb.Reserved");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72, "Srb.Cdb");

// ---------------------------------------------------------------------------
// Objects the miniport reaches. Only the fields it uses are published; the
// host keeps whatever else it needs behind them.
// ---------------------------------------------------------------------------
typedef struct _UNICODE_STRING {
    // Counts bytes, not characters, and leaves out any terminator: a five-character string has
    // Length 10. The buffer need not end in a zero.
    USHORT Length;
    USHORT MaximumLength;
    // The text is UTF-16. wchar_t would not do, because it is 32 bits wide on Linux.
    uint16_t* Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _DRIVER_OBJECT {
    PVOID DriverExtension;
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    // Untyped here, but ChangerMiniportData and ChangerDefaultTimeout cast it to
    // FUNCTIONAL_DEVICE_EXTENSION without a test, so it must point to one before a miniport
    // routine runs.
    PVOID DeviceExtension;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _COMMON_DEVICE_EXTENSION {
    // Read by the miniport as a CHANGER_MINIPORT_DATA. The room behind it has to be at least the
    // size that ChangerAdditionalExtensionSize reports.
    PVOID DriverData;  // the miniport's per-device record
} COMMON_DEVICE_EXTENSION, *PCOMMON_DEVICE_EXTENSION;

typedef struct _FUNCTIONAL_DEVICE_EXTENSION {
    COMMON_DEVICE_EXTENSION CommonExtension;
    ULONG TimeOutValue;  // the device's default command timeout, seconds
    PVOID HostContext;   // the host's own; the miniport never touches it
} FUNCTIONAL_DEVICE_EXTENSION, *PFUNCTIONAL_DEVICE_EXTENSION;

typedef struct _IO_STATUS_BLOCK {
    NTSTATUS Status;
    // The access and motion routines set this to the size of the request record when the command
    // succeeds. On failure they leave it as it was, and they hand their status back as the return
    // value without writing Status.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _IO_STACK_LOCATION {
    struct {
        struct {
            ULONG OutputBufferLength;
            // The only evidence of how much of SystemBuffer the caller filled, so it is compared
            // with the record size before any field is read.
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    struct {
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    PIO_STACK_LOCATION CurrentStackLocation;
} IRP, *PIRP;

// The same bytes under the Linux build's data model and the platform's: a
// miniport loaded from its Windows image reads the records the host lays out.
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, MaximumLength) == 2 &&
                  offsetof(UNICODE_STRING, Buffer) == 8,
              "UNICODE_STRING");
static_assert(sizeof(DRIVER_OBJECT) == 8 && offsetof(DRIVER_OBJECT, DriverExtension) == 0, "DRIVER_OBJECT");
static_assert(sizeof(DEVICE_OBJECT) == 8 && offsetof(DEVICE_OBJECT, DeviceExtension) == 0, "DEVICE_OBJECT");
static_assert(sizeof(COMMON_DEVICE_EXTENSION) == 8, "COMMON_DEVICE_EXTENSION");
static_assert(sizeof(FUNCTIONAL_DEVICE_EXTENSION) == 24 &&
                  offsetof(FUNCTIONAL_DEVICE_EXTENSION, CommonExtension.DriverData) == 0 &&
                  offsetof(FUNCTIONAL_DEVICE_EXTENSION, TimeOutValue) == 8 &&
                  offsetof(FUNCTIONAL_DEVICE_EXTENSION, HostContext) == 16,
              "FUNCTIONAL_DEVICE_EXTENSION");
static_assert(sizeof(IO_STATUS_BLOCK) == 16 && offsetof(IO_STATUS_BLOCK, Information) == 8, "IO_STATUS_BLOCK");
static_assert(sizeof(IO_STACK_LOCATION) == 24 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 0 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 4 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 8 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 16,
              "IO_STACK_LOCATION");
static_assert(sizeof(IRP) == 32 && offsetof(IRP, AssociatedIrp.SystemBuffer) == 0 && offsetof(IRP, IoStatus) == 8 &&
                  offsetof(IRP, CurrentStackLocation) == 24,
              "IRP");

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->CurrentStackLocation; }

// ---------------------------------------------------------------------------
// Kernel memory routines (compiler builtins: no library behind them but
// memset/memcpy/memmove/memcmp).
// ---------------------------------------------------------------------------
inline void RtlZeroMemory(PVOID Destination, SIZE_T Length) { __builtin_memset(Destination, 0, Length); }
// The two ranges must not overlap; use RtlMoveMemory when they may, for instance to shift text
// within one buffer.
inline void RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    __builtin_memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    __builtin_memmove(Destination, Source, Length);
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
typedef enum _POOL_TYPE : ULONG {
    // Request blocks come from this pool, which stays resident. Memory from PagedPool may be
    // touched only where a page fault is allowed.
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolCacheAligned = 4,
} POOL_TYPE;

// ---------------------------------------------------------------------------
// Registration record: the entry table handed to the class driver
// ---------------------------------------------------------------------------
typedef ULONG(NTAPI* CHANGER_EXTENSION_SIZE_ROUTINE)(void);
typedef NTSTATUS(NTAPI* CHANGER_INITIALIZE_ROUTINE)(PDEVICE_OBJECT DeviceObject);
// Has no return value, so anything it decides can reach the caller only through Status and Retry.
typedef void(NTAPI* CHANGER_ERROR_ROUTINE)(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status,
                                           BOOLEAN* Retry);
typedef NTSTATUS(NTAPI* CHANGER_PERFORM_DIAGNOSTICS)(PDEVICE_OBJECT DeviceObject,
                                                     PWMI_CHANGER_PROBLEM_DEVICE_ERROR changerDeviceError);
// One type serves all eleven request slots, so the compiler cannot notice two routines exchanged
// in the table. The offset checks below fix where the slots are, not which routine is put in them.
typedef NTSTATUS(NTAPI* CHANGER_COMMAND_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

typedef struct _MCD_INIT_DATA {
    // Four bytes of padding follow, which puts the first pointer at 8 and slot n at 8 * n. Fifteen
    // pointers then end at 8 + 120 = 128.
    ULONG InitDataSize;
    CHANGER_EXTENSION_SIZE_ROUTINE ChangerAdditionalExtensionSize;
    CHANGER_INITIALIZE_ROUTINE ChangerInitialize;
    CHANGER_ERROR_ROUTINE ChangerError;
    CHANGER_PERFORM_DIAGNOSTICS ChangerPerformDiagnostics;
    CHANGER_COMMAND_ROUTINE ChangerGetParameters;
    CHANGER_COMMAND_ROUTINE ChangerGetStatus;
    CHANGER_COMMAND_ROUTINE ChangerGetProductData;
    CHANGER_COMMAND_ROUTINE ChangerSetAccess;
    CHANGER_COMMAND_ROUTINE ChangerGetElementStatus;
    CHANGER_COMMAND_ROUTINE ChangerInitializeElementStatus;
    CHANGER_COMMAND_ROUTINE ChangerSetPosition;
    CHANGER_COMMAND_ROUTINE ChangerExchangeMedium;
    CHANGER_COMMAND_ROUTINE ChangerMoveMedium;
    CHANGER_COMMAND_ROUTINE ChangerReinitializeUnit;
    CHANGER_COMMAND_ROUTINE ChangerQueryVolumeTags;
} MCD_INIT_DATA, *PMCD_INIT_DATA;

static_assert(sizeof(MCD_INIT_DATA) == 128, "MCD_INIT_DATA");
static_assert(offsetof(MCD_INIT_DATA, ChangerAdditionalExtensionSize) == 8, "slot 1");
static_assert(offsetof(MCD_INIT_DATA, ChangerInitialize) == 16, "slot 2");
static_assert(offsetof(MCD_INIT_DATA, ChangerError) == 24, "slot 3");
static_assert(offsetof(MCD_INIT_DATA, ChangerPerformDiagnostics) == 32, "slot 4");
static_assert(offsetof(MCD_INIT_DATA, ChangerGetParameters) == 40, "slot 5");
static_assert(offsetof(MCD_INIT_DATA, ChangerGetStatus) == 48, "slot 6");
static_assert(offsetof(MCD_INIT_DATA, ChangerGetProductData) == 56, "slot 7");
static_assert(offsetof(MCD_INIT_DATA, ChangerSetAccess) == 64, "slot 8");
static_assert(offsetof(MCD_INIT_DATA, ChangerGetElementStatus) == 72, "slot 9");
static_assert(offsetof(MCD_INIT_DATA, ChangerInitializeElementStatus) == 80, "slot 10");
static_assert(offsetof(MCD_INIT_DATA, ChangerSetPosition) == 88, "slot 11");
static_assert(offsetof(MCD_INIT_DATA, ChangerExchangeMedium) == 96, "slot 12");
static_assert(offsetof(MCD_INIT_DATA, ChangerMoveMedium) == 104, "slot 13");
static_assert(offsetof(MCD_INIT_DATA, ChangerReinitializeUnit) == 112, "slot 14");
static_assert(offsetof(MCD_INIT_DATA, ChangerQueryVolumeTags) == 120, "slot 15");

// ---------------------------------------------------------------------------
// Class services and kernel routines, defined by the host.
// ---------------------------------------------------------------------------
extern "C" {
NTSTATUS NTAPI ChangerClassInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                      PMCD_INIT_DATA MCDInitData);
// The memory is not assumed to be zero, which is why ChangerAllocateRequestBlock clears it, and
// the result is tested for NULL before use.
PVOID NTAPI ChangerClassAllocatePool(POOL_TYPE PoolType, ULONG NumberOfBytes);
void NTAPI ChangerClassFreePool(PVOID PoolToFree);
// Synchronous: the command is over on return, so the caller can free Srb at once, and does so on
// success and failure alike. A command without data passes a null buffer and size 0.
NTSTATUS NTAPI ChangerClassSendSrbSynchronous(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, PVOID Buffer,
                                              ULONG BufferSize, BOOLEAN WriteToDevice);
// Returns the number of leading bytes that match, not zero for equality as memcmp does. Comparing
// ABC with ABD over 3 bytes gives 2, so two ranges are equal only when the result equals Length.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// The miniport's one entry point.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Lets a host call the entry point of a loaded image through a pointer with the right calling
// convention; its signature must stay the same as DriverEntry's.
typedef NTSTATUS(NTAPI* DRIVER_INITIALIZE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}
