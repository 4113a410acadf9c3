// Product data: vendor, product and revision from the standard inquiry data
// cached when the device started, the unit serial number read now from the
// Unit Serial Number page (SPC VPD page 80h), and the device type. A device
// that cannot answer the page still gets its product data, without a serial
// number.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// The page header and at most as many serial-number bytes as the record holds.
constexpr ULONG SerialAnswerLength = VPD_SERIAL_NUMBER + SERIAL_NUMBER_LENGTH;

// The SRB status proper of a command that delivered its data, wholly or in part.
MINIPORT_PAGED_CODE
BOOLEAN DeliveredData(UCHAR SrbStatus) {
    return SRB_STATUS(SrbStatus) == SRB_STATUS_SUCCESS || SRB_STATUS(SrbStatus) == SRB_STATUS_DATA_OVERRUN;
}

// Reads the serial number into the record; leaves it zero when the device
// refuses or fails the command. Answers STATUS_INSUFFICIENT_RESOURCES only.
MINIPORT_PAGED_CODE
NTSTATUS ReadSerialNumber(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, PCHANGER_PRODUCT_DATA ProductData) {
    PUCHAR Answer = (PUCHAR)ChangerClassAllocatePool(NonPagedPoolCacheAligned, SerialAnswerLength);
    if (Answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Answer, SerialAnswerLength);
    Srb->CdbLength = CDB6_LENGTH;
    Srb->DataTransferLength = SerialAnswerLength;
    Srb->TimeOutValue = TIMEOUT_SHORT_COMMAND;
    Srb->DataBuffer = Answer;
    Srb->Cdb[0] = SCSIOP_INQUIRY;
    Srb->Cdb[INQUIRY_CDB_EVPD] = INQUIRY_EVPD;
    Srb->Cdb[INQUIRY_CDB_PAGE_CODE] = VPD_UNIT_SERIAL_NUMBER;
    ScsiPut16(&Srb->Cdb[INQUIRY_CDB_ALLOCATION_LENGTH], SerialAnswerLength);

    // The send's status does not matter: the request block tells whether the
    // device delivered the page. The page length is the device's word, so it
    // is capped at the record's room; bytes not sent read as zero.
    (void)ChangerClassSendSrbSynchronous(DeviceObject, Srb, Answer, SerialAnswerLength, /* WriteToDevice */ FALSE);
    if (DeliveredData(Srb->SrbStatus)) {
        ULONG Length = Answer[VPD_PAGE_LENGTH];
        if (Length > SERIAL_NUMBER_LENGTH) {
            Length = SERIAL_NUMBER_LENGTH;
        }
        RtlCopyMemory(ProductData->SerialNumber, &Answer[VPD_SERIAL_NUMBER], Length);
    }

    ChangerClassFreePool(Answer);
    return STATUS_SUCCESS;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerGetProductData(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The class driver sizes the output room first; the record is never
    // written past a smaller room all the same.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength <
        sizeof(CHANGER_PRODUCT_DATA)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const CHANGER_MINIPORT_DATA* Data = ChangerMiniportData(DeviceObject);
    PCHANGER_PRODUCT_DATA ProductData = (PCHANGER_PRODUCT_DATA)Irp->AssociatedIrp.SystemBuffer;

    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(ProductData, sizeof(CHANGER_PRODUCT_DATA));

    NTSTATUS Status = ReadSerialNumber(DeviceObject, Srb, ProductData);
    ChangerClassFreePool(Srb);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    RtlCopyMemory(ProductData->VendorId, &Data->InquiryData[INQUIRY_VENDOR_ID], VENDOR_ID_LENGTH);
    RtlCopyMemory(ProductData->ProductId, &Data->InquiryData[INQUIRY_PRODUCT_ID], PRODUCT_ID_LENGTH);
    RtlCopyMemory(ProductData->Revision, &Data->InquiryData[INQUIRY_REVISION], REVISION_LENGTH);
    ProductData->DeviceType = INQUIRY_DEVICE_TYPE_MEDIUM_CHANGER;
    Irp->IoStatus.Information = sizeof(CHANGER_PRODUCT_DATA);
    return STATUS_SUCCESS;
}
