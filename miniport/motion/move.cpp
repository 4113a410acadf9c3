// MOVE MEDIUM, EXCHANGE MEDIUM and POSITION TO ELEMENT (SMC). Each request
// names its elements relative to the first element of their type; the
// command carries the device's 16-bit element addresses. The transport is
// always checked and addressed as a medium transport element, whatever type
// the request gives it. None of the three moves data, and none reads the map
// again: they use its entries as they stand.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

#define ELEMENT_COUNT(Elements) ((ULONG)(sizeof(Elements) / sizeof((Elements)[0])))

// An element of the request, with the type it is checked and addressed as.
struct MotionElement {
    ULONG Type;
    ULONG Address;
};

// What the three commands do differently besides their command blocks.
struct MotionCommand {
    UCHAR CdbLength;
    ULONG TimeOutValue;  // 0: the device's default timeout, kept by the class driver
    BOOLEAN WriteToDevice;
    ULONG_PTR AnswerLength;  // the request record, answered unchanged
};

const MotionCommand MoveMediumCommand = {CDB12_LENGTH, 0, FALSE, sizeof(CHANGER_MOVE_MEDIUM)};
const MotionCommand ExchangeMediumCommand = {CDB12_LENGTH, 0, FALSE, sizeof(CHANGER_EXCHANGE_MEDIUM)};
// POSITION TO ELEMENT goes out with WriteToDevice TRUE, as the class driver
// expects for it, though it has no data phase either.
const MotionCommand SetPositionCommand = {CDB10_LENGTH, TIMEOUT_ELEMENT_STATUS, TRUE, sizeof(CHANGER_SET_POSITION)};

MINIPORT_PAGED_CODE
BOOLEAN RequestFits(PIRP Irp, ULONG RecordSize) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength >= RecordSize;
}

// Checks the elements in their order (the first that fails decides) and, once
// all have passed, turns them into device addresses.
MINIPORT_PAGED_CODE
BOOLEAN TranslateElements(const CHANGER_MINIPORT_DATA* Data, const MotionElement* Elements, ULONG Count,
                          USHORT* DeviceAddresses) {
    for (ULONG i = 0; i < Count; i++) {
        if (!IsElementAddressValid(Data, Elements[i].Type, Elements[i].Address)) {
            return FALSE;
        }
    }
    for (ULONG i = 0; i < Count; i++) {
        DeviceAddresses[i] = DeviceElementAddress(Data, Elements[i].Type, Elements[i].Address);
    }
    return TRUE;
}

