// Access control of the import/export port through the host: every row of
// the outcomes by element, Control value and product class, the type test
// that comes after the allocation, and the command blocks.
#include <optional>
#include <string>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

constexpr std::uint32_t kDeviceTimeout = 450;

// Product identifications of the known-product table, and one of no known product.
const std::string kClass0 = "CHANGER";
const std::string kClass3 = "QEN R4 Family";
const std::string kClass5 = "NUVEX";
const std::string kClass6 = "QEN8120";

// Four import/export elements from device address 0x0010.
const test::ElementMap kMap = {
    .transport = {0x0000, 1}, .storage = {0x1000, 40}, .ieport = {0x0010, 4}, .drive = {0x0100, 2}};

CHANGER_SET_ACCESS access(ULONG type, ULONG address, ULONG control) {
    CHANGER_SET_ACCESS request{};
    request.Element = {static_cast<ELEMENT_TYPE>(type), address};
    request.Control = control;
    return request;
}

const Bytes kLock = {0x1E, 0x00, 0x00, 0x00, 0x01, 0x00};
const Bytes kUnlock = {0x1E, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kOpen = {0x1B, 0x00, 0x00, 0x10, 0x00, 0x00};   // always the first port, 0x0010
const Bytes kClose = {0x1B, 0x00, 0x00, 0x10, 0x01, 0x00};

class AccessTest : public MiniportTest {
protected:
    void startAs(const std::string& product) {
        changer.reset();
        test::InquiryFields inquiry;
        inquiry.product = product;
        startDevice(kMap, inquiry, {.defaultTimeoutSeconds = kDeviceTimeout});
        pool().reset();
    }
    host::ControlResult send(const CHANGER_SET_ACCESS& request) {
        return control(IOCTL_CHANGER_SET_ACCESS, request, sizeof request);
    }
};

struct AccessCase {
    const char* name;
    const std::string& product;
    CHANGER_SET_ACCESS request;
    NTSTATUS status;
    std::optional<Bytes> cdb;  // the command sent, if any
    std::uint32_t timeout = 0;
    std::uint64_t allocations = 1;
};

TEST_F(AccessTest, AnswersEveryRowOfTheOutcomes) {
    const AccessCase cases[] = {
        // The element fails its check: nothing allocated, whatever the rest says.
        {"port number equal to the count", kClass6, access(ChangerIEPort, 4, LOCK_ELEMENT),
         STATUS_ILLEGAL_ELEMENT_ADDRESS, {}, 0, 0},
        {"port 5 of 4, extend", kClass3, access(ChangerIEPort, 5, EXTEND_IEPORT), STATUS_ILLEGAL_ELEMENT_ADDRESS,
         {}, 0, 0},
        {"a door", kClass6, access(ChangerDoor, 0, UNLOCK_ELEMENT), STATUS_ILLEGAL_ELEMENT_ADDRESS, {}, 0, 0},
        {"a keypad", kClass0, access(ChangerKeypad, 0, LOCK_ELEMENT), STATUS_ILLEGAL_ELEMENT_ADDRESS, {}, 0, 0},
        {"AllElements", kClass0, access(AllElements, 0, LOCK_ELEMENT), STATUS_ILLEGAL_ELEMENT_ADDRESS, {}, 0, 0},
        {"a type past the keypad", kClass6, access(7, 0, LOCK_ELEMENT), STATUS_ILLEGAL_ELEMENT_ADDRESS, {}, 0, 0},
        // A valid element of another type: allocated, then refused unsent.
        {"a valid slot, lock", kClass6, access(ChangerSlot, 3, LOCK_ELEMENT), STATUS_INVALID_PARAMETER, {}},
        {"a valid drive, extend", kClass3, access(ChangerDrive, 1, EXTEND_IEPORT), STATUS_INVALID_PARAMETER, {}},
        {"the picker, a control above 3", kClass0, access(ChangerTransport, 0, 9), STATUS_INVALID_PARAMETER, {}},
        // Lock and unlock on every class, whichever port is named.
        {"lock, no known product", kClass0, access(ChangerIEPort, 0, LOCK_ELEMENT), STATUS_SUCCESS, kLock, 10},
        {"unlock, no known product", kClass0, access(ChangerIEPort, 3, UNLOCK_ELEMENT), STATUS_SUCCESS, kUnlock,
         10},
        {"lock, class 5", kClass5, access(ChangerIEPort, 1, LOCK_ELEMENT), STATUS_SUCCESS, kLock, 10},
        {"unlock, class 3", kClass3, access(ChangerIEPort, 0, UNLOCK_ELEMENT), STATUS_SUCCESS, kUnlock, 10},
        {"lock, class 6, port above 16 bits", kClass6, access(ChangerIEPort, 0x10002, LOCK_ELEMENT),
         STATUS_SUCCESS, kLock, 10},
        // Open and close: classes 3 and 6 only, always at the first port.
        {"extend port 2, class 6", kClass6, access(ChangerIEPort, 2, EXTEND_IEPORT), STATUS_SUCCESS, kOpen,
         kDeviceTimeout},
        {"retract port 2, class 6", kClass6, access(ChangerIEPort, 2, RETRACT_IEPORT), STATUS_SUCCESS, kClose,
         kDeviceTimeout},
        {"extend port 0, class 3", kClass3, access(ChangerIEPort, 0, EXTEND_IEPORT), STATUS_SUCCESS, kOpen,
         kDeviceTimeout},
        {"retract port 3, class 3", kClass3, access(ChangerIEPort, 3, RETRACT_IEPORT), STATUS_SUCCESS, kClose,
         kDeviceTimeout},
        {"extend, class 5", kClass5, access(ChangerIEPort, 0, EXTEND_IEPORT), STATUS_INVALID_PARAMETER, {}},
        {"retract, no known product", kClass0, access(ChangerIEPort, 0, RETRACT_IEPORT), STATUS_INVALID_PARAMETER, {}},
        {"control 4, no known product", kClass0, access(ChangerIEPort, 0, 4), STATUS_INVALID_PARAMETER, {}},
        {"control 4, class 6", kClass6, access(ChangerIEPort, 0, 4), STATUS_INVALID_PARAMETER, {}},
        {"control 0xFFFFFFFF, class 3", kClass3, access(ChangerIEPort, 1, 0xFFFFFFFF), STATUS_INVALID_PARAMETER, {}},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        startAs(c.product);
        if (c.cdb) {
            device.expect(*c.cdb).noData().timeout(c.timeout).replyGood();
        }

        const host::ControlResult result = send(c.request);

        EXPECT_EQ(result.status, c.status) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, NT_SUCCESS(c.status) ? sizeof(CHANGER_SET_ACCESS) : 0u);
        EXPECT_EQ(pool().attempts(), c.allocations);
        EXPECT_EQ(device.seen().size(), c.cdb ? 3u : 2u) << "the two start commands, then at most one";
        device.expectConsumed();
        device.clearSeen();
    }
}

