// The unit status check (TEST UNIT READY) and the two requests the miniport
// does not carry out.
#include <ostream>
#include <functional>
#include <vector>

#include "miniport_test.h"

namespace {

using test::MiniportTest;
using test::Step;

// TEST UNIT READY is opcode 00h, and its other five bytes stay zero here, so the whole command
// block compares as six zero bytes.
const test::Bytes kTestUnitReady = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(MiniportTest, UnitStatusSendsOneTestUnitReadyWithoutData) {
    startDevice();
    // The expected step is scripted before control() runs, because the request consumes it while
    // it is being carried out.
    device.expect(kTestUnitReady).timeout(20).noData().replyGood();

    const auto result = control(IOCTL_CHANGER_GET_STATUS);

    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ(0u, result.information);
    ASSERT_EQ(3u, device.seen().size());  // the two start commands, then this one
    // The ASSERT above stops the test unless three commands were seen, so back() has an element to
    // refer to.
    EXPECT_EQ(0u, device.seen().back().bufferSize);
}

// One row: answer scripts how the device replies to the command, and status is what the request
// must then return.
struct UnitStatusFailure {
    const char* name;
    std::function<void(Step&)> answer;
    NTSTATUS status;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case is shown by its
// name and not as a dump of the structure's bytes.
void PrintTo(const UnitStatusFailure& c, std::ostream* os) { *os << c.name; }

class UnitStatusFails : public MiniportTest, public testing::WithParamInterface<UnitStatusFailure> {};

TEST_P(UnitStatusFails, WithTheStatusOfTheSend) {
    startDevice();
    // expect() opens the step and the row's function completes it with a reply. The step must
    // exist before the request below sends the command.
    GetParam().answer(device.expect(kTestUnitReady).noData());

    const auto result = control(IOCTL_CHANGER_GET_STATUS);

    EXPECT_EQ(GetParam().status, result.status) << host::formatStatus(result.status);
    EXPECT_EQ(0u, result.information);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnitStatusFails,
    testing::Values(
        UnitStatusFailure{"MediumNotPresent", [](Step& s) { s.replySense(0x02, 0x3A, 0x00); }, STATUS_DEVICE_NOT_READY},
        // Refined by the sense routine: a warning, still a failure.
        UnitStatusFailure{"Offline", [](Step& s) { s.replySense(0x02, 0x04, 0x12); }, STATUS_DEVICE_OFF_LINE},
        UnitStatusFailure{"HardwareError", [](Step& s) { s.replySense(0x04, 0x40, 0x01); }, STATUS_IO_DEVICE_ERROR},
        UnitStatusFailure{"Unreachable", [](Step& s) { s.replyUnreachable(); }, STATUS_DEVICE_NOT_CONNECTED},
        UnitStatusFailure{"TimedOut", [](Step& s) { s.replyTimedOut(); }, STATUS_IO_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiniportTest, UnitStatusWithoutPoolSendsNothing) {
    startDevice();
    // Set after startDevice(), so the start still gets its pool and sends its two commands, and
    // only the status request runs short.
    pool().failFrom(1);

    const auto result = control(IOCTL_CHANGER_GET_STATUS);

    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, result.status);
    EXPECT_EQ(0u, result.information);
    EXPECT_EQ(2u, device.seen().size());  // only the start commands
}

// The input and the output length vary from row to row to show that the refusal does not depend on
// the buffers the caller brings.
struct RefusedRequest {
    const char* name;
    ULONG code;
    std::vector<std::uint8_t> input;
    ULONG outputLength;
};
void PrintTo(const RefusedRequest& c, std::ostream* os) { *os << c.name; }

class RefusedRequests : public MiniportTest, public testing::WithParamInterface<RefusedRequest> {};

TEST_P(RefusedRequests, AnswerInvalidDeviceRequestAndTouchNothing) {
    startDevice();
    // A copy, since driverData() is read again after the request and the two contents are
    // compared. The start fills the record and may allocate, so both baselines are taken after it.
    const std::vector<std::uint8_t> before(changer->driverData().begin(), changer->driverData().end());
    const auto attempts = pool().attempts();

    const auto result = control(GetParam().code, GetParam().input, GetParam().outputLength);

    // Tells a refusal by the miniport from one made before the request got that far, which could
    // carry the same status.
    EXPECT_TRUE(result.reachedMiniport);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, result.status);
    EXPECT_EQ(0u, result.information);
    // Attempts are compared and not blocks still held, so an allocation that was made and freed
    // again would also fail the test.
    EXPECT_EQ(attempts, pool().attempts());
    EXPECT_EQ(2u, device.seen().size());  // only the start commands
    EXPECT_EQ(before, std::vector<std::uint8_t>(changer->driverData().begin(), changer->driverData().end()));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequests,
    testing::Values(RefusedRequest{"ReinitializeTransportEmpty", IOCTL_CHANGER_REINITIALIZE_TRANSPORT, {}, 0},
                    // A transport element, as a caller would name one.
                    RefusedRequest{"ReinitializeTransportElement", IOCTL_CHANGER_REINITIALIZE_TRANSPORT,
                                   {1, 0, 0, 0, 0, 0, 0, 0}, 0},
                    RefusedRequest{"QueryVolumeTagsEmpty", IOCTL_CHANGER_QUERY_VOLUME_TAGS, {}, 0},
                    RefusedRequest{"QueryVolumeTagsWithRoom", IOCTL_CHANGER_QUERY_VOLUME_TAGS,
                                   std::vector<std::uint8_t>(64, 0xFF), 256}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