// Sends a command block without a data phase; sets the answer length on success.
MINIPORT_PAGED_CODE
NTSTATUS SendMotionCommand(PDEVICE_OBJECT DeviceObject, PIRP Irp, const MotionCommand* Command, const UCHAR* Cdb) {
    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Srb->CdbLength = Command->CdbLength;
    Srb->TimeOutValue = Command->TimeOutValue != 0 ? Command->TimeOutValue : ChangerDefaultTimeout(DeviceObject);
    Srb->DataTransferLength = 0;
    RtlCopyMemory(Srb->Cdb, Cdb, Command->CdbLength);

    NTSTATUS Status =
        ChangerClassSendSrbSynchronous(DeviceObject, Srb, nullptr, 0, /* WriteToDevice */ Command->WriteToDevice);
    if (NT_SUCCESS(Status)) {
        Irp->IoStatus.Information = Command->AnswerLength;
    }

    ChangerClassFreePool(Srb);
    return Status;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerMoveMedium(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!RequestFits(Irp, sizeof(CHANGER_MOVE_MEDIUM))) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_MINIPORT_DATA* Data = ChangerMiniportData(DeviceObject);
    const CHANGER_MOVE_MEDIUM* Move = (const CHANGER_MOVE_MEDIUM*)Irp->AssociatedIrp.SystemBuffer;

    const MotionElement Elements[] = {
        {ChangerTransport, Move->Transport.ElementAddress},
        {Move->Source.ElementType, Move->Source.ElementAddress},
        {Move->Destination.ElementType, Move->Destination.ElementAddress},
    };
    USHORT Address[ELEMENT_COUNT(Elements)];
    if (!TranslateElements(Data, Elements, ELEMENT_COUNT(Elements), Address)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }
    // INVERT is never sent: a flip is refused instead.
    if (Move->Flip) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR Cdb[CDB12_LENGTH] = {};
    Cdb[0] = SCSIOP_MOVE_MEDIUM;
    ScsiPut16(&Cdb[MOVE_CDB_TRANSPORT], Address[0]);
    ScsiPut16(&Cdb[MOVE_CDB_SOURCE], Address[1]);
    ScsiPut16(&Cdb[MOVE_CDB_DESTINATION], Address[2]);
    return SendMotionCommand(DeviceObject, Irp, &MoveMediumCommand, Cdb);
}

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerExchangeMedium(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!RequestFits(Irp, sizeof(CHANGER_EXCHANGE_MEDIUM))) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_MINIPORT_DATA* Data = ChangerMiniportData(DeviceObject);
    const CHANGER_EXCHANGE_MEDIUM* Exchange = (const CHANGER_EXCHANGE_MEDIUM*)Irp->AssociatedIrp.SystemBuffer;

    const MotionElement Elements[] = {
        {ChangerTransport, Exchange->Transport.ElementAddress},
        {Exchange->Source.ElementType, Exchange->Source.ElementAddress},
        {Exchange->Destination1.ElementType, Exchange->Destination1.ElementAddress},
        {Exchange->Destination2.ElementType, Exchange->Destination2.ElementAddress},
    };
    USHORT Address[ELEMENT_COUNT(Elements)];
    if (!TranslateElements(Data, Elements, ELEMENT_COUNT(Elements), Address)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }

    UCHAR Cdb[CDB12_LENGTH] = {};
    Cdb[0] = SCSIOP_EXCHANGE_MEDIUM;
    ScsiPut16(&Cdb[EXCHANGE_CDB_TRANSPORT], Address[0]);
    ScsiPut16(&Cdb[EXCHANGE_CDB_SOURCE], Address[1]);
    ScsiPut16(&Cdb[EXCHANGE_CDB_DESTINATION1], Address[2]);
    ScsiPut16(&Cdb[EXCHANGE_CDB_DESTINATION2], Address[3]);
    // The exchange passes both flips on to the device as INV1 and INV2.
    Cdb[EXCHANGE_CDB_INVERT] = (UCHAR)(((Exchange->Flip1 & 1) ? EXCHANGE_INV1 : 0) |
                                       ((Exchange->Flip2 & 1) ? EXCHANGE_INV2 : 0));
    return SendMotionCommand(DeviceObject, Irp, &ExchangeMediumCommand, Cdb);
}

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerSetPosition(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!RequestFits(Irp, sizeof(CHANGER_SET_POSITION))) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_MINIPORT_DATA* Data = ChangerMiniportData(DeviceObject);
    const CHANGER_SET_POSITION* Position = (const CHANGER_SET_POSITION*)Irp->AssociatedIrp.SystemBuffer;

    const MotionElement Elements[] = {
        {ChangerTransport, Position->Transport.ElementAddress},
        {Position->Destination.ElementType, Position->Destination.ElementAddress},
    };
    USHORT Address[ELEMENT_COUNT(Elements)];
    if (!TranslateElements(Data, Elements, ELEMENT_COUNT(Elements), Address)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }
    if (Position->Flip) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR Cdb[CDB12_LENGTH] = {};
    Cdb[0] = SCSIOP_POSITION_TO_ELEMENT;
    ScsiPut16(&Cdb[POSITION_CDB_TRANSPORT], Address[0]);
    ScsiPut16(&Cdb[POSITION_CDB_DESTINATION], Address[1]);
    return SendMotionCommand(DeviceObject, Irp, &SetPositionCommand, Cdb);
}
