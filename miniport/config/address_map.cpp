// The element address map: the device's Element Address Assignment page
// (SMC mode page 1Dh) kept in the per-device record, the test of a relative
// element address against it and its translation into a device address.
#include "miniport.h"
#include "scsi_changer.h"

MINIPORT_PAGED_CODE
NTSTATUS ReadElementAddressAssignment(PDEVICE_OBJECT DeviceObject) {
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);

    PSCSI_REQUEST_BLOCK Srb = (PSCSI_REQUEST_BLOCK)ChangerClassAllocatePool(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK));
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // From here on a failed read leaves every element type without an
    // address, so no stale entry can pass for a current one.
    for (ULONG Type = AllElements; Type < CHANGER_ELEMENT_TYPES; Type++) {
        Data->AddressMap.FirstElement[Type] = CHANGER_NO_ADDRESS;
    }
    RtlZeroMemory(Srb, sizeof(SCSI_REQUEST_BLOCK));

    NTSTATUS Status;
    PUCHAR Buffer = (PUCHAR)ChangerClassAllocatePool(NonPagedPoolCacheAligned, EAA_ANSWER_LENGTH);
    if (Buffer == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // Bytes the device does not send read as zero.
        RtlZeroMemory(Buffer, EAA_ANSWER_LENGTH);
        Srb->CdbLength = CDB6_LENGTH;
        Srb->DataTransferLength = EAA_ANSWER_LENGTH;
        Srb->TimeOutValue = TIMEOUT_SHORT_COMMAND;
        Srb->DataBuffer = Buffer;
        Srb->Cdb[0] = SCSIOP_MODE_SENSE;
        Srb->Cdb[MODE_SENSE_CDB_FLAGS] = MODE_SENSE_DBD;
        Srb->Cdb[MODE_SENSE_CDB_PAGE] = MODE_PAGE_ELEMENT_ADDRESS;  // current values
        Srb->Cdb[MODE_SENSE_CDB_ALLOCATION_LENGTH] = EAA_ANSWER_LENGTH;

        Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, Buffer, /* size */ EAA_ANSWER_LENGTH,
                                                /* write */ FALSE);
        if (NT_SUCCESS(Status)) {
            StoreElementAddressAssignment(&Data->AddressMap, Buffer);
        }
        ChangerClassFreePool(Buffer);
    }

    ChangerClassFreePool(Srb);
    return Status;
}

MINIPORT_PAGED_CODE
void StoreElementAddressAssignment(PELEMENT_ADDRESS_MAP AddressMap, const UCHAR* Buffer) {
    AddressMap->FirstElement[ChangerTransport] = ScsiGet16(Buffer + EAA_FIRST_TRANSPORT);
    AddressMap->NumberOfElements[ChangerTransport] = ScsiGet16(Buffer + EAA_NUMBER_TRANSPORT);
    AddressMap->FirstElement[ChangerSlot] = ScsiGet16(Buffer + EAA_FIRST_STORAGE);
    AddressMap->NumberOfElements[ChangerSlot] = ScsiGet16(Buffer + EAA_NUMBER_STORAGE);
    AddressMap->FirstElement[ChangerIEPort] = ScsiGet16(Buffer + EAA_FIRST_IEPORT);
    AddressMap->NumberOfElements[ChangerIEPort] = ScsiGet16(Buffer + EAA_NUMBER_IEPORT);
    AddressMap->FirstElement[ChangerDrive] = ScsiGet16(Buffer + EAA_FIRST_DRIVE);
    AddressMap->NumberOfElements[ChangerDrive] = ScsiGet16(Buffer + EAA_NUMBER_DRIVE);

    // The page describes no doors or keypads.
    AddressMap->FirstElement[ChangerDoor] = 0;
    AddressMap->FirstElement[ChangerKeypad] = 0;
    AddressMap->NumberOfElements[ChangerDoor] = 0;
    AddressMap->NumberOfElements[ChangerKeypad] = 0;

    AddressMap->Valid = TRUE;

    // The lowest address starts an all-elements inventory. The data transfer
    // elements count too: many libraries address their drives below every
    // other element type, and would otherwise drop out of the inventory.
    for (ULONG Type = AllElements; Type <= ChangerDrive; Type++) {
        if (AddressMap->FirstElement[Type] < AddressMap->FirstElement[AllElements]) {
            AddressMap->FirstElement[AllElements] = AddressMap->FirstElement[Type];
        }
    }
}

MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): type, then address within the type, as every request's element gives them
BOOLEAN IsElementAddressValid(const CHANGER_MINIPORT_DATA* Data, ULONG ElementType, ULONG ElementAddress) {
    if (!IsElementTypeInRange(ElementType)) {
        return FALSE;
    }
    // Only the low 16 bits name an element; device addresses are 16 bits wide.
    USHORT Relative = (USHORT)ElementAddress;
    if (Relative >= Data->AddressMap.NumberOfElements[ElementType]) {
        return FALSE;
    }
    if (Data->AddressMap.FirstElement[ElementType] == CHANGER_NO_ADDRESS) {
        return FALSE;
    }
    return TRUE;
}

MINIPORT_PAGED_CODE
USHORT DeviceElementAddress(const CHANGER_MINIPORT_DATA* Data, ULONG ElementType, ULONG ElementAddress) {
    if (!IsElementTypeInRange(ElementType)) {
        return CHANGER_NO_ADDRESS;  // never reached after IsElementAddressValid
    }
    // Modulo 65536, as the 16-bit address field of the command carries it.
    return (USHORT)(Data->AddressMap.FirstElement[ElementType] + (USHORT)ElementAddress);
}
