/*
 * Builds an entry table whose plain function pointers all consult one process-wide FakeMiniport,
 * because such pointers cannot carry test state of their own. A test sets statuses and hooks in
 * that object, lets the host call through the table, then reads back which slots ran and how often
 * the error routine was called. The fixture resets the object before it starts the device and
 * again after the test, so nothing leaks from one test into the next.
 */
#include "fake_miniport.h"

#include <cstring>

namespace hosttest {
namespace {

FakeMiniport& fake() { return FakeMiniport::instance(); }

ULONG NTAPI fakeExtensionSize() { return fake().extensionSize; }

NTSTATUS NTAPI fakeInitialize(PDEVICE_OBJECT) {
    fake().slotsCalled.push_back(kSlotInitialize);
    return fake().initializeStatus;
}

void NTAPI fakeError(PDEVICE_OBJECT, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status, BOOLEAN* retry) {
    ++fake().errorCalls;
    // Without a hook, status and retry keep the values the host passed in; calling an empty
    // std::function would throw.
    if (fake().onError) {
        fake().onError(srb, status, retry);
    }
}

NTSTATUS NTAPI fakeDiagnostics(PDEVICE_OBJECT, PWMI_CHANGER_PROBLEM_DEVICE_ERROR problem) {
    fake().slotsCalled.push_back(kSlotDiagnostics);
    problem->ChangerProblemType = DeviceProblemHardware;
    return STATUS_SUCCESS;
}

// Each table entry gets its own instantiation, so a routine knows its slot number although the
// host passes only the device object and the IRP.
template <int SlotNumber>
NTSTATUS NTAPI fakeCommand(PDEVICE_OBJECT deviceObject, PIRP irp) {
    fake().slotsCalled.push_back(SlotNumber);
    return fake().onCommand ? fake().onCommand(deviceObject, irp) : STATUS_SUCCESS;
}

}  // namespace

FakeMiniport& FakeMiniport::instance() {
    static FakeMiniport miniport;
    return miniport;
}

MCD_INIT_DATA FakeMiniport::table() {
    // Zeroes the table first, so a field not assigned below is null or 0.
    MCD_INIT_DATA table{};
    table.InitDataSize = sizeof table;
    table.ChangerAdditionalExtensionSize = fakeExtensionSize;
    table.ChangerInitialize = fakeInitialize;
    table.ChangerError = fakeError;
    table.ChangerPerformDiagnostics = fakeDiagnostics;
    table.ChangerGetParameters = fakeCommand<kSlotGetParameters>;
    table.ChangerGetStatus = fakeCommand<kSlotGetStatus>;
    table.ChangerGetProductData = fakeCommand<kSlotGetProductData>;
    table.ChangerSetAccess = fakeCommand<kSlotSetAccess>;
    table.ChangerGetElementStatus = fakeCommand<kSlotGetElementStatus>;
    table.ChangerInitializeElementStatus = fakeCommand<kSlotInitializeElementStatus>;
    table.ChangerSetPosition = fakeCommand<kSlotSetPosition>;
    table.ChangerExchangeMedium = fakeCommand<kSlotExchangeMedium>;
    table.ChangerMoveMedium = fakeCommand<kSlotMoveMedium>;
    table.ChangerReinitializeUnit = fakeCommand<kSlotReinitializeUnit>;
    table.ChangerQueryVolumeTags = fakeCommand<kSlotQueryVolumeTags>;
    return table;
}

void HostTest::SetUp() {
    host::Pool::instance().reset();
    fake().reset();
    driver = std::make_unique<host::ClassDriver>(FakeMiniport::table());
    changer = driver->startDevice(device);
    // Drops whatever the start recorded, so a test sees only the slots its own requests reach.
    fake().slotsCalled.clear();
}

void HostTest::TearDown() {
    // The device goes first, so that memory it held is not counted as outstanding below.
    changer.reset();
    device.expectConsumed();
    EXPECT_EQ(host::Pool::instance().outstanding(), 0u);
    host::Pool::instance().reset();
    fake().reset();
}

HostTest::Sent HostTest::send(const test::Bytes& cdb, std::span<std::uint8_t> buffer, bool writeToDevice,
                              ULONG timeoutSeconds) {
    Sent sent{};
    sent.srb.CdbLength = static_cast<UCHAR>(cdb.size());
    sent.srb.TimeOutValue = timeoutSeconds;
    // The block is zeroed, so bytes past the command stay 0; the command must fit the 16 bytes of
    // Cdb.
    std::memcpy(sent.srb.Cdb, cdb.data(), cdb.size());
    sent.status = ChangerClassSendSrbSynchronous(changer->deviceObject(), &sent.srb,
                                                 buffer.empty() ? nullptr : buffer.data(),
                                                 static_cast<ULONG>(buffer.size()), writeToDevice ? TRUE : FALSE);
    return sent;
}

}  // namespace hosttest
