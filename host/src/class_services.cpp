// The class services and kernel routine the miniport links against, with the
// platform's C names. Each one hands over to the host's C++ side.
#include <atomic>

#include "class_services_internal.h"
#include "host/class_driver.h"

namespace host {
namespace {

std::atomic<NTSTATUS> injectedInitializeStatus{STATUS_SUCCESS};

// The class driver takes only a whole, current record: 128 bytes and every
// one of the fifteen routines present, so it never has to test a slot again.
bool isCompleteTable(const MCD_INIT_DATA& table) {
    if (table.InitDataSize != sizeof(MCD_INIT_DATA)) {
        return false;
    }
    const void* const slots[] = {
        reinterpret_cast<const void*>(table.ChangerAdditionalExtensionSize),
        reinterpret_cast<const void*>(table.ChangerInitialize),
        reinterpret_cast<const void*>(table.ChangerError),
        reinterpret_cast<const void*>(table.ChangerPerformDiagnostics),
        reinterpret_cast<const void*>(table.ChangerGetParameters),
        reinterpret_cast<const void*>(table.ChangerGetStatus),
        reinterpret_cast<const void*>(table.ChangerGetProductData),
        reinterpret_cast<const void*>(table.ChangerSetAccess),
        reinterpret_cast<const void*>(table.ChangerGetElementStatus),
        reinterpret_cast<const void*>(table.ChangerInitializeElementStatus),
        reinterpret_cast<const void*>(table.ChangerSetPosition),
        reinterpret_cast<const void*>(table.ChangerExchangeMedium),
        reinterpret_cast<const void*>(table.ChangerMoveMedium),
        reinterpret_cast<const void*>(table.ChangerReinitializeUnit),
        reinterpret_cast<const void*>(table.ChangerQueryVolumeTags),
    };
    for (const void* slot : slots) {
        if (slot == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ClassDriver::failNextInitialize(NTSTATUS status) { injectedInitializeStatus = status; }

}  // namespace host

extern "C" {

// DriverObject->DriverExtension is the host's registration record while
// ClassDriver::load runs DriverEntry; without one the table is only checked.
NTSTATUS NTAPI ChangerClassInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                      PMCD_INIT_DATA MCDInitData) {
    (void)RegistryPath;  // this class driver reads no configuration
    const NTSTATUS injected = host::injectedInitializeStatus.exchange(STATUS_SUCCESS);
    if (injected != STATUS_SUCCESS) {
        return injected;
    }
    if (MCDInitData == nullptr || !host::isCompleteTable(*MCDInitData)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DriverObject != nullptr && DriverObject->DriverExtension != nullptr) {
        auto* registration = static_cast<host::Registration*>(DriverObject->DriverExtension);
        registration->table = *MCDInitData;
        registration->registered = true;
    }
    return STATUS_SUCCESS;
}

PVOID NTAPI ChangerClassAllocatePool(POOL_TYPE PoolType, ULONG NumberOfBytes) {
    return host::Pool::instance().allocate(PoolType, NumberOfBytes);
}

void NTAPI ChangerClassFreePool(PVOID PoolToFree) { host::Pool::instance().free(PoolToFree); }

NTSTATUS NTAPI ChangerClassSendSrbSynchronous(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb, PVOID Buffer,
                                              ULONG BufferSize, BOOLEAN WriteToDevice) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr || Srb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* extension = static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    auto* device = static_cast<host::ChangerDevice*>(extension->HostContext);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->sendSrbSynchronous(Srb, Buffer, BufferSize, WriteToDevice);
}

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const auto* left = static_cast<const UCHAR*>(Source1);
    const auto* right = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && left[equal] == right[equal]) {
        ++equal;
    }
    return equal;
}

}  // extern "C"
