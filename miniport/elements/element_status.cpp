// The inventory query: the status of a range of elements, read from the
// device with READ ELEMENT STATUS (SMC 0xB8) and translated into the
// platform's element status entries.
//
// The report is read in two passes: an 8-byte probe fetches the report
// header, whose byte count sizes the buffer of the full read, up to what the
// request can use. Drive requests ask for device identifiers (DVCID) until
// the device refuses a READ ELEMENT STATUS once; many libraries do not know
// the bit and reject the whole command, so from then on the device is asked
// without it.
#include "element_status.h"
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// The request's fields, taken before the answer overwrites the system buffer.
struct ELEMENT_STATUS_REQUEST {
    ULONG ElementType;
    ULONG ElementAddress;
    ULONG NumberOfElements;
    BOOLEAN VolumeTagInfo;
};

// One pass's data buffer and request block; only one pass is held at a time.
struct READ_PASS {
    PUCHAR Buffer;
    ULONG BufferSize;
    PSCSI_REQUEST_BLOCK Srb;
};

constexpr ULONG ProbeLength = ESD_HEADER_LENGTH;  // the report header alone

MINIPORT_PAGED_CODE
BOOLEAN AllocatePass(READ_PASS* Pass, ULONG BufferSize) {
    Pass->BufferSize = BufferSize;
    Pass->Srb = nullptr;
    Pass->Buffer = (PUCHAR)ChangerClassAllocatePool(NonPagedPoolCacheAligned, BufferSize);
    if (Pass->Buffer == nullptr) {
        return FALSE;
    }
    Pass->Srb = (PSCSI_REQUEST_BLOCK)ChangerClassAllocatePool(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK));
    if (Pass->Srb == nullptr) {
        ChangerClassFreePool(Pass->Buffer);
        Pass->Buffer = nullptr;
        return FALSE;
    }
    return TRUE;
}

MINIPORT_PAGED_CODE
void ReleasePass(READ_PASS* Pass) {
    ChangerClassFreePool(Pass->Srb);
    ChangerClassFreePool(Pass->Buffer);
    Pass->Srb = nullptr;
    Pass->Buffer = nullptr;
}

// Both passes send the same command but for the allocation length. The
// buffer is cleared so that bytes the device does not send read as zero.
MINIPORT_PAGED_CODE
void BuildReadElementStatus(const CHANGER_MINIPORT_DATA* Data, const ELEMENT_STATUS_REQUEST* Request,
                            READ_PASS* Pass) {
    RtlZeroMemory(Pass->Buffer, Pass->BufferSize);
    RtlZeroMemory(Pass->Srb, sizeof(SCSI_REQUEST_BLOCK));

    // The device identifier is reported after the primary volume tag, so
    // asking for it asks for the tag too.
    const BOOLEAN DriveIdentifiers = Request->ElementType == ChangerDrive && Data->DriveIdRequest == TRUE;
    UCHAR* Cdb = Pass->Srb->Cdb;
    Cdb[0] = SCSIOP_READ_ELEMENT_STATUS;
    Cdb[RES_CDB_TYPE] = (UCHAR)(Request->ElementType & RES_TYPE_MASK);
    if ((Request->VolumeTagInfo & 0x01) != 0 || DriveIdentifiers) {
        Cdb[RES_CDB_TYPE] |= RES_VOLTAG;
    }
    ScsiPut16(Cdb + RES_CDB_START, DeviceElementAddress(Data, Request->ElementType, Request->ElementAddress));
    ScsiPut16(Cdb + RES_CDB_COUNT, Request->NumberOfElements & 0xFFFF);
    if (DriveIdentifiers) {
        Cdb[RES_CDB_FLAGS] = RES_DVCID;
    }
    ScsiPut24(Cdb + RES_CDB_ALLOCATION_LENGTH, Pass->BufferSize & 0xFFFFFF);

    Pass->Srb->CdbLength = CDB12_LENGTH;
    Pass->Srb->TimeOutValue = TIMEOUT_ELEMENT_STATUS;
    Pass->Srb->DataBuffer = Pass->Buffer;
    Pass->Srb->DataTransferLength = Pass->BufferSize;
}

// Sends the pass's command. A refusal while drive identifiers are asked for
// turns them off for good and sends the command once more. A short transfer
// that stayed inside the buffer counts as a success: what did not arrive
// reads as zero.
MINIPORT_PAGED_CODE
NTSTATUS SendPass(PDEVICE_OBJECT DeviceObject, PCHANGER_MINIPORT_DATA Data, const ELEMENT_STATUS_REQUEST* Request,
                  READ_PASS* Pass) {
    BuildReadElementStatus(Data, Request, Pass);
    NTSTATUS Status = ChangerClassSendSrbSynchronous(DeviceObject, Pass->Srb, Pass->Buffer, Pass->BufferSize,
                                                     /* write */ FALSE);
    if (Status == STATUS_INVALID_DEVICE_REQUEST && Data->DriveIdRequest == TRUE) {
        Data->DriveIdRequest = FALSE;
        BuildReadElementStatus(Data, Request, Pass);
        Status = ChangerClassSendSrbSynchronous(DeviceObject, Pass->Srb, Pass->Buffer, Pass->BufferSize,
                                                /* write */ FALSE);
    }
    if (Status == STATUS_DATA_OVERRUN && Pass->Srb->DataTransferLength <= Pass->BufferSize) {
        Status = STATUS_SUCCESS;
    }
    return Status;
}

