// Loading the miniport and starting devices.
#include <cstdlib>

#include "class_services_internal.h"
#include "host/class_driver.h"
#include "host/driver_image.h"
#include "base/untrusted_text.h"

namespace host {
namespace {

// The slots of the entry table with their names, for a refusal that names one.
struct NamedSlot {
    const char* name;
    const void* routine;
};

// loadImage walks this list to check each routine's address, so a slot left out here would go
// unchecked; the rows have to keep step with the slots that isCompleteTable tests.
std::array<NamedSlot, 15> namedSlots(const MCD_INIT_DATA& table) {
    // The slots have differing function pointer types, so a generic lambda turns each into the one
    // pointer type the array holds; the result is compared and printed, not called.
    auto routine = [](auto pointer) { return reinterpret_cast<const void*>(pointer); };
    return {{
        {"ChangerAdditionalExtensionSize", routine(table.ChangerAdditionalExtensionSize)},
        {"ChangerInitialize", routine(table.ChangerInitialize)},
        {"ChangerError", routine(table.ChangerError)},
        {"ChangerPerformDiagnostics", routine(table.ChangerPerformDiagnostics)},
        {"ChangerGetParameters", routine(table.ChangerGetParameters)},
        {"ChangerGetStatus", routine(table.ChangerGetStatus)},
        {"ChangerGetProductData", routine(table.ChangerGetProductData)},
        {"ChangerSetAccess", routine(table.ChangerSetAccess)},
        {"ChangerGetElementStatus", routine(table.ChangerGetElementStatus)},
        {"ChangerInitializeElementStatus", routine(table.ChangerInitializeElementStatus)},
        {"ChangerSetPosition", routine(table.ChangerSetPosition)},
        {"ChangerExchangeMedium", routine(table.ChangerExchangeMedium)},
        {"ChangerMoveMedium", routine(table.ChangerMoveMedium)},
        {"ChangerReinitializeUnit", routine(table.ChangerReinitializeUnit)},
        {"ChangerQueryVolumeTags", routine(table.ChangerQueryVolumeTags)},
    }};
}

// DriverEntry, linked in or from an image, with the registration record
// behind the driver object; the table, or why there is none.
base::Result<MCD_INIT_DATA> callDriverEntry(DRIVER_INITIALIZE entry) {
    // Lives on this frame alone: ChangerClassInitialize fills it through DriverExtension while
    // entry runs, and the table is copied out on return, so the driver object must not be used
    // after this call.
    Registration registration;
    DRIVER_OBJECT driver{};
    driver.DriverExtension = &registration;
    UNICODE_STRING registryPath{};

    const NTSTATUS status = entry(&driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        return base::Error{"the miniport did not load: DriverEntry answered " + formatStatus(status) +
                         "; its entry table was refused, check that every slot is filled",
                           status};
    }
    // A DriverEntry can answer success without having called ChangerClassInitialize; the flag
    // tells that case apart, which would otherwise go on with fifteen null slots.
    if (!registration.registered) {
        return base::Error{"the miniport did not load: DriverEntry succeeded without registering its entry table",
                           STATUS_INVALID_PARAMETER};
    }
    return registration.table;
}

}  // namespace

base::Result<std::unique_ptr<ClassDriver>> ClassDriver::load() {
    const char* image = std::getenv(kMiniportImageVariable);
    // An unset variable and an empty one both choose the linked-in miniport; the null test has to
    // come before the first character is read.
    return image != nullptr && *image != '\0' ? loadImage(image) : loadLinked();
}

base::Result<std::unique_ptr<ClassDriver>> ClassDriver::load(const std::string& imagePath) {
    return imagePath.empty() ? load() : loadImage(imagePath);
}

base::Result<std::unique_ptr<ClassDriver>> ClassDriver::loadLinked() {
    auto table = callDriverEntry(&DriverEntry);
    if (!table) {
        return table.error();
    }
    return std::make_unique<ClassDriver>(table.value());
}

base::Result<std::unique_ptr<ClassDriver>> ClassDriver::loadImage(const std::string& imagePath) {
    auto mapped = DriverImage::load(imagePath);
    if (!mapped) {
        return mapped.error();
    }
    // Ownership is shared because startDevice passes the image on to the device, whose table
    // points into its code.
    std::shared_ptr<DriverImage> image = std::move(mapped).value();
    auto table = callDriverEntry(image->entryPoint());
    if (!table) {
        return table.error();
    }
    // Has to come after DriverEntry has run, which may itself lie in INIT, and before the loop
    // below, since isResidentCode turns down an INIT routine only once its section is marked
    // discarded.
    image->discardInitialization();
    for (const NamedSlot& slot : namedSlots(table.value())) {
        if (!image->isResidentCode(slot.routine)) {
            const auto at = reinterpret_cast<std::uintptr_t>(slot.routine);
            // The lower bound is tested first so that the subtraction cannot wrap; describe
            // expects an address inside the image, so any other gets a fixed text.
            const bool inImage = at >= image->base() && at - image->base() < image->size();
            return base::Error{"the miniport in " + image->shownName() + " registered " + slot.name + " at " +
                             (inImage ? image->describe(at) : "an address outside the image") +
                             ", which is not code that stays after load; the platform frees INIT once "
                             "DriverEntry returns",
                               STATUS_INVALID_PARAMETER};
        }
    }
    return std::make_unique<ClassDriver>(table.value(), std::move(image));
}

// A failed ChangerInitialize still yields a device: start() records the status and the device is
// returned either way, so the caller has to read startStatus().
std::unique_ptr<ChangerDevice> ClassDriver::startDevice(base::ScsiDevice& device, DeviceSettings settings) {
    auto changer = std::make_unique<ChangerDevice>(ChangerDevice::Key{}, table_, image_, device, settings);
    changer->start();
    return changer;
}

}  // namespace host
