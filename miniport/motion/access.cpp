// Access control of the import/export port. Lock and unlock become PREVENT
// ALLOW MEDIUM REMOVAL (SPC), which covers the whole device and names no
// element; extend and retract become OPEN/CLOSE IMPORT/EXPORT ELEMENT (SMC),
// which only the product classes 3 and 6 understand, and which always names
// the first import/export element.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// Fills the command block for the request's Control value, or answers
// STATUS_INVALID_PARAMETER when there is nothing to send.
MINIPORT_PAGED_CODE
NTSTATUS BuildAccessCommand(PDEVICE_OBJECT DeviceObject, const CHANGER_MINIPORT_DATA* Data, ULONG Control,
                            PSCSI_REQUEST_BLOCK Srb) {
    switch (Control) {
    case LOCK_ELEMENT:
    case UNLOCK_ELEMENT:
        Srb->Cdb[0] = SCSIOP_MEDIUM_REMOVAL;
        Srb->Cdb[REMOVAL_CDB_PREVENT] = Control == LOCK_ELEMENT ? REMOVAL_PREVENT : REMOVAL_ALLOW;
        return STATUS_SUCCESS;
    default:
        break;
    }
    if (Data->LibraryClass != CHANGER_CLASS_QEN && Data->LibraryClass != CHANGER_CLASS_QEN_AUTOLOADER) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Control != EXTEND_IEPORT && Control != RETRACT_IEPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    Srb->TimeOutValue = ChangerDefaultTimeout(DeviceObject);
    Srb->Cdb[0] = SCSIOP_OPEN_CLOSE_IMPORT_EXPORT;
    ScsiPut16(&Srb->Cdb[OPEN_CLOSE_CDB_ELEMENT], Data->AddressMap.FirstElement[ChangerIEPort]);
    Srb->Cdb[OPEN_CLOSE_CDB_ACTION] = Control == EXTEND_IEPORT ? OPEN_CLOSE_ACTION_OPEN : OPEN_CLOSE_ACTION_CLOSE;
    return STATUS_SUCCESS;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerSetAccess(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength <
        sizeof(CHANGER_SET_ACCESS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_MINIPORT_DATA* Data = ChangerMiniportData(DeviceObject);
    const CHANGER_SET_ACCESS* Access = (const CHANGER_SET_ACCESS*)Irp->AssociatedIrp.SystemBuffer;
    const ULONG ElementType = Access->Element.ElementType;
    const ULONG Control = Access->Control;

    if (!IsElementAddressValid(Data, ElementType, Access->Element.ElementAddress)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }

    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Srb->DataTransferLength = 0;
    Srb->CdbLength = CDB6_LENGTH;
    Srb->TimeOutValue = TIMEOUT_MEDIUM_REMOVAL;

    // Only import/export elements take access requests. This test comes after
    // the allocation, so a valid element of another type with no pool left
    // answers STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Status = ElementType == ChangerIEPort ? BuildAccessCommand(DeviceObject, Data, Control, Srb)
                                                   : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(Status)) {
        Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, nullptr, 0, /* WriteToDevice */ FALSE);
    }

    ChangerClassFreePool(Srb);
    if (NT_SUCCESS(Status)) {
        Irp->IoStatus.Information = sizeof(CHANGER_SET_ACCESS);
    }
    return Status;
}
