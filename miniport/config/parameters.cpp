// The changer parameters: element counts, numbering bases, feature flags and
// move and exchange capabilities, from three MODE SENSE(6) reads (SMC pages
// 1Dh Element Address Assignment, 1Eh Transport Geometry Parameters and 1Fh
// Device Capabilities), the product class and the cached inquiry data.
//
// One request block serves all three reads; the data buffers are taken one
// at a time, each released before the next is allocated. A read that fails
// ends the request with its status and leaves the record partly written.
#include "miniport.h"
#include "scsi_changer.h"

namespace {

constexpr ULONG DriveCleanTimeoutSeconds = 300;

// Feature bases by product class.
constexpr ULONG NuvexFeatures =
    CHANGER_PREDISMOUNT_EJECT_REQUIRED | CHANGER_STATUS_NON_VOLATILE | CHANGER_BAR_CODE_SCANNER_INSTALLED;
constexpr ULONG CommonFeatures = CHANGER_PREDISMOUNT_EJECT_REQUIRED | CHANGER_DRIVE_CLEANING_REQUIRED |
                                 CHANGER_POSITION_TO_ELEMENT | CHANGER_STATUS_NON_VOLATILE;

MINIPORT_PAGED_CODE
BOOLEAN IsQenClass(ULONG LibraryClass) {
    return LibraryClass == CHANGER_CLASS_QEN || LibraryClass == CHANGER_CLASS_QEN_AUTOLOADER;
}

// Reads one mode page (current values, no block descriptors) into a fresh,
// cleared buffer of Length bytes. On success *Page holds the answer and the
// caller releases it; on failure nothing is left allocated.
MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): page code, then allocation length, as MODE SENSE(6) orders them
NTSTATUS ReadModePage(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, UCHAR PageCode, ULONG Length,
                      PUCHAR* Page) {
    *Page = nullptr;
    PUCHAR Buffer = (PUCHAR)ChangerClassAllocatePool(NonPagedPoolCacheAligned, Length);
    if (Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Buffer, Length);
    RtlZeroMemory(Srb, sizeof(SCSI_REQUEST_BLOCK));
    Srb->CdbLength = CDB6_LENGTH;
    Srb->DataTransferLength = Length;
    Srb->TimeOutValue = TIMEOUT_SHORT_COMMAND;
    Srb->DataBuffer = Buffer;
    Srb->Cdb[0] = SCSIOP_MODE_SENSE;
    Srb->Cdb[MODE_SENSE_CDB_FLAGS] = MODE_SENSE_DBD;
    Srb->Cdb[MODE_SENSE_CDB_PAGE] = PageCode;
    Srb->Cdb[MODE_SENSE_CDB_ALLOCATION_LENGTH] = (UCHAR)Length;

    NTSTATUS Status = ChangerClassSendSrbSynchronous(DeviceObject, Srb, Buffer, Length, /* WriteToDevice */ FALSE);
    if (!NT_SUCCESS(Status)) {
        ChangerClassFreePool(Buffer);
        return Status;
    }
    *Page = Buffer;
    return Status;
}

// Page 1Dh: the counts and the constant fields; refreshes a stale map.
MINIPORT_PAGED_CODE
NTSTATUS ReadElementCounts(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, PCHANGER_MINIPORT_DATA Data,
                           PGET_CHANGER_PARAMETERS Parameters) {
    PUCHAR Page;
    NTSTATUS Status = ReadModePage(DeviceObject, Srb, MODE_PAGE_ELEMENT_ADDRESS, EAA_ANSWER_LENGTH, &Page);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    RtlZeroMemory(Parameters, sizeof(GET_CHANGER_PARAMETERS));
    Parameters->Size = sizeof(GET_CHANGER_PARAMETERS);
    Parameters->NumberTransportElements = ScsiGet16(&Page[EAA_NUMBER_TRANSPORT]);
    Parameters->NumberStorageElements = ScsiGet16(&Page[EAA_NUMBER_STORAGE]);
    Parameters->NumberIEElements = ScsiGet16(&Page[EAA_NUMBER_IEPORT]);
    Parameters->NumberDataTransferElements = ScsiGet16(&Page[EAA_NUMBER_DRIVE]);
    Parameters->NumberCleanerSlots = 0;
    Parameters->NumberOfDoors = 0;
    // Applications number slots, drives and ports from 1, the transport from 0.
    Parameters->FirstSlotNumber = 1;
    Parameters->FirstDriveNumber = 1;
    Parameters->FirstTransportNumber = 0;
    Parameters->FirstIEPortNumber = 1;
    Parameters->FirstCleanerSlotAddress = 0;
    Parameters->MagazineSize = 0;
    Parameters->DriveCleanTimeout = DriveCleanTimeoutSeconds;

    // A map that is still valid is left alone, even where these counts differ.
    if (!Data->AddressMap.Valid) {
        StoreElementAddressAssignment(&Data->AddressMap, Page);
    }

    ChangerClassFreePool(Page);
    return Status;
}

