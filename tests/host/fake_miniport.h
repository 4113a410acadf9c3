// An entry table of stand-in routines, so the host can be tested on its own:
// the tests decide what each routine does, and nothing of the real miniport
// (its start commands, its sense routine) takes part.
#pragma once

#include <gtest/gtest.h>
#include <mcd.h>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host/class_driver.h"
#include "scripted_device.h"

namespace hosttest {

// Slot numbers of the entry table, 1 .. 15, in MCD_INIT_DATA order.
enum Slot : int {
    kSlotExtensionSize = 1,
    kSlotInitialize,
    kSlotError,
    kSlotDiagnostics,
    kSlotGetParameters,
    kSlotGetStatus,
    kSlotGetProductData,
    kSlotSetAccess,
    kSlotGetElementStatus,
    kSlotInitializeElementStatus,
    kSlotSetPosition,
    kSlotExchangeMedium,
    kSlotMoveMedium,
    kSlotReinitializeUnit,
    kSlotQueryVolumeTags,
};

// What the stand-in routines do; reset before every test.
struct FakeMiniport {
    ULONG extensionSize = 152;
    NTSTATUS initializeStatus = STATUS_SUCCESS;
    // Called by the ChangerError stand-in; by default it leaves both alone.
    std::function<void(PSCSI_REQUEST_BLOCK, NTSTATUS*, BOOLEAN*)> onError;
    // Called by every command-routine stand-in.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onCommand;
    std::vector<int> slotsCalled;  // command slots, ChangerInitialize and diagnostics
    int errorCalls = 0;

    static FakeMiniport& instance();
    static MCD_INIT_DATA table();
    void reset() { *this = FakeMiniport{}; }
};

// A device started on the stand-in table against a scripted device.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FakeMiniport& fake() { return FakeMiniport::instance(); }

    // Sends one command through ChangerClassSendSrbSynchronous, as a miniport does.
    struct Sent {
        NTSTATUS status;
        SCSI_REQUEST_BLOCK srb;
    };
    Sent send(const test::Bytes& cdb, std::span<std::uint8_t> buffer = {}, bool writeToDevice = false,
              ULONG timeoutSeconds = 20);

    test::ScriptedDevice device;
    std::unique_ptr<host::ClassDriver> driver;
    std::unique_ptr<host::ChangerDevice> changer;
};

}  // namespace hosttest
