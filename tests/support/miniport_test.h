// The fixture of every test that drives the miniport: it loads the class
// driver (DriverEntry -> ChangerClassInitialize), starts a device against a
// ScriptedDevice, and at the end checks that the script was used up and that
// no pool block is left outstanding.
//
//   TEST_F(GetStatusTest, SendsTestUnitReady) {
//       startDevice();
//       device.expect({0x00, 0, 0, 0, 0, 0}).timeout(20).noData().replyGood();
//       EXPECT_EQ(control(IOCTL_CHANGER_GET_STATUS).status, STATUS_SUCCESS);
//   }
#pragma once

#include <gtest/gtest.h>
#include <miniport.h>

#include <cstring>
#include <memory>
#include <ranges>
#include <span>
#include <type_traits>

#include "host/class_driver.h"
#include "scripted_device.h"
#include "scsi_answers.h"

namespace test {

class MiniportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Scripts the two start commands (MODE SENSE page 1Dh with this map,
    // standard INQUIRY with these fields), starts the device, and checks that
    // both commands came and that the start succeeded. The script must be
    // empty before: later commands are scripted after the start.
    void startDevice(const ElementMap& map = defaultElementMap(), const InquiryFields& inquiry = {},
                     host::DeviceSettings settings = {});
    // Adds the start commands to the script without starting.
    void scriptStart(const ElementMap& map = defaultElementMap(), const InquiryFields& inquiry = {});
    // Starts with whatever the test scripted, and checks nothing.
    void startDeviceAsScripted(host::DeviceSettings settings = {});

    // One request; checks afterwards that it left no pool block outstanding.
    host::ControlResult control(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength);
    host::ControlResult control(ULONG code, ULONG outputLength = 0) { return control(code, {}, outputLength); }
    template <class Record>
        requires(std::is_trivially_copyable_v<Record> && !std::ranges::range<Record>)
    host::ControlResult control(ULONG code, const Record& input, ULONG outputLength) {
        return control(code, std::span(reinterpret_cast<const std::uint8_t*>(&input), sizeof input), outputLength);
    }

    // The miniport's per-device record of the started device.
    CHANGER_MINIPORT_DATA& miniportData();
    host::Pool& pool() { return host::Pool::instance(); }

    // Tests read back what each request asked of the pool.
    host::Pool::Recording poolRecording{host::Pool::instance()};
    ScriptedDevice device;
    std::unique_ptr<host::ClassDriver> driver;
    std::unique_ptr<host::ChangerDevice> changer;
};

// A record read from an answer; fails the test when the answer is shorter.
template <class Record>
Record recordFrom(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
    Record record{};
    if (bytes.size() < offset + sizeof record) {
        ADD_FAILURE() << "answer of " << bytes.size() << " bytes holds no " << sizeof record
                      << "-byte record at offset " << offset;
        return record;
    }
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    return record;
}

}  // namespace test
