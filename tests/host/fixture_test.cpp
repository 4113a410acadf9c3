// The shared fixture against the real miniport: load, start, one request.
#include "miniport_test.h"

namespace {

using test::MiniportTest;

TEST_F(MiniportTest, StartsAndAnswersUnitStatus) {
    startDevice();
    device.expect({0x00, 0, 0, 0, 0, 0}).timeout(20).noData().replyGood();
    EXPECT_EQ(control(IOCTL_CHANGER_GET_STATUS).status, STATUS_SUCCESS);
}

TEST_F(MiniportTest, PassesTheUnitStatusFailureThrough) {
    startDevice();
    device.expect({0x00, 0, 0, 0, 0, 0}).replySense(0x02, 0x3A, 0x00);
    EXPECT_EQ(control(IOCTL_CHANGER_GET_STATUS).status, STATUS_DEVICE_NOT_READY);
}

}  // namespace