TEST_F(AccessTest, TestsTheTypeOnlyAfterTheAllocation) {
    startAs(kClass6);
    pool().failNth(1);
    // A valid slot is not an import/export element, but the missing pool speaks first.
    EXPECT_EQ(send(access(ChangerSlot, 3, LOCK_ELEMENT)).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pool().attempts(), 1u);
}

TEST_F(AccessTest, NoPoolSendsNothing) {
    for (const ULONG control : {LOCK_ELEMENT, UNLOCK_ELEMENT, EXTEND_IEPORT, RETRACT_IEPORT}) {
        SCOPED_TRACE(testing::Message() << "Control " << control);
        startAs(kClass6);
        pool().failNth(1);  // the request block is the only allocation
        const host::ControlResult result = send(access(ChangerIEPort, 0, control));
        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_EQ(device.seen().size(), 2u * 4u) << "only the start commands were sent";
}

TEST_F(AccessTest, PassesADeviceFailureThroughWithoutAnAnswerLength) {
    startAs(kClass3);
    // ILLEGAL REQUEST, medium removal prevented: left as the class driver has it.
    device.expect(kLock).replySense(0x05, 0x53, 0x02);
    host::ControlResult result = send(access(ChangerIEPort, 0, LOCK_ELEMENT));
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 0u);

    // ILLEGAL REQUEST, media load or eject failed: the sense routine's own status.
    device.expect(kOpen).replySense(0x05, 0x53, 0x00);
    result = send(access(ChangerIEPort, 0, EXTEND_IEPORT));
    EXPECT_EQ(result.status, STATUS_UNABLE_TO_UNLOAD_MEDIA) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 0u);
}

}  // namespace
