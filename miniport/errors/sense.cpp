// Sense interpretation: refines the class driver's status and retry decision
// for a failed command from the device's fixed-format sense data (SPC 4.5.3).
// This is resident code: it allocates nothing, calls nothing and touches only
// the request block, its sense buffer and the per-device record.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

MINIPORT_RESIDENT_CODE
void Refuse(NTSTATUS NewStatus, NTSTATUS* Status, BOOLEAN* Retry) {
    *Status = NewStatus;
    *Retry = FALSE;
}

MINIPORT_RESIDENT_CODE
void InterpretNotReady(UCHAR Asc, UCHAR Ascq, NTSTATUS* Status, BOOLEAN* Retry) {
    if (Asc == AscNotReady) {
        switch (Ascq) {
        case AscqNotReadyVendorDoorOpen:
            Refuse(STATUS_DEVICE_DOOR_OPEN, Status, Retry);
            return;
        case AscqNotReadyVendorNotConnected:
            Refuse(STATUS_DEVICE_NOT_CONNECTED, Status, Retry);
            return;
        case AscqNotReadyOffline:
            Refuse(STATUS_DEVICE_OFF_LINE, Status, Retry);
            return;
        default:
            return;
        }
    }
    if (Asc == AscMediumMagazine && Ascq == AscqMediumMagazineRemoved) {
        Refuse(STATUS_DEVICE_DOOR_OPEN, Status, Retry);
    }
}

MINIPORT_RESIDENT_CODE
void InterpretIllegalRequest(UCHAR Asc, UCHAR Ascq, NTSTATUS* Status, BOOLEAN* Retry) {
    // ASCQ 02h (medium removal prevented) is left to the class driver.
    if (Asc == AscMediumLoadEject &&
        (Ascq == AscqLoadEjectFailed || Ascq == AscqUnloadTapeFailure ||
         Ascq == AscqRemovalPreventedByDrive)) {
        Refuse(STATUS_UNABLE_TO_UNLOAD_MEDIA, Status, Retry);
    }
}

// Every unit attention is retried. Changed mode parameters may mean a changed
// element address assignment, so the map is marked stale: the next element
// status or parameters request reads it again.
MINIPORT_RESIDENT_CODE
void InterpretUnitAttention(PCHANGER_MINIPORT_DATA Data, UCHAR Asc, UCHAR Ascq, NTSTATUS* Status, BOOLEAN* Retry) {
    if (Asc == AscNotReadyToReady && (Ascq == AscqMediumMayHaveChanged || Ascq == AscqImportExportAccessed)) {
        *Status = STATUS_MEDIA_CHANGED;
    } else if (Asc == AscParametersChanged && Ascq == AscqModeParametersChanged) {
        Data->AddressMap.Valid = FALSE;
    }
    *Retry = TRUE;
}

}  // namespace

MINIPORT_RESIDENT_CODE
void NTAPI ChangerError(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status, BOOLEAN* Retry) {
    if ((Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0) {
        return;
    }
    // The class driver's sense buffer is at least 18 bytes long and cleared
    // before each command, so bytes 2, 12 and 13 can be read whatever number
    // of sense bytes the device returned: bytes it did not send read as zero.
    const UCHAR* Sense = (const UCHAR*)Srb->SenseInfoBuffer;
    const UCHAR SenseKey = Sense[SENSE_KEY_BYTE] & SENSE_KEY_MASK;
    const UCHAR Asc = Sense[SENSE_ASC];
    const UCHAR Ascq = Sense[SENSE_ASCQ];

    switch (SenseKey) {
    case SCSI_SENSE_NOT_READY:
        InterpretNotReady(Asc, Ascq, Status, Retry);
        break;
    case SCSI_SENSE_HARDWARE_ERROR:
        Refuse(STATUS_IO_DEVICE_ERROR, Status, Retry);
        break;
    case SCSI_SENSE_ILLEGAL_REQUEST:
        InterpretIllegalRequest(Asc, Ascq, Status, Retry);
        break;
    case SCSI_SENSE_UNIT_ATTENTION:
        InterpretUnitAttention(ChangerMiniportData(DeviceObject), Asc, Ascq, Status, Retry);
        break;
    default:
        break;  // the class driver's decision stands
    }
}
