// The sense routine: its whole table called straight from the entry table,
// the autosense gate and the upper nibble of the key byte; then, through the
// host, the statuses it gives to failed commands and the map it marks stale.
#include <array>
#include <optional>
#include <vector>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

// What the class driver had decided before the routine ran. Neither is a
// value the routine ever writes, so any write shows.
constexpr NTSTATUS kPriorStatus = STATUS_NONEXISTENT_SECTOR;
constexpr BOOLEAN kPriorRetry = 0x5A;

struct SenseRow {
    std::uint8_t keyByte;  // sense byte 2: the key in bits 0-3, the rest ignored
    std::uint8_t asc;
    std::uint8_t ascq;
    std::optional<NTSTATUS> status;  // empty: unchanged
    std::optional<bool> retry;       // empty: unchanged
    bool invalidatesMap = false;
};

constexpr std::nullopt_t kUnchanged = std::nullopt;

const SenseRow kRows[] = {
    // NOT READY
    {0x02, 0x04, 0x83, STATUS_DEVICE_DOOR_OPEN, false},
    {0x02, 0x04, 0x8E, STATUS_DEVICE_NOT_CONNECTED, false},
    {0x02, 0x04, 0x12, STATUS_DEVICE_OFF_LINE, false},
    {0x02, 0x3B, 0x12, STATUS_DEVICE_DOOR_OPEN, false},
    {0x02, 0x04, 0x01, kUnchanged, kUnchanged},
    {0x02, 0x04, 0x00, kUnchanged, kUnchanged},
    {0x02, 0x3B, 0x0E, kUnchanged, kUnchanged},
    {0x02, 0x3A, 0x00, kUnchanged, kUnchanged},
    {0x02, 0x12, 0x04, kUnchanged, kUnchanged},  // ASC and ASCQ of the offline row swapped
    // HARDWARE ERROR: whatever the codes
    {0x04, 0x00, 0x00, STATUS_IO_DEVICE_ERROR, false},
    {0x04, 0x44, 0x00, STATUS_IO_DEVICE_ERROR, false},
    {0x04, 0x2A, 0x01, STATUS_IO_DEVICE_ERROR, false},
    {0x04, 0xFF, 0xFF, STATUS_IO_DEVICE_ERROR, false},
    // ILLEGAL REQUEST
    {0x05, 0x53, 0x00, STATUS_UNABLE_TO_UNLOAD_MEDIA, false},
    {0x05, 0x53, 0x01, STATUS_UNABLE_TO_UNLOAD_MEDIA, false},
    {0x05, 0x53, 0x03, STATUS_UNABLE_TO_UNLOAD_MEDIA, false},
    {0x05, 0x53, 0x02, kUnchanged, kUnchanged},
    {0x05, 0x53, 0x04, kUnchanged, kUnchanged},
    {0x05, 0x53, 0xFF, kUnchanged, kUnchanged},
    {0x05, 0x24, 0x00, kUnchanged, kUnchanged},
    {0x05, 0x3B, 0x0E, kUnchanged, kUnchanged},
    {0x05, 0x00, 0x53, kUnchanged, kUnchanged},
    // UNIT ATTENTION: always retried
    {0x06, 0x28, 0x00, STATUS_MEDIA_CHANGED, true},
    {0x06, 0x28, 0x01, STATUS_MEDIA_CHANGED, true},
    {0x06, 0x28, 0x02, kUnchanged, true},
    {0x06, 0x2A, 0x01, kUnchanged, true, true},
    {0x06, 0x2A, 0x00, kUnchanged, true},
    {0x06, 0x2A, 0x02, kUnchanged, true},
    {0x06, 0x29, 0x00, kUnchanged, true},
    {0x06, 0x01, 0x2A, kUnchanged, true},
    {0x06, 0x00, 0x00, kUnchanged, true},
    // Every other key, with codes that would match a row of another key
    {0x00, 0x04, 0x12, kUnchanged, kUnchanged},
    {0x01, 0x53, 0x00, kUnchanged, kUnchanged},
    {0x03, 0x28, 0x00, kUnchanged, kUnchanged},
    {0x07, 0x2A, 0x01, kUnchanged, kUnchanged},
    {0x08, 0x04, 0x83, kUnchanged, kUnchanged},
    {0x09, 0x00, 0x00, kUnchanged, kUnchanged},
    {0x0A, 0x3B, 0x12, kUnchanged, kUnchanged},
    {0x0B, 0x2A, 0x01, kUnchanged, kUnchanged},
    {0x0C, 0x04, 0x12, kUnchanged, kUnchanged},
    {0x0D, 0x53, 0x01, kUnchanged, kUnchanged},
    {0x0E, 0x28, 0x01, kUnchanged, kUnchanged},
    {0x0F, 0x04, 0x8E, kUnchanged, kUnchanged},
    // Bits 4-7 of byte 2 do not take part in the key
    {0x86, 0x2A, 0x01, kUnchanged, true, true},
    {0xF4, 0x00, 0x00, STATUS_IO_DEVICE_ERROR, false},
    {0x22, 0x04, 0x12, STATUS_DEVICE_OFF_LINE, false},
    {0xE5, 0x53, 0x03, STATUS_UNABLE_TO_UNLOAD_MEDIA, false},
    {0x96, 0x28, 0x01, STATUS_MEDIA_CHANGED, true},
    {0x10, 0x04, 0x12, kUnchanged, kUnchanged},
    {0xFB, 0x2A, 0x01, kUnchanged, kUnchanged},
};

class SenseTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        startDevice();
        ASSERT_TRUE(miniportData().AddressMap.Valid);
        mapAtStart = miniportData().AddressMap;
    }

    struct Outcome {
        NTSTATUS status;
        BOOLEAN retry;
    };

    // Calls the entry table's error routine as the class driver does, with a
    // zero-filled 18-byte sense buffer holding only the key byte and the codes
    // (the response code in byte 0 is not examined).
    Outcome interpret(std::uint8_t srbStatus, std::uint8_t keyByte, std::uint8_t asc, std::uint8_t ascq) {
        std::array<std::uint8_t, 18> sense{};
        sense[2] = keyByte;
        sense[12] = asc;
        sense[13] = ascq;
        SCSI_REQUEST_BLOCK srb{};
        srb.SrbStatus = srbStatus;
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
        Outcome outcome{kPriorStatus, kPriorRetry};
        driver->table().ChangerError(changer->deviceObject(), &srb, &outcome.status, &outcome.retry);
        return outcome;
    }

    void expectMapEntriesKept() {
        const ELEMENT_ADDRESS_MAP& map = miniportData().AddressMap;
        EXPECT_EQ(std::to_array(map.FirstElement), std::to_array(mapAtStart.FirstElement));
        EXPECT_EQ(std::to_array(map.NumberOfElements), std::to_array(mapAtStart.NumberOfElements));
    }

    ELEMENT_ADDRESS_MAP mapAtStart{};
};

TEST_F(SenseTest, AppliesTheRowOfTheKeyAndCodes) {
    pool().reset();
    // With autosense valid, the other bits of the SRB status do not matter.
    for (const std::uint8_t srbStatus : {0x84, 0x92, 0xC4}) {
        for (const SenseRow& row : kRows) {
            SCOPED_TRACE(testing::Message() << "SrbStatus " << test::hexDump(Bytes{srbStatus}) << ", sense "
                                            << test::hexDump(Bytes{row.keyByte, row.asc, row.ascq}));
            const Outcome outcome = interpret(srbStatus, row.keyByte, row.asc, row.ascq);

            EXPECT_EQ(outcome.status, row.status.value_or(kPriorStatus)) << host::formatStatus(outcome.status);
            EXPECT_EQ(outcome.retry, row.retry ? BOOLEAN(*row.retry ? TRUE : FALSE) : kPriorRetry);
            EXPECT_EQ(miniportData().AddressMap.Valid, row.invalidatesMap ? FALSE : TRUE);
            expectMapEntriesKept();
            miniportData().AddressMap.Valid = TRUE;
        }
    }
    EXPECT_EQ(pool().attempts(), 0u) << "the sense routine allocates nothing";
}

TEST_F(SenseTest, EveryStatusItSetsIsAFailureOrWarning) {
    for (const SenseRow& row : kRows) {
        if (row.status) {
            EXPECT_FALSE(NT_SUCCESS(*row.status)) << host::formatStatus(*row.status);
        }
    }
}

TEST_F(SenseTest, ChangesNothingWithoutAutosenseValid) {
    for (const std::uint8_t srbStatus : {0x04, 0x44, 0x01, 0x12, 0x7F}) {
        for (const SenseRow& row : kRows) {
            SCOPED_TRACE(testing::Message() << "SrbStatus " << test::hexDump(Bytes{srbStatus}) << ", sense "
                                            << test::hexDump(Bytes{row.keyByte, row.asc, row.ascq}));
            const Outcome outcome = interpret(srbStatus, row.keyByte, row.asc, row.ascq);
            EXPECT_EQ(outcome.status, kPriorStatus);
            EXPECT_EQ(outcome.retry, kPriorRetry);
            EXPECT_TRUE(miniportData().AddressMap.Valid);
        }
    }
    expectMapEntriesKept();
}

// ---------------------------------------------------------------------------
// Through the host: the statuses commands end with.
// ---------------------------------------------------------------------------