// The most the full read can use for this request: the report header, a page
// header for each element type the request can return, and a generous
// descriptor for each element asked for. The device's own byte count only
// makes the read smaller: a kernel driver does not let a device size its
// non-paged allocations, and a count past the 24-bit allocation length would
// ask the device for the wrapped remainder.
MINIPORT_PAGED_CODE
ULONG ReportSizeLimit(const ELEMENT_STATUS_REQUEST* Request) {
    const ULONG64 PageTypes = Request->ElementType == AllElements ? RES_PAGE_TYPES_ALL_ELEMENTS : 1;
    const ULONG64 Limit = ESD_HEADER_LENGTH + PageTypes * ESP_HEADER_LENGTH +
                          (ULONG64)Request->NumberOfElements * RES_ROOM_PER_ELEMENT;
    return Limit < RES_MAX_ALLOCATION_LENGTH ? (ULONG)Limit : RES_MAX_ALLOCATION_LENGTH;
}

// The size probe: the report size is the header's BYTE COUNT OF REPORT
// AVAILABLE plus the header, within the request's limit. A device that
// refuses the probe outright may still answer the command itself; the full
// read then fetches the header alone.
MINIPORT_PAGED_CODE
NTSTATUS ProbeReportSize(PDEVICE_OBJECT DeviceObject, PCHANGER_MINIPORT_DATA Data,
                         const ELEMENT_STATUS_REQUEST* Request, ULONG* ReportSize) {
    READ_PASS Probe;
    if (!AllocatePass(&Probe, ProbeLength)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS Status = SendPass(DeviceObject, Data, Request, &Probe);
    if (NT_SUCCESS(Status)) {
        const ULONG Reported = ScsiGet24(Probe.Buffer + ESD_REPORT_BYTE_COUNT) + ESD_HEADER_LENGTH;
        const ULONG Limit = ReportSizeLimit(Request);
        *ReportSize = Reported < Limit ? Reported : Limit;
    } else if (Status == STATUS_INVALID_DEVICE_REQUEST) {
        *ReportSize = ProbeLength;
        Status = STATUS_SUCCESS;
    }
    ReleasePass(&Probe);
    return Status;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerGetElementStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG OutputBufferLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID SystemBuffer = Irp->AssociatedIrp.SystemBuffer;

    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CHANGER_READ_ELEMENT_STATUS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const CHANGER_READ_ELEMENT_STATUS* Record = (const CHANGER_READ_ELEMENT_STATUS*)SystemBuffer;
    ELEMENT_STATUS_REQUEST Request;
    Request.ElementType = Record->ElementList.Element.ElementType;
    Request.ElementAddress = Record->ElementList.Element.ElementAddress;
    Request.NumberOfElements = Record->ElementList.NumberOfElements;
    Request.VolumeTagInfo = Record->VolumeTagInfo;

    // The answer length is formed from the request and must fit the room;
    // a room too small for it is refused before anything is sent, the map
    // read included.
    if ((ULONG64)OutputBufferLength < (ULONG64)Request.NumberOfElements * sizeof(CHANGER_ELEMENT_STATUS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The map has an entry for each type up to the keypad and no further: a
    // type beyond it is refused before the stale map would be read again.
    if (!IsElementTypeInRange(Request.ElementType)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }
    // A map that changed since it was read is read again first; any failure
    // of that read means the request cannot be carried out now.
    if (!Data->AddressMap.Valid && !NT_SUCCESS(ReadElementAddressAssignment(DeviceObject))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An all-elements request starts at the lowest address and is not tested.
    if (Request.ElementType != AllElements &&
        !IsElementAddressValid(Data, Request.ElementType, Request.ElementAddress)) {
        return STATUS_ILLEGAL_ELEMENT_ADDRESS;
    }

    ULONG ReportSize = 0;
    NTSTATUS Status = ProbeReportSize(DeviceObject, Data, &Request, &ReportSize);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    READ_PASS Report;
    if (!AllocatePass(&Report, ReportSize)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Status = SendPass(DeviceObject, Data, &Request, &Report);
    if (NT_SUCCESS(Status)) {
        TranslateElementStatus(Report.Buffer, /* report size */ Report.BufferSize, Data,
                               /* count */ Request.NumberOfElements, Request.VolumeTagInfo, SystemBuffer,
                               /* room */ OutputBufferLength);
        const BOOLEAN Extended = ElementStatusEntryIsExtended(Request.NumberOfElements, OutputBufferLength);
        Irp->IoStatus.Information = (ULONG64)Request.NumberOfElements * ElementStatusEntrySize(Extended);
    }
    ReleasePass(&Report);
    return Status;
}
