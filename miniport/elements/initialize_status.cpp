// Initialize element status: asks the device to take a fresh inventory, of
// all its elements (INITIALIZE ELEMENT STATUS, SMC 0x07) or of a range of one
// element type (INITIALIZE ELEMENT STATUS WITH RANGE, SMC 0x37). The scan's
// result is read afterwards with the element status request.
//
// The device judges the range: the type, address and count go to it as the
// caller gave them, and it refuses what it does not have.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

MINIPORT_PAGED_CODE
void BuildInitializeAll(PSCSI_REQUEST_BLOCK Srb) {
    Srb->CdbLength = CDB6_LENGTH;
    Srb->Cdb[0] = SCSIOP_INITIALIZE_ELEMENT_STATUS;
    Srb->Cdb[IES_CDB_CONTROL] = 0;  // labels are always scanned in this form
}

MINIPORT_PAGED_CODE
void BuildInitializeRange(const CHANGER_MINIPORT_DATA* Data, const CHANGER_INITIALIZE_ELEMENT_STATUS* Request,
                          PSCSI_REQUEST_BLOCK Srb) {
    const CHANGER_ELEMENT_LIST* List = &Request->ElementList;
    Srb->CdbLength = CDB10_LENGTH;
    Srb->Cdb[0] = SCSIOP_INIT_ELEMENT_RANGE;
    Srb->Cdb[IESR_CDB_FLAGS] = IESR_RANGE;
    ScsiPut16(Srb->Cdb + IESR_CDB_START,
              DeviceElementAddress(Data, List->Element.ElementType, List->Element.ElementAddress));
    ScsiPut16(Srb->Cdb + IESR_CDB_COUNT, List->NumberOfElements & 0xFFFF);
    Srb->Cdb[IESR_CDB_CONTROL] = Request->BarCodeScan ? 0 : CONTROL_NO_BARCODE_SCAN;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerInitializeElementStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_INITIALIZE_ELEMENT_STATUS* Request =
        (const CHANGER_INITIALIZE_ELEMENT_STATUS*)Irp->AssociatedIrp.SystemBuffer;
    const ULONG ElementType = Request->ElementList.Element.ElementType;
    // The map has an entry for each type up to the keypad and no further.
    if (!IsElementTypeInRange(ElementType)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }

    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ElementType == AllElements) {
        BuildInitializeAll(Srb);
    } else {
        BuildInitializeRange(Data, Request, Srb);
    }
    // A scan takes as long as the device needs; its default timeout covers it.
    Srb->TimeOutValue = ChangerDefaultTimeout(DeviceObject);
    Srb->DataTransferLength = 0;

    NTSTATUS Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, nullptr, 0, /* write */ FALSE);
    if (NT_SUCCESS(Status)) {
        Irp->IoStatus.Information = sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS);
    }

    ChangerClassFreePool(Srb);
    return Status;
}