const Bytes kTestUnitReady = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(SenseTest, UnitStatusEndsWithTheStatusOfTheSense) {
    struct Case {
        const char* name;
        std::uint8_t key, asc, ascq;
        int attempts;  // how often the command is sent in all
        NTSTATUS status;
    };
    const Case cases[] = {
        {"NOT READY, offline", 0x02, 0x04, 0x12, 1, STATUS_DEVICE_OFF_LINE},
        {"NOT READY, door open (vendor qualifier)", 0x02, 0x04, 0x83, 1, STATUS_DEVICE_DOOR_OPEN},
        {"NOT READY, magazine removed", 0x02, 0x3B, 0x12, 1, STATUS_DEVICE_DOOR_OPEN},
        {"NOT READY, becoming ready: the host's retries stand", 0x02, 0x04, 0x01,
         host::ChangerDevice::kMaxAttempts, STATUS_DEVICE_NOT_READY},
        {"HARDWARE ERROR: not retried", 0x04, 0x40, 0x80, 1, STATUS_IO_DEVICE_ERROR},
        {"UNIT ATTENTION, medium may have changed: retried to the end", 0x06, 0x28, 0x00,
         host::ChangerDevice::kMaxAttempts, STATUS_MEDIA_CHANGED},
        {"ABORTED COMMAND: the host's decision stands", 0x0B, 0x47, 0x00, host::ChangerDevice::kMaxAttempts,
         STATUS_IO_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.expect(kTestUnitReady).replySense(c.key, c.asc, c.ascq).times(c.attempts);
        const NTSTATUS status = control(IOCTL_CHANGER_GET_STATUS).status;
        EXPECT_EQ(status, c.status) << host::formatStatus(status);
        device.expectConsumed();
    }
}

TEST_F(SenseTest, AUnitAttentionIsRetriedUntilTheCommandPasses) {
    device.expect(kTestUnitReady).replySense(0x06, 0x28, 0x01);
    device.expect(kTestUnitReady).replySense(0x06, 0x29, 0x00);
    device.expect(kTestUnitReady).replyGood();
    EXPECT_EQ(control(IOCTL_CHANGER_GET_STATUS).status, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Changed mode parameters: the map goes stale; the inventory reads it again,
// the movement commands do not.
// ---------------------------------------------------------------------------

CHANGER_MOVE_MEDIUM moveSlotToDrive(ULONG slot, ULONG drive) {
    CHANGER_MOVE_MEDIUM request{};
    request.Transport = {ChangerTransport, 0};
    request.Source = {ChangerSlot, slot};
    request.Destination = {ChangerDrive, drive};
    return request;
}

CHANGER_READ_ELEMENT_STATUS firstSlot() {
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element = {ChangerSlot, 0};
    request.ElementList.NumberOfElements = 1;
    return request;
}

TEST_F(SenseTest, ChangedModeParametersMakeTheNextInventoryReadTheMapAgain) {
    // The default map: slots at 0x1000, drives at 0x0100. The move meets the
    // unit attention, is retried and passes.
    const Bytes moveSlot3ToDrive1 = {0xA5, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
    device.expect(moveSlot3ToDrive1).replySense(0x06, 0x2A, 0x01);
    device.expect(moveSlot3ToDrive1).replyGood();
    EXPECT_EQ(control(IOCTL_CHANGER_MOVE_MEDIUM, moveSlotToDrive(3, 1), sizeof(CHANGER_MOVE_MEDIUM)).status,
              STATUS_SUCCESS);
    EXPECT_FALSE(miniportData().AddressMap.Valid);
    expectMapEntriesKept();

    // A move after it uses the map as it stands: no MODE SENSE.
    device.expect(moveSlot3ToDrive1).replyGood();
    EXPECT_EQ(control(IOCTL_CHANGER_MOVE_MEDIUM, moveSlotToDrive(3, 1), sizeof(CHANGER_MOVE_MEDIUM)).status,
              STATUS_SUCCESS);
    device.expectConsumed();
    EXPECT_FALSE(miniportData().AddressMap.Valid);

    // The inventory reads the map first; the library now puts its slots at 0x2000.
    const test::ElementMap moved = {
        .transport = {0x0000, 1}, .storage = {0x2000, 40}, .ieport = {0x0010, 5}, .drive = {0x0100, 2}};
    device.expect(test::modeSenseElementAddressCdb()).dataIn(24).replyData(test::elementAddressPage(moved));
    // READ ELEMENT STATUS of slot 0 (now 0x2000), one element: the size probe
    // finds an empty report, and the full read fetches just its header.
    const Bytes readFirstSlot = {0xB8, 0x02, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    device.expect(readFirstSlot).replyData(Bytes(8, 0)).times(2);
    const host::ControlResult inventory =
        control(IOCTL_CHANGER_GET_ELEMENT_STATUS, firstSlot(), sizeof(CHANGER_ELEMENT_STATUS));
    EXPECT_EQ(inventory.status, STATUS_SUCCESS) << host::formatStatus(inventory.status);
    device.expectConsumed();
    EXPECT_TRUE(miniportData().AddressMap.Valid);

    // From then on the movement commands address with the new map.
    device.expect({0xA5, 0x00, 0x00, 0x00, 0x20, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}).replyGood();
    EXPECT_EQ(control(IOCTL_CHANGER_MOVE_MEDIUM, moveSlotToDrive(3, 1), sizeof(CHANGER_MOVE_MEDIUM)).status,
              STATUS_SUCCESS);
}

}  // namespace
