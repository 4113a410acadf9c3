// The miniport's own declarations: the per-device record, the element
// address map and every routine that one subsystem calls in another.
#pragma once

#include <mcd.h>

// ---------------------------------------------------------------------------
// Per-device record
// ---------------------------------------------------------------------------
#define CHANGER_ELEMENT_TYPES 7  // AllElements .. ChangerKeypad
#define CHANGER_NO_ADDRESS 0xFFFF  // FirstElement sentinel: no address assigned
#define CHANGER_INQUIRY_DATA_LENGTH 104
#define CHANGER_MINIPORT_DATA_SIZE 152  // what ChangerAdditionalExtensionSize reports

// LibraryClass values, from the known-product table.
#define CHANGER_CLASS_UNKNOWN 0
#define CHANGER_CLASS_QEN 3
#define CHANGER_CLASS_NUVEX 5
#define CHANGER_CLASS_QEN_AUTOLOADER 6

typedef struct _ELEMENT_ADDRESS_MAP {
    USHORT FirstElement[CHANGER_ELEMENT_TYPES];
    USHORT NumberOfElements[CHANGER_ELEMENT_TYPES];
    BOOLEAN Valid;
} ELEMENT_ADDRESS_MAP, *PELEMENT_ADDRESS_MAP;

typedef struct _CHANGER_MINIPORT_DATA {
    ULONG Size;
    ULONG LibraryClass;
    ULONG DiagnosticStatus;
    BOOLEAN DriveIdRequest;
    ELEMENT_ADDRESS_MAP AddressMap;
    UCHAR InquiryData[CHANGER_INQUIRY_DATA_LENGTH];
} CHANGER_MINIPORT_DATA, *PCHANGER_MINIPORT_DATA;

// The host reads the record as this type whether the miniport is linked in
// or loaded from its Windows image: the same offsets under both data models.
static_assert(offsetof(CHANGER_MINIPORT_DATA, DriveIdRequest) == 12 &&
                  offsetof(CHANGER_MINIPORT_DATA, AddressMap) == 14 && offsetof(CHANGER_MINIPORT_DATA, InquiryData) == 44,
              "CHANGER_MINIPORT_DATA");
static_assert(sizeof(CHANGER_MINIPORT_DATA) <= CHANGER_MINIPORT_DATA_SIZE,
              "the per-device record must fit the room the class driver reserves");

// ---------------------------------------------------------------------------
// Code placement
// ---------------------------------------------------------------------------
// Every routine names the section the platform loads it from: DriverEntry
// runs once at load, from initialization code the loader discards after;
// the size report and the sense routine, which the class driver may call
// where paging is not allowed, are resident; every other routine blocks in
// the synchronous send and is pageable. Clang for the Microsoft target honours
// code_seg (it ignores #pragma alloc_text: such a routine stays in .text);
// gcc for Windows ignores code_seg and takes a section attribute. Linux has
// no such sections. scripts/windows-layout checks every routine's section in
// the Windows objects.
#if defined(_MSC_VER)
#define MINIPORT_INIT_CODE __declspec(code_seg("INIT"))
#define MINIPORT_PAGED_CODE __declspec(code_seg("PAGE"))
#define MINIPORT_RESIDENT_CODE __declspec(code_seg(".text"))
#elif defined(_WIN32)
#define MINIPORT_INIT_CODE __attribute__((section("INIT")))
#define MINIPORT_PAGED_CODE __attribute__((section("PAGE")))
#define MINIPORT_RESIDENT_CODE  // .text, the default; naming it makes the assembler warn
#else
#define MINIPORT_INIT_CODE
#define MINIPORT_PAGED_CODE
#define MINIPORT_RESIDENT_CODE
#endif

// A routine of a walk's inner loop, inlined wherever it is called so that
// the loop's fixed choices fold into it.
#if defined(_MSC_VER)
#define MINIPORT_FORCEINLINE __forceinline
#else
#define MINIPORT_FORCEINLINE inline __attribute__((always_inline))
#endif

// The per-device record of a device, through the class driver's extension.
inline PCHANGER_MINIPORT_DATA ChangerMiniportData(PDEVICE_OBJECT DeviceObject) {
    PFUNCTIONAL_DEVICE_EXTENSION Extension = (PFUNCTIONAL_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
    return (PCHANGER_MINIPORT_DATA)Extension->CommonExtension.DriverData;
}

// The device's default command timeout, kept by the class driver.
inline ULONG ChangerDefaultTimeout(PDEVICE_OBJECT DeviceObject) {
    return ((PFUNCTIONAL_DEVICE_EXTENSION)DeviceObject->DeviceExtension)->TimeOutValue;
}

// A request block from non-paged pool, cleared whole; NULL when the pool has
// none. The caller releases it with ChangerClassFreePool on every path.
inline PSCSI_REQUEST_BLOCK ChangerAllocateRequestBlock(void) {
    PSCSI_REQUEST_BLOCK Srb = (PSCSI_REQUEST_BLOCK)ChangerClassAllocatePool(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK));
    if (Srb != nullptr) {
        RtlZeroMemory(Srb, sizeof(SCSI_REQUEST_BLOCK));
    }
    return Srb;
}

// An element type that indexes the map: AllElements .. ChangerKeypad. Types
// from requests and device answers are checked with this before any index.
inline bool IsElementTypeInRange(ULONG Type) { return Type < CHANGER_ELEMENT_TYPES; }

// ---------------------------------------------------------------------------
// Entry table routines
// ---------------------------------------------------------------------------
ULONG NTAPI ChangerAdditionalExtensionSize(void);
NTSTATUS NTAPI ChangerInitialize(PDEVICE_OBJECT DeviceObject);
void NTAPI ChangerError(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status, BOOLEAN* Retry);
NTSTATUS NTAPI ChangerPerformDiagnostics(PDEVICE_OBJECT DeviceObject,
                                         PWMI_CHANGER_PROBLEM_DEVICE_ERROR changerDeviceError);
NTSTATUS NTAPI ChangerGetParameters(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerGetStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerGetProductData(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerSetAccess(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerGetElementStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerInitializeElementStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerSetPosition(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerExchangeMedium(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerMoveMedium(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI ChangerUnsupported(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------
// Element address map
// ---------------------------------------------------------------------------
NTSTATUS ReadElementAddressAssignment(PDEVICE_OBJECT DeviceObject);
// Buffer holds a 24-byte MODE SENSE(6) answer: header, then page 1Dh.
void StoreElementAddressAssignment(PELEMENT_ADDRESS_MAP AddressMap, const UCHAR* Buffer);
BOOLEAN IsElementAddressValid(const CHANGER_MINIPORT_DATA* Data, ULONG ElementType, ULONG ElementAddress);
USHORT DeviceElementAddress(const CHANGER_MINIPORT_DATA* Data, ULONG ElementType, ULONG ElementAddress);

// ---------------------------------------------------------------------------
// Element status translation
// ---------------------------------------------------------------------------
// Walks the element status report (ReportSize bytes) and writes one entry per
// descriptor into the first OutputBufferLength bytes of Output.
void TranslateElementStatus(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                            ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output, ULONG OutputBufferLength);
ULONG MapElementException(const UCHAR* Descriptor);
