// Device start: the element address map, the standard INQUIRY data and the
// product class that decides the device's feature set.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// A prefix of the 16-byte PRODUCT IDENTIFICATION field, compared byte for
// byte (case counts) over Length bytes only.
struct KNOWN_PRODUCT {
    char ProductId[PRODUCT_ID_LENGTH];
    ULONG Length;
    ULONG LibraryClass;
};

// Row 1 is tested on its own; rows 2 to 5 form a chain that ends at the
// first match. No identification can match two rows: they differ within
// their first four bytes.
const KNOWN_PRODUCT KnownProductTable[] = {
    {"NUVEX         ", 14, CHANGER_CLASS_NUVEX},
    {"QEN R4 Family", 13, CHANGER_CLASS_QEN},
    {"TOVIN 9 LOADER", 14, CHANGER_CLASS_QEN},
    {"QEN8120      ", 13, CHANGER_CLASS_QEN_AUTOLOADER},
    {"QEN2060      ", 13, CHANGER_CLASS_QEN_AUTOLOADER},
};
constexpr ULONG KnownProductCount = sizeof(KnownProductTable) / sizeof(KnownProductTable[0]);

MINIPORT_PAGED_CODE
bool ProductMatches(const UCHAR* InquiryBuffer, const KNOWN_PRODUCT& Row) {
    return RtlCompareMemory(InquiryBuffer + INQUIRY_PRODUCT_ID, Row.ProductId, Row.Length) == Row.Length;
}

MINIPORT_PAGED_CODE
void ClassifyProduct(PCHANGER_MINIPORT_DATA Data, const UCHAR* InquiryBuffer) {
    if (ProductMatches(InquiryBuffer, KnownProductTable[0])) {
        Data->LibraryClass = KnownProductTable[0].LibraryClass;
    }
    for (ULONG Row = 1; Row < KnownProductCount; Row++) {
        if (ProductMatches(InquiryBuffer, KnownProductTable[Row])) {
            Data->LibraryClass = KnownProductTable[Row].LibraryClass;
            break;
        }
    }
}

// Only the bytes that arrived, and no more than the device says it has.
MINIPORT_PAGED_CODE
ULONG InquiryCopyLength(const UCHAR* InquiryBuffer, ULONG BytesArrived) {
    ULONG Length = (ULONG)InquiryBuffer[INQUIRY_ADDITIONAL_LENGTH] + INQUIRY_HEADER_LENGTH;
    if (BytesArrived < Length) {
        Length = BytesArrived;
    }
    if (Length > CHANGER_INQUIRY_DATA_LENGTH) {
        Length = CHANGER_INQUIRY_DATA_LENGTH;
    }
    return Length;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerInitialize(PDEVICE_OBJECT DeviceObject) {
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);
    Data->Size = CHANGER_MINIPORT_DATA_SIZE;

    // A map that cannot be read is read again by the next element status or
    // parameters request; the start goes on without it.
    if (!NT_SUCCESS(ReadElementAddressAssignment(DeviceObject))) {
        Data->AddressMap.Valid = FALSE;
    }

    PUCHAR Buffer = (PUCHAR)ChangerClassAllocatePool(NonPagedPoolCacheAligned, CHANGER_INQUIRY_DATA_LENGTH);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Cleared, so that an answer too short to hold the product
    // identification matches no known product by chance.
    RtlZeroMemory(Buffer, CHANGER_INQUIRY_DATA_LENGTH);

    SCSI_REQUEST_BLOCK Srb;
    RtlZeroMemory(&Srb, sizeof(Srb));
    Srb.CdbLength = CDB6_LENGTH;
    Srb.TimeOutValue = TIMEOUT_INQUIRY_AT_START;
    Srb.Cdb[0] = SCSIOP_INQUIRY;
    ScsiPut16(Srb.Cdb + INQUIRY_CDB_ALLOCATION_LENGTH, CHANGER_INQUIRY_DATA_LENGTH);

    // The send's status is not needed: the SRB status below tells whether
    // inquiry data arrived.
    (void)ChangerClassSendSrbSynchronous(DeviceObject, &Srb, Buffer, /* size */ CHANGER_INQUIRY_DATA_LENGTH,
                                         /* write */ FALSE);

    UCHAR SrbStatus = SRB_STATUS(Srb.SrbStatus);
    if (SrbStatus == SRB_STATUS_SUCCESS || SrbStatus == SRB_STATUS_DATA_OVERRUN) {
        RtlCopyMemory(Data->InquiryData, Buffer, InquiryCopyLength(Buffer, Srb.DataTransferLength));
        ClassifyProduct(Data, Buffer);
    }

    ChangerClassFreePool(Buffer);
    Data->DriveIdRequest = TRUE;
    return STATUS_SUCCESS;
}
