// Initialize element status end to end: the two command forms and their
// bytes, the bar-code bit in the control byte, and addresses that go to the
// device untested.
#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

// start() hands this to the driver as its default timeout and CommandBytes expects it back on each
// command, so a command sent with another timeout fails to match.
constexpr std::uint32_t kDefaultTimeout = 777;

// The type comes in as a plain ULONG and is cast, so a test can ask for values outside the
// enumeration, such as 7. BarCodeScan is stored as given, so a 2 reaches the driver as 2.
CHANGER_INITIALIZE_ELEMENT_STATUS request(ULONG type, ULONG address, ULONG count, BOOLEAN barCodeScan) {
    CHANGER_INITIALIZE_ELEMENT_STATUS r{};
    r.ElementList.Element.ElementType = static_cast<ELEMENT_TYPE>(type);
    r.ElementList.Element.ElementAddress = address;
    r.ElementList.NumberOfElements = count;
    r.BarCodeScan = barCodeScan;
    return r;
}

class InitializeElementStatusTest : public MiniportTest {
protected:
    void start(const test::ElementMap& map = test::defaultElementMap()) {
        host::DeviceSettings settings;
        settings.defaultTimeoutSeconds = kDefaultTimeout;
        startDevice(map, {}, settings);
    }
    host::ControlResult initialize(const CHANGER_INITIALIZE_ELEMENT_STATUS& r) {
        return control(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, r, sizeof r);
    }
};

struct CommandCase {
    const char* name;
    CHANGER_INITIALIZE_ELEMENT_STATUS request;
    Bytes cdb;
};

// AllElements takes the six-byte 0x07 command, which carries no address, count or bar-code choice.
// Other types take the ten-byte 0x37 form: bytes 2-3 hold the type's first address plus the
// requested one, bytes 6-7 the count, and byte 9 is 0x80 when no labels are to be scanned. Slot 45
// becomes 0x1000 + 0x2D = 0x102D; drive 0x00030001 adds up to 0x00030101 and is sent as 0x0101.
TEST_F(InitializeElementStatusTest, CommandBytes) {
    start();
    const CommandCase cases[] = {
        {"all elements, labels", request(AllElements, 0, 0, TRUE), {0x07, 0, 0, 0, 0, 0}},
        {"all elements, no labels", request(AllElements, 5, 9, FALSE), {0x07, 0, 0, 0, 0, 0}},
        {"slots, no labels", request(ChangerSlot, 0, 10, FALSE), {0x37, 0x01, 0x10, 0x00, 0, 0, 0x00, 0x0A, 0, 0x80}},
        {"slots, labels", request(ChangerSlot, 0, 10, TRUE), {0x37, 0x01, 0x10, 0x00, 0, 0, 0x00, 0x0A, 0, 0x00}},
        {"any nonzero BarCodeScan scans", request(ChangerSlot, 0, 10, 2), {0x37, 0x01, 0x10, 0x00, 0, 0, 0x00, 0x0A, 0, 0x00}},
        {"address beyond the slots goes to the device", request(ChangerSlot, 45, 1, TRUE),
         {0x37, 0x01, 0x10, 0x2D, 0, 0, 0x00, 0x01, 0, 0x00}},
        {"drives, high address bits dropped", request(ChangerDrive, 0x00030001, 1, TRUE),
         {0x37, 0x01, 0x01, 0x01, 0, 0, 0x00, 0x01, 0, 0x00}},
        {"count of 3 plus 2^16 sent as 3", request(ChangerIEPort, 0, (1u << 16) + 3, TRUE),
         {0x37, 0x01, 0x00, 0x10, 0, 0, 0x00, 0x03, 0, 0x00}},
        {"count of 0", request(ChangerTransport, 0, 0, FALSE), {0x37, 0x01, 0x00, 0x00, 0, 0, 0x00, 0x00, 0, 0x80}},
        {"door has address 0 and is not refused", request(ChangerDoor, 2, 1, FALSE),
         {0x37, 0x01, 0x00, 0x02, 0, 0, 0x00, 0x01, 0, 0x80}},
    };
    for (const CommandCase& c : cases) {
        // The reply has to be queued before the request goes out. expectConsumed() at the end of
        // each pass keeps a command that was never sent from being matched by the next row.
        device.expect(c.cdb).noData().timeout(kDefaultTimeout).replyGood();
        auto result = initialize(c.request);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << c.name << ": " << host::formatStatus(result.status);
        // Success reports the size of the request structure, although the command itself moves no
        // data.
        EXPECT_EQ(result.information, sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS)) << c.name;
        device.expectConsumed();
    }
}

// With a first address of 0xFFFF, slot 1 adds up to 0x10000, and the low 16 bits sent to the
// device are 0x0000.
TEST_F(InitializeElementStatusTest, WrapsAfterAFailedMapRead) {
    // A start whose map read failed leaves every first address at 0xFFFF.
    device.expect(test::modeSenseElementAddressCdb()).replySense(0x04, 0x44, 0x00);
    device.expect(test::startInquiryCdb()).replyData(test::standardInquiry({}));
    // Both replies must be scripted by now, in the order the start sends its commands: the mode
    // sense that fails, then the inquiry.
    startDeviceAsScripted();
    ASSERT_EQ(miniportData().AddressMap.Valid, FALSE);

    device.expect({0x37, 0x01, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0x00}).replyGood();
    EXPECT_EQ(initialize(request(ChangerSlot, 1, 1, TRUE)).status, STATUS_SUCCESS);
    EXPECT_EQ(miniportData().AddressMap.Valid, FALSE) << "the map is not read again here";
}

TEST_F(InitializeElementStatusTest, DeviceRefusalIsReturnedUnchanged) {
    start();
    // Slot 100 is 0x1000 + 0x64. The request is still sent, and the illegal address status comes
    // from the device's sense data 05/21/01.
    device.expect({0x37, 0x01, 0x10, 0x64, 0, 0, 0x00, 0x01, 0, 0x00}).replySense(0x05, 0x21, 0x01);
    auto result = initialize(request(ChangerSlot, 100, 1, TRUE));
    EXPECT_EQ(result.status, STATUS_ILLEGAL_ELEMENT_ADDRESS) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 0u);

    device.expect({0x07, 0, 0, 0, 0, 0}).replySense(0x04, 0x44, 0x00);
    result = initialize(request(AllElements, 0, 0, TRUE));
    EXPECT_EQ(result.status, STATUS_IO_DEVICE_ERROR) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 0u);
}

TEST_F(InitializeElementStatusTest, TypeBeyondTheMapSendsNothing) {
    start();
    // 7 is the first value past the element types. 0x80000000 would be negative as a signed number
    // and so slip under a check that tests only the upper limit.
    for (ULONG type : {7u, 0x80000000u}) {
        pool().reset();
        auto result = initialize(request(type, 0, 1, TRUE));
        EXPECT_EQ(result.status, STATUS_ILLEGAL_ELEMENT_ADDRESS) << "type " << type;
        // No allocation was tried, so the type is refused before a request block is asked for. The
        // reset in each pass keeps the count to this one request.
        EXPECT_EQ(pool().attempts(), 0u);
    }
}

TEST_F(InitializeElementStatusTest, NoRequestBlockSendsNothing) {
    start();
    pool().reset();
    // The first allocation after the reset fails. No command is scripted, because the request has
    // to end before it reaches the device.
    pool().failNth(1);
    auto result = initialize(request(ChangerSlot, 0, 1, TRUE));
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 0u);
}

}  // namespace
