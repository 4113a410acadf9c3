// Loading the miniport and starting devices.
#include "class_services_internal.h"
#include "host/class_driver.h"

namespace host {

// DriverEntry runs against a registration record on this stack frame; ChangerClassInitialize finds
// it through DriverExtension and copies the entry table into it.
Result<std::unique_ptr<ClassDriver>> ClassDriver::load() {
    Registration registration;
    DRIVER_OBJECT driver{};
    driver.DriverExtension = &registration;
    UNICODE_STRING registryPath{};

    const NTSTATUS status = DriverEntry(&driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        return Error{"the miniport did not load: DriverEntry answered " + formatStatus(status) +
                         "; its entry table was refused, check that every slot is filled",
                     status};
    }
    // Success alone does not prove that a table arrived, so the flag is tested too.
    if (!registration.registered) {
        return Error{"the miniport did not load: DriverEntry succeeded without registering its entry table",
                     STATUS_INVALID_PARAMETER};
    }
    return std::make_unique<ClassDriver>(registration.table);
}

// Returns the device even when its initialization failed, so callers must check startStatus().
std::unique_ptr<ChangerDevice> ClassDriver::startDevice(ScsiDevice& device, DeviceSettings settings) {
    auto changer = std::make_unique<ChangerDevice>(ChangerDevice::Key{}, table_, device, settings);
    changer->start();
    return changer;
}

}  // namespace host
