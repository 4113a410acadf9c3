// The device's self-test: SEND DIAGNOSTIC (SPC) with SELFTEST set and no
// parameter list, which runs the device's default self-test. A failed test
// shows only in the returned status: the problem record always says none.
#include "miniport.h"
#include "scsi_changer.h"

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerPerformDiagnostics(PDEVICE_OBJECT DeviceObject,
                                         PWMI_CHANGER_PROBLEM_DEVICE_ERROR changerDeviceError) {
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);
    Data->DiagnosticStatus = 0;
    changerDeviceError->ChangerProblemType = DeviceProblemNone;

    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Srb->CdbLength = CDB6_LENGTH;
    Srb->TimeOutValue = TIMEOUT_SELF_TEST;
    Srb->Cdb[0] = SCSIOP_SEND_DIAGNOSTIC;
    Srb->Cdb[SEND_DIAGNOSTIC_CDB_FLAGS] = SEND_DIAGNOSTIC_SELFTEST;

    NTSTATUS Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, nullptr, 0, /* WriteToDevice */ FALSE);

    ChangerClassFreePool(Srb);
    return Status;
}
