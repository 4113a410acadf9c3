// The changer requests chgr makes, each one I/O control request through the
// host's class driver and the miniport's entry table, with the platform's
// request and answer records. Nothing here builds a SCSI command.
#pragma once

#include <mcd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "host/class_driver.h"
#include "host/result.h"

namespace chgr {

class Changer {
public:
    explicit Changer(host::ChangerDevice& device);

    void setTrace(bool on) { trace_ = on; }

    host::Result<GET_CHANGER_PARAMETERS> parameters();
    host::Result<CHANGER_PRODUCT_DATA> productData();
    // The entries of COUNT elements of TYPE from FIRST (relative numbers),
    // in the extended entry form.
    host::Result<std::vector<CHANGER_ELEMENT_STATUS_EX>> elementStatus(ELEMENT_TYPE type, ULONG first, ULONG count,
                                                                        bool labels);
    host::Result<void> initializeElementStatus(bool barCodeScan);
    host::Result<void> move(CHANGER_ELEMENT source, CHANGER_ELEMENT destination);
    host::Result<void> exchange(CHANGER_ELEMENT source, CHANGER_ELEMENT first, CHANGER_ELEMENT second);
    host::Result<void> position(CHANGER_ELEMENT destination);
    host::Result<void> setAccess(CHANGER_ELEMENT element, ULONG control);
    host::Result<void> unitReady();
    host::Result<void> selfTest();

    // The sense data of the last attempt of the last failed request, once.
    std::optional<std::vector<std::uint8_t>> takeSense();

    // The status the last failed request ended with.
    NTSTATUS lastStatus() const { return lastStatus_; }

private:
    host::Result<host::ControlResult> request(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength,
                                              const char* what);
    host::Result<void> finish(NTSTATUS status);
    void onEvent(const host::TraceEvent& event);

    host::ChangerDevice& device_;
    bool trace_ = false;
    std::vector<std::uint8_t> attemptSense_;
    std::optional<std::vector<std::uint8_t>> failedSense_;
    NTSTATUS lastStatus_ = STATUS_SUCCESS;
};

}  // namespace chgr
