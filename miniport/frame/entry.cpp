// Registration with the changer class driver, the entry table, and the
// routines small enough to live beside it.
#include "miniport.h"
#include "scsi_changer.h"

// Builds a table of callbacks on the stack and passes it to ChangerClassInitialize, whose status
// becomes the driver's load result. Changer requests then reach the miniport through these
// pointers, not through dispatch code of its own. Two slots share one routine that refuses, while
// the status query sends a single command and returns its outcome unchanged.
extern "C" MINIPORT_INIT_CODE NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    MCD_INIT_DATA InitData;
    // Cleared before any field is set, so a slot left unassigned below is null rather than stack
    // residue.
    RtlZeroMemory(&InitData, sizeof(InitData));
    InitData.InitDataSize = sizeof(MCD_INIT_DATA);

    InitData.ChangerAdditionalExtensionSize = ChangerAdditionalExtensionSize;
    InitData.ChangerInitialize = ChangerInitialize;
    InitData.ChangerError = ChangerError;
    InitData.ChangerPerformDiagnostics = ChangerPerformDiagnostics;
    InitData.ChangerGetParameters = ChangerGetParameters;
    InitData.ChangerGetStatus = ChangerGetStatus;
    InitData.ChangerGetProductData = ChangerGetProductData;
    InitData.ChangerSetAccess = ChangerSetAccess;
    InitData.ChangerGetElementStatus = ChangerGetElementStatus;
    InitData.ChangerInitializeElementStatus = ChangerInitializeElementStatus;
    InitData.ChangerSetPosition = ChangerSetPosition;
    InitData.ChangerExchangeMedium = ChangerExchangeMedium;
    InitData.ChangerMoveMedium = ChangerMoveMedium;
    // Reinitialize-transport and query-volume-tags are not supported.
    InitData.ChangerReinitializeUnit = ChangerUnsupported;
    InitData.ChangerQueryVolumeTags = ChangerUnsupported;

    return ChangerClassInitialize(DriverObject, RegistryPath, &InitData);
}

// Tells the class driver how many extra bytes each device extension needs for the miniport's own
// record.
MINIPORT_RESIDENT_CODE
ULONG NTAPI ChangerAdditionalExtensionSize(void) { return CHANGER_MINIPORT_DATA_SIZE; }

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerGetStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)Irp;  // no request record, no answer
    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Srb->CdbLength = CDB6_LENGTH;
    Srb->TimeOutValue = TIMEOUT_SHORT_COMMAND;
    Srb->Cdb[0] = SCSIOP_TEST_UNIT_READY;

    // TEST UNIT READY has no data phase; readiness comes back solely as the returned status.
    NTSTATUS Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, /* no data */ nullptr, /* size */ 0,
                                                     /* write */ FALSE);

    // Reached on success and failure alike, so the block is freed exactly once after the send.
    ChangerClassFreePool(Srb);
    return Status;
}

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerUnsupported(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    (void)Irp;
    return STATUS_INVALID_DEVICE_REQUEST;
}
