// The class driver around the miniport: registration, device start, the size
// checks of each request and buffered I/O.
#include <algorithm>
#include <ostream>
#include <cstring>
#include <string>

#include "fake_miniport.h"

namespace hosttest {
namespace {

using test::Bytes;

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

TEST(Registration, LoadsTheMiniportThroughDriverEntry) {
    auto driver = host::ClassDriver::load();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    // 128 is the eight bytes up to the first pointer plus fifteen pointers of eight bytes: 8 + 15
    // * 8. Adding or dropping a slot changes this number and the slot range used further down.
    EXPECT_EQ(driver.value()->table().InitDataSize, 128u);
}

TEST(Registration, PassesARefusedRegistrationThrough) {
    // Must come before the load it is meant for, because the next initialization consumes it. The
    // second load below runs without arming it again and has to succeed.
    host::ClassDriver::failNextInitialize(STATUS_INSUFFICIENT_RESOURCES);
    auto refused = host::ClassDriver::load();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(refused.error().message.find("0xC000009A"), std::string::npos) << refused.error().message;

    auto again = host::ClassDriver::load();
    EXPECT_TRUE(again.ok()) << "the injected failure is for one load only";
}

TEST(Registration, RefusesARecordOfAnotherSize) {
    // 127 and 129 sit on either side of the accepted 128, so the check has to be for equality. A
    // minimum-size check would let 129 and 256 through.
    for (ULONG size : {0u, 127u, 129u, 256u}) {
        MCD_INIT_DATA table = FakeMiniport::table();
        table.InitDataSize = size;
        EXPECT_EQ(ChangerClassInitialize(nullptr, nullptr, &table), STATUS_INVALID_PARAMETER) << size;
    }
    EXPECT_EQ(ChangerClassInitialize(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// The parameter is the 1-based slot number, which the test turns into a byte offset.
class NullSlotTest : public ::testing::TestWithParam<int> {};

TEST_P(NullSlotTest, RefusesARecordWithAnEmptySlot) {
    MCD_INIT_DATA table = FakeMiniport::table();
    // Slot n (1-based) is the n-th pointer after InitDataSize, at 8 * n.
    void* empty = nullptr;
    // Slot 1 clears bytes 8 to 15 and slot 15 clears bytes 120 to 127, the last of the 128-byte
    // record. A larger parameter would write past the end of the local table.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&table) + 8 * GetParam(), &empty, sizeof empty);
    EXPECT_EQ(ChangerClassInitialize(nullptr, nullptr, &table), STATUS_INVALID_PARAMETER);
}

// Range leaves out its upper bound, so this runs slots 1 to 15.
INSTANTIATE_TEST_SUITE_P(EachSlot, NullSlotTest, ::testing::Range(1, 16));

// The control for the refusals above: the same table, unmodified, is accepted, so each refusal
// comes from the one field that was changed.
TEST(Registration, AcceptsACompleteRecord) {
    MCD_INIT_DATA table = FakeMiniport::table();
    EXPECT_EQ(ChangerClassInitialize(nullptr, nullptr, &table), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Device start
// ---------------------------------------------------------------------------

TEST_F(HostTest, StartGivesTheMiniportAZeroedRecordAndTheDefaultTimeout) {
    auto* extension = static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(changer->deviceObject()->DeviceExtension);
    // Asserted rather than expected because all_of is true for an empty range, and the zero check
    // below would then prove nothing.
    ASSERT_EQ(changer->driverData().size(), 152u);
    // Compares addresses, not contents: the extension has to point at the very bytes that
    // driverData() exposes, since other tests read and write the record through that view.
    EXPECT_EQ(extension->CommonExtension.DriverData, changer->driverData().data());
    EXPECT_TRUE(std::all_of(changer->driverData().begin(), changer->driverData().end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(extension->TimeOutValue, 600u);
    EXPECT_EQ(host::Pool::instance().attempts(), 0u) << "the record is the host's, not pool";
}

TEST_F(HostTest, StartTakesTheRecordSizeAndTimeoutItIsGiven) {
    // Both settings have to be in place before startDevice, which calls the initialize slot during
    // the start.
    fake().extensionSize = 40;
    fake().initializeStatus = STATUS_IO_DEVICE_ERROR;
    auto other = driver->startDevice(device, {.defaultTimeoutSeconds = 1800});
    auto* extension = static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(other->deviceObject()->DeviceExtension);
    EXPECT_EQ(other->driverData().size(), 40u);
    EXPECT_EQ(extension->TimeOutValue, 1800u);
    // A failing initialize still yields a device object that can be inspected; the failure is
    // reported through startStatus().
    EXPECT_EQ(other->startStatus(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(fake().slotsCalled, std::vector<int>{kSlotInitialize});
}

TEST_F(HostTest, RestartCallsInitializeAgainOnTheSameRecord) {
    // A marker byte that would be lost if restart() replaced or zeroed the record. The failing
    // status set next shows that restart() both returns the new result and stores it as the start
    // status.
    changer->driverData()[0] = 0x42;
    fake().initializeStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(changer->restart(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(changer->startStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(changer->driverData()[0], 0x42);
}

TEST_F(HostTest, DiagnosticsGoToTheirSlot) {
    // Starts as DeviceProblemNone so that DeviceProblemHardware afterwards can only have been
    // written during the call.
    WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{DeviceProblemNone};
    EXPECT_EQ(changer->performDiagnostics(problem), STATUS_SUCCESS);
    EXPECT_EQ(problem.ChangerProblemType, DeviceProblemHardware);
    EXPECT_EQ(fake().slotsCalled, std::vector<int>{kSlotDiagnostics});
}

// ---------------------------------------------------------------------------
// Size checks: nothing reaches the miniport or the device when they fail
// ---------------------------------------------------------------------------

struct SizeRow {
    // Also becomes the test name suffix, so it must be unique within the table and hold only
    // characters that GoogleTest accepts in a name.
    const char* name;
    ULONG code;
    std::size_t inputSize;
    ULONG outputLength;
    ULONG elementCount;  // NumberOfElements at offset 8 of the input, when it has room
    NTSTATUS expected;   // STATUS_SUCCESS: the slot is called
    // 0 means no slot may be called; the test also derives the expected reachedMiniport from it.
    int slot;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const SizeRow& row, std::ostream* out) { *out << row.name; }

constexpr ULONG kParameters = IOCTL_CHANGER_GET_PARAMETERS;
constexpr ULONG kElementStatus = IOCTL_CHANGER_GET_ELEMENT_STATUS;

// Most codes get a row at the exact size and others one byte short on each side. When both sides
// are short, the input error wins. Element status needs 100 bytes per element: three elements pass
// with 300 and fail with 299, while 468 is 3 * 156. A count of zero is refused however large the
// output is. In the wrapping row the full product is 0x3200000000, more than any 32-bit length, so
// it is too small even at 0xFFFFFFFF.
const SizeRow kSizeRows[] = {
    {"ParametersExact", kParameters, 0, 60, 0, STATUS_SUCCESS, kSlotGetParameters},
    {"ParametersShortOutput", kParameters, 0, 59, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"StatusNoBuffers", IOCTL_CHANGER_GET_STATUS, 0, 0, 0, STATUS_SUCCESS, kSlotGetStatus},
    {"ProductDataExact", IOCTL_CHANGER_GET_PRODUCT_DATA, 0, 61, 0, STATUS_SUCCESS, kSlotGetProductData},
    {"ProductDataShortOutput", IOCTL_CHANGER_GET_PRODUCT_DATA, 0, 60, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"AccessExact", IOCTL_CHANGER_SET_ACCESS, 12, 12, 0, STATUS_SUCCESS, kSlotSetAccess},
    {"AccessShortInput", IOCTL_CHANGER_SET_ACCESS, 11, 12, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"AccessShortOutput", IOCTL_CHANGER_SET_ACCESS, 12, 11, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"AccessBothShortInputFirst", IOCTL_CHANGER_SET_ACCESS, 4, 0, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"ElementStatusExact", kElementStatus, 16, 300, 3, STATUS_SUCCESS, kSlotGetElementStatus},
    {"ElementStatusRoomForLargeEntries", kElementStatus, 16, 468, 3, STATUS_SUCCESS, kSlotGetElementStatus},
    {"ElementStatusShortOutput", kElementStatus, 16, 299, 3, STATUS_BUFFER_TOO_SMALL, 0},
    {"ElementStatusShortInput", kElementStatus, 15, 300, 3, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"ElementStatusNoElements", kElementStatus, 16, 1000, 0, STATUS_INVALID_PARAMETER, 0},
    // 0x80000000 * 100 wraps to 0 in 32 bits; the product must not.
    {"ElementStatusCountThatWraps", kElementStatus, 16, 0xFFFFFFFF, 0x80000000, STATUS_BUFFER_TOO_SMALL, 0},
    {"InitializeStatusExact", IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, 16, 16, 0, STATUS_SUCCESS,
     kSlotInitializeElementStatus},
    {"InitializeStatusShortInput", IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, 15, 16, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"InitializeStatusShortOutput", IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, 16, 15, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"PositionExact", IOCTL_CHANGER_SET_POSITION, 20, 20, 0, STATUS_SUCCESS, kSlotSetPosition},
    {"PositionShortInput", IOCTL_CHANGER_SET_POSITION, 19, 20, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"PositionShortOutput", IOCTL_CHANGER_SET_POSITION, 20, 19, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"ExchangeExact", IOCTL_CHANGER_EXCHANGE_MEDIUM, 36, 36, 0, STATUS_SUCCESS, kSlotExchangeMedium},
    {"ExchangeShortInput", IOCTL_CHANGER_EXCHANGE_MEDIUM, 35, 36, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"ExchangeShortOutput", IOCTL_CHANGER_EXCHANGE_MEDIUM, 36, 35, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"MoveExact", IOCTL_CHANGER_MOVE_MEDIUM, 28, 28, 0, STATUS_SUCCESS, kSlotMoveMedium},
    {"MoveShortInput", IOCTL_CHANGER_MOVE_MEDIUM, 27, 28, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
    {"MoveShortOutput", IOCTL_CHANGER_MOVE_MEDIUM, 28, 27, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"ReinitializeUnchecked", IOCTL_CHANGER_REINITIALIZE_TRANSPORT, 0, 0, 0, STATUS_SUCCESS, kSlotReinitializeUnit},
    {"QueryVolumeTagsUnchecked", IOCTL_CHANGER_QUERY_VOLUME_TAGS, 0, 0, 0, STATUS_SUCCESS, kSlotQueryVolumeTags},
    {"UnknownCode", 0x00304030, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"UnknownCodeNearAKnownOne", IOCTL_CHANGER_GET_PARAMETERS | 0x1, 0, 60, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
};

class SizeCheckTest : public HostTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(SizeCheckTest, ChecksBeforeTheMiniport) {
    const SizeRow& row = GetParam();
    Bytes input(row.inputSize, 0);
    // The count fills bytes 8 to 11, so 12 bytes is the least that can hold it. The 15-byte
    // element status row therefore still carries its count of 3 and is refused for its length
    // alone.
    if (input.size() >= 12) {
        std::memcpy(input.data() + 8, &row.elementCount, sizeof row.elementCount);
    }
    const host::ControlResult result = changer->deviceControl(row.code, input, row.outputLength);
    EXPECT_EQ(result.status, row.expected) << host::formatStatus(result.status);
    const std::vector<int> expectedSlots = row.slot == 0 ? std::vector<int>{} : std::vector<int>{row.slot};
    EXPECT_EQ(fake().slotsCalled, expectedSlots);
    EXPECT_EQ(result.reachedMiniport, row.slot != 0);
    // Holds for the accepted rows too: the fake's slots answer without sending the device a
    // command.
    EXPECT_TRUE(device.seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SizeCheckTest, ::testing::ValuesIn(kSizeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Buffered I/O
// ---------------------------------------------------------------------------

TEST_F(HostTest, OneSystemBufferCarriesTheRequestAndTheAnswer) {
    // Two elements need 2 * 100 = 200 bytes. Asking for 250 passes the size check and leaves 50
    // bytes that the miniport does not write.
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element.ElementType = ChangerSlot;
    request.ElementList.NumberOfElements = 2;
    fake().onCommand = [&](PDEVICE_OBJECT, PIRP irp) {
        const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
        EXPECT_EQ(parameters.IoControlCode, IOCTL_CHANGER_GET_ELEMENT_STATUS);
        EXPECT_EQ(parameters.InputBufferLength, 16u);
        EXPECT_EQ(parameters.OutputBufferLength, 250u);
        // Information starts at zero, so the byte count seen by the caller is the one the miniport
        // sets.
        EXPECT_EQ(irp->IoStatus.Information, 0u);
        auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(std::memcmp(buffer, &request, sizeof request), 0) << "the input is copied in";
        // Byte 16 is the first one after the copied input. The fill value there lets the test tell
        // untouched bytes from answered ones.
        EXPECT_EQ(buffer[16], host::kUnwrittenByte);
        // Overwrites the request, since input and output share this buffer; a miniport must read
        // what it needs from the request before it writes the answer.
        std::memset(buffer, 0x77, 200);
        irp->IoStatus.Information = 200;
        return STATUS_SUCCESS;
    };
    const host::ControlResult result = changer->deviceControl(IOCTL_CHANGER_GET_ELEMENT_STATUS, request, 250);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 200u);
    // The output is cut to Information, 200 bytes, and not to the 250 that were asked for.
    EXPECT_EQ(result.output, Bytes(200, 0x77));
    // The larger of 16 and 250. Asserted because the iterator at offset 200 below is only valid if
    // the buffer is that long.
    ASSERT_EQ(result.systemBuffer.size(), 250u);
    EXPECT_TRUE(std::all_of(result.systemBuffer.begin() + 200, result.systemBuffer.end(),
                            [](auto b) { return b == host::kUnwrittenByte; }));
}

TEST_F(HostTest, TheSystemBufferIsAsLargeAsTheLargerSide) {
    fake().onCommand = [](PDEVICE_OBJECT, PIRP) { return STATUS_ILLEGAL_ELEMENT_ADDRESS; };
    CHANGER_MOVE_MEDIUM move{};
    const host::ControlResult result = changer->deviceControl(IOCTL_CHANGER_MOVE_MEDIUM, move, 100);
    EXPECT_EQ(result.status, STATUS_ILLEGAL_ELEMENT_ADDRESS);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(result.output.empty());
    ASSERT_EQ(result.systemBuffer.size(), 100u);
    // The move request takes bytes 0 to 27, so 28 to 99 must still hold the fill value even though
    // the request failed.
    EXPECT_TRUE(std::all_of(result.systemBuffer.begin() + 28, result.systemBuffer.end(),
                            [](auto b) { return b == host::kUnwrittenByte; }));

    // The reverse case: 64 bytes in and 28 out give a 64-byte buffer. The whole input is copied,
    // including the part beyond the 28 bytes the request needs, so no fill bytes remain.
    const Bytes longInput(64, 0x01);
    const host::ControlResult longer = changer->deviceControl(IOCTL_CHANGER_MOVE_MEDIUM, longInput, 28);
    EXPECT_EQ(longer.systemBuffer, longInput);
}

// The caller's memory as the system buffer: the answer is left where the
// miniport wrote it, and the bytes it did not write stay the caller's.
TEST_F(HostTest, ARequestInTheCallersMemoryIsAnsweredThere) {
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element.ElementType = ChangerSlot;
    request.ElementList.NumberOfElements = 2;
    // 0x5A differs from the 0x77 of the answer, so the last 50 bytes show whether anything beyond
    // the answer was touched.
    Bytes room(250, 0x5A);
    std::memcpy(room.data(), &request, sizeof request);
    fake().onCommand = [&](PDEVICE_OBJECT, PIRP irp) {
        const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
        // The same address, not merely equal bytes: the miniport works directly in the caller's
        // memory.
        EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, room.data());
        EXPECT_EQ(parameters.InputBufferLength, 16u);
        EXPECT_EQ(parameters.OutputBufferLength, 250u);
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x77, 200);
        irp->IoStatus.Information = 200;
        return STATUS_SUCCESS;
    };
    // The size of the room serves as the output length, and the last argument says how many of its
    // leading bytes are the request.
    const host::ControlStatus answer = changer->deviceControlInPlace(kElementStatus, room, sizeof request);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_TRUE(answer.reachedMiniport);
    EXPECT_EQ(answer.information, 200u);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + 200), Bytes(200, 0x77));
    EXPECT_EQ(Bytes(room.begin() + 200, room.end()), Bytes(50, 0x5A));

    // Refused before the miniport: an input longer than the memory, and the
    // class driver's own size check on the room.
    const std::vector<int> calledOnce = fake().slotsCalled;
    Bytes small(12, 0);
    EXPECT_EQ(changer->deviceControlInPlace(kElementStatus, small, 16).status, STATUS_INVALID_PARAMETER);
    // One byte less than the 200 that two elements need. The request has to be copied in first:
    // with a zero count the refusal would be STATUS_INVALID_PARAMETER and the room would not be
    // what is tested.
    Bytes shortRoom(199, 0);
    std::memcpy(shortRoom.data(), &request, sizeof request);
    const host::ControlStatus refused = changer->deviceControlInPlace(kElementStatus, shortRoom, sizeof request);
    EXPECT_EQ(refused.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(refused.reachedMiniport);
    EXPECT_EQ(fake().slotsCalled, calledOnce);
}

using HostDeathTest = HostTest;

TEST_F(HostDeathTest, AnAnswerLongerThanTheOutputRoomIsAMiniportFault) {
    // The threadsafe style starts the test binary again for the child process and runs this test
    // from its beginning, instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake().onCommand = [](PDEVICE_OBJECT, PIRP irp) {
        // One byte more than the 60 requested below. 60 is exactly enough for the class driver's
        // size check, so the request reaches this callback and the host stops only on the reported
        // length.
        irp->IoStatus.Information = 61;
        return STATUS_SUCCESS;
    };
    // The second argument is a pattern matched against the dying process's error output, so the
    // host's message has to name the field.
    EXPECT_DEATH(changer->deviceControl(IOCTL_CHANGER_GET_PARAMETERS, {}, 60), "IoStatus.Information");
}

}  // namespace
}  // namespace hosttest