// Page 1Eh: the flip capability, and the features by product class.
MINIPORT_PAGED_CODE
NTSTATUS ReadTransportGeometry(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb,
                               const CHANGER_MINIPORT_DATA* Data, PGET_CHANGER_PARAMETERS Parameters) {
    PUCHAR Page;
    NTSTATUS Status = ReadModePage(DeviceObject, Srb, MODE_PAGE_TRANSPORT_GEOMETRY, TGP_ANSWER_LENGTH, &Page);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    ULONG Features0 = (Page[TGP_ROTATE] & TGP_ROTATE_BIT) ? CHANGER_MEDIUM_FLIP : 0;
    ULONG Features1 = 0;
    if (Data->LibraryClass == CHANGER_CLASS_NUVEX) {
        Features0 |= NuvexFeatures;
    } else {
        Features0 |= CommonFeatures;
        if (Data->InquiryData[INQUIRY_VENDOR_SPECIFIC_LAST] & INQUIRY_BARCODE_READER) {
            Features0 |= CHANGER_BAR_CODE_SCANNER_INSTALLED;
        }
    }

    // No lock capability is announced, although lock requests are carried out.
    Parameters->LockUnlockCapabilities = 0;
    Parameters->PositionCapabilities = Parameters->NumberIEElements != 0
                                           ? CHANGER_TO_SLOT | CHANGER_TO_IEPORT | CHANGER_TO_DRIVE
                                           : CHANGER_TO_SLOT | CHANGER_TO_DRIVE;

    if (IsQenClass(Data->LibraryClass)) {
        Features0 |= CHANGER_EXCHANGE_MEDIA;
    }
    if (Parameters->NumberIEElements != 0) {
        Features0 |= CHANGER_REPORT_IEPORT_STATE;
        if (Data->LibraryClass == CHANGER_CLASS_QEN) {
            Features0 |= CHANGER_OPEN_IEPORT;
        }
        Features1 = CHANGER_IEPORT_USER_CONTROL_CLOSE;
        if (Data->LibraryClass == CHANGER_CLASS_QEN_AUTOLOADER) {
            Features1 |= CHANGER_IEPORT_USER_CONTROL_OPEN;
        }
    }
    Parameters->Features0 = Features0;
    Parameters->Features1 = Features1;

    ChangerClassFreePool(Page);
    return Status;
}

// Page 1Fh: which elements can store media, and the move and exchange
// capabilities (bits 0-3: to transport, storage, import/export, data transfer).
MINIPORT_PAGED_CODE
NTSTATUS ReadDeviceCapabilities(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb,
                                PGET_CHANGER_PARAMETERS Parameters) {
    PUCHAR Page;
    NTSTATUS Status = ReadModePage(DeviceObject, Srb, MODE_PAGE_DEVICE_CAPABILITIES, DCP_ANSWER_LENGTH, &Page);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    const UCHAR Storage = Page[DCP_STORAGE];
    if (Storage & DCP_STORAGE_TRANSPORT) {
        Parameters->Features0 |= CHANGER_STORAGE_TRANSPORT;
    }
    if (Storage & DCP_STORAGE_SLOT) {
        Parameters->Features0 |= CHANGER_STORAGE_SLOT;
    }
    if (Storage & DCP_STORAGE_IEPORT) {
        Parameters->Features0 |= CHANGER_STORAGE_IEPORT;
    }
    if (Storage & DCP_STORAGE_DRIVE) {
        Parameters->Features0 |= CHANGER_STORAGE_DRIVE;
    }
    Parameters->Features1 |= CHANGER_CLEANER_OPS_NOT_SUPPORTED;

    const UCHAR* MoveFrom = &Page[DCP_MOVE_FROM];
    Parameters->MoveFromTransport = MoveFrom[DCP_FROM_TRANSPORT] & DCP_CAPABILITY_MASK;
    Parameters->MoveFromSlot = MoveFrom[DCP_FROM_STORAGE] & DCP_CAPABILITY_MASK;
    Parameters->MoveFromIePort = MoveFrom[DCP_FROM_IEPORT] & DCP_CAPABILITY_MASK;
    Parameters->MoveFromDrive = MoveFrom[DCP_FROM_DRIVE] & DCP_CAPABILITY_MASK;
    const UCHAR* ExchangeFrom = &Page[DCP_EXCHANGE_FROM];
    Parameters->ExchangeFromTransport = ExchangeFrom[DCP_FROM_TRANSPORT] & DCP_CAPABILITY_MASK;
    Parameters->ExchangeFromSlot = ExchangeFrom[DCP_FROM_STORAGE] & DCP_CAPABILITY_MASK;
    Parameters->ExchangeFromIePort = ExchangeFrom[DCP_FROM_IEPORT] & DCP_CAPABILITY_MASK;
    Parameters->ExchangeFromDrive = ExchangeFrom[DCP_FROM_DRIVE] & DCP_CAPABILITY_MASK;

    ChangerClassFreePool(Page);
    return Status;
}

}  // namespace

MINIPORT_PAGED_CODE
NTSTATUS NTAPI ChangerGetParameters(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The class driver sizes the output room first; the record is never
    // written past a smaller room all the same.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength <
        sizeof(GET_CHANGER_PARAMETERS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PCHANGER_MINIPORT_DATA Data = ChangerMiniportData(DeviceObject);
    PGET_CHANGER_PARAMETERS Parameters = (PGET_CHANGER_PARAMETERS)Irp->AssociatedIrp.SystemBuffer;

    PSCSI_REQUEST_BLOCK Srb = ChangerAllocateRequestBlock();
    if (Srb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS Status = ReadElementCounts(DeviceObject, Srb, Data, Parameters);
    if (NT_SUCCESS(Status)) {
        Status = ReadTransportGeometry(DeviceObject, Srb, Data, Parameters);
    }
    if (NT_SUCCESS(Status)) {
        Status = ReadDeviceCapabilities(DeviceObject, Srb, Parameters);
    }

    ChangerClassFreePool(Srb);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Irp->IoStatus.Information = sizeof(GET_CHANGER_PARAMETERS);
    return STATUS_SUCCESS;
}
