/*
 * Surrounds a test with a freshly loaded class driver, an emptied block pool and a scripted
 * device. The start helpers queue the answers to the start commands and put the running device in
 * changer, which control and miniportData then use, so a start must come first. Teardown destroys
 * the changer before it counts pool blocks.
 */
#include "miniport_test.h"

namespace test {

void MiniportTest::SetUp() {
    pool().reset();
    auto loaded = host::ClassDriver::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    driver = std::move(loaded).value();
}

void MiniportTest::TearDown() {
    // Destroyed before the count below, so that blocks the device gives back on its way out are
    // not reported as left over.
    changer.reset();
    EXPECT_EQ(pool().outstanding(), 0u) << "pool blocks left outstanding at the end of the test";
    device.expectConsumed();
    pool().reset();
    host::ClassDriver::failNextInitialize(STATUS_SUCCESS);
}

void MiniportTest::scriptStart(const ElementMap& map, const InquiryFields& inquiry) {
    device.expect(modeSenseElementAddressCdb()).dataIn(24).timeout(20).replyData(elementAddressPage(map));
    device.expect(startInquiryCdb()).dataIn(104).timeout(10).replyData(standardInquiry(inquiry));
}

void MiniportTest::startDevice(const ElementMap& map, const InquiryFields& inquiry, host::DeviceSettings settings) {
    // Steps are used in order, so one left in front would be compared with the first start command
    // and fail it.
    EXPECT_TRUE(device.consumed()) << "script the commands after the start, not before it";
    scriptStart(map, inquiry);
    startDeviceAsScripted(settings);
    device.expectConsumed();
    EXPECT_EQ(changer->startStatus(), STATUS_SUCCESS) << host::formatStatus(changer->startStatus());
    EXPECT_EQ(pool().outstanding(), 0u) << "the start left pool blocks outstanding";
}

void MiniportTest::startDeviceAsScripted(host::DeviceSettings settings) {
    changer = driver->startDevice(device, settings);
}

host::ControlResult MiniportTest::control(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength) {
    host::ControlResult result = changer->deviceControl(code, input, outputLength);
    EXPECT_EQ(pool().outstanding(), 0u) << "request " << host::formatStatus(static_cast<NTSTATUS>(code))
                                         << " left pool blocks outstanding";
    return result;
}

CHANGER_MINIPORT_DATA& MiniportTest::miniportData() {
    return *reinterpret_cast<CHANGER_MINIPORT_DATA*>(changer->driverData().data());
}

}  // namespace test
