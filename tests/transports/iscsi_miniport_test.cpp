// The miniport through the host's class driver against tgt's changer: what
// a reader of the SMC standard other than us answers, quirks included.
#include <gtest/gtest.h>
#include <miniport.h>

#include <cstring>
#include <string>

#include "host/class_driver.h"
#include "tgt_fixture.h"

namespace transports_test {
namespace {

class IscsiMiniportTest : public TgtTest {
protected:
    // Starts tgt and the changer device over a fresh session, whose power-on
    // attention the start itself must get through.
    void startChanger(const TgtLibraryShape& shape = standardLibrary()) {
        // An ASSERT in a helper returns from the helper alone, so the tests wrap startChanger in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NO_FATAL_FAILURE(startTarget(shape));
        if (!target) return;
        device = connect(target->changerUrl());
        ASSERT_TRUE(device);
        auto loaded = host::ClassDriver::load();
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        driver = std::move(loaded).value();
        changer = driver->startDevice(*device);
        // startDevice hands back the changer with the result of the start stored in it, so a
        // failed start shows up here and not as a null pointer.
        ASSERT_EQ(changer->startStatus(), STATUS_SUCCESS) << host::formatStatus(changer->startStatus());
    }
    // Taken down from the top: the changer was started on the device by reference and comes from
    // the driver, so it goes first, and the base fixture's part goes last. Resetting an empty
    // pointer does nothing, which covers a start that stopped halfway.
    void TearDown() override {
        changer.reset();
        driver.reset();
        device.reset();
        TgtTest::TearDown();
    }

    std::vector<CHANGER_ELEMENT_STATUS_EX> elements(ELEMENT_TYPE type, ULONG first, ULONG count,
                                                    ULONG room = 0) {
        CHANGER_READ_ELEMENT_STATUS read{};
        // Elements are counted from 0 within their type here, unlike the device addresses: slot 1
        // is what the device test reads as 1001.
        read.ElementList.Element = {type, first};
        read.ElementList.NumberOfElements = count;
        // The labels the tests compare come from the volume tags, so these have to be asked for.
        read.VolumeTagInfo = TRUE;
        // A room of 0 means a buffer that fits exactly count entries; a larger one tests that
        // spare space is not filled.
        const auto result = changer->deviceControl(IOCTL_CHANGER_GET_ELEMENT_STATUS, read,
                                                   room != 0 ? room : count * sizeof(CHANGER_ELEMENT_STATUS_EX));
        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        // Expected from count and not from room, so surplus entries count as a failure. This is an
        // EXPECT because an ASSERT cannot leave a function that returns a value.
        EXPECT_EQ(result.information, count * sizeof(CHANGER_ELEMENT_STATUS_EX));
        std::vector<CHANGER_ELEMENT_STATUS_EX> entries(result.information / sizeof(CHANGER_ELEMENT_STATUS_EX));
        std::memcpy(entries.data(), result.output.data(), entries.size() * sizeof(CHANGER_ELEMENT_STATUS_EX));
        return entries;
    }
    static std::string label(const CHANGER_ELEMENT_STATUS_EX& entry) {
        std::string text(reinterpret_cast<const char*>(entry.PrimaryVolumeID), sizeof entry.PrimaryVolumeID);
        // The field has a fixed width and is padded with spaces or zeros. The length 2 is needed,
        // as the literal would otherwise end at its zero byte. For a field of nothing but padding,
        // find_last_not_of gives npos, adding 1 wraps to 0, and the whole text is erased.
        text.erase(text.find_last_not_of(std::string(" \0", 2)) + 1);
        return text;
    }
    NTSTATUS move(ELEMENT_TYPE fromType, ULONG from, ELEMENT_TYPE toType, ULONG to) {
        CHANGER_MOVE_MEDIUM request{};
        request.Transport = {ChangerTransport, 0};
        request.Source = {fromType, from};
        request.Destination = {toType, to};
        return changer->deviceControl(IOCTL_CHANGER_MOVE_MEDIUM, request, sizeof request).status;
    }

    // Declared in order of dependence, so that plain destruction, which runs backwards, also
    // releases the changer before the driver and the device.
    std::unique_ptr<devices::IscsiDevice> device;
    std::unique_ptr<host::ClassDriver> driver;
    std::unique_ptr<host::ChangerDevice> changer;
};

TEST_F(IscsiMiniportTest, StartsThroughThePowerOnAttentionAndIsReady) {
    ASSERT_NO_FATAL_FAILURE(startChanger());
    if (!target) return;
    // The first request after the start: a power-on attention still pending would surface here in
    // place of success.
    EXPECT_EQ(changer->deviceControl(IOCTL_CHANGER_GET_STATUS, {}, 0).status, STATUS_SUCCESS);
}

// tgt reports every slot from the second on and cuts its last descriptor
// short; the answer still holds the three entries asked for.
TEST_F(IscsiMiniportTest, ThreeSlotsFromTheSecondGiveExactlyThreeEntries) {
    ASSERT_NO_FATAL_FAILURE(startChanger());
    if (!target) return;
    const auto entries = elements(ChangerSlot, 1, 3);
    ASSERT_EQ(entries.size(), 3u);
    const char* labels[] = {"T002", "T003", "T004"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Element.ElementType, ChangerSlot);
        // Addresses count on from the requested start, so the entries must say 1, 2 and 3 and not
        // 1001 to 1003.
        EXPECT_EQ(entries[i].Element.ElementAddress, 1 + i);
        EXPECT_TRUE(entries[i].Flags & ELEMENT_STATUS_FULL) << i;
        EXPECT_EQ(label(entries[i]), labels[i]);
    }
    // With room for many more, the answer still holds three.
    EXPECT_EQ(elements(ChangerSlot, 1, 3, 20 * sizeof(CHANGER_ELEMENT_STATUS_EX)).size(), 3u);
}

TEST_F(IscsiMiniportTest, TheLastSlotsReportDespiteTheShortDescriptor) {
    ASSERT_NO_FATAL_FAILURE(startChanger());
    if (!target) return;
    // All 20 slots are asked for, so the last descriptor falls inside the request, where the
    // three-slot read above could leave it out.
    const auto entries = elements(ChangerSlot, 0, 20);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(label(entries[9]), "CLN001");
    EXPECT_EQ(entries[19].Element.ElementAddress, 19u);
    EXPECT_FALSE(entries[19].Flags & ELEMENT_STATUS_FULL);
    const auto ports = elements(ChangerIEPort, 0, 4);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(label(ports[0]), "IE001");
}

TEST_F(IscsiMiniportTest, MovesChangeWhatTgtReports) {
    ASSERT_NO_FATAL_FAILURE(startChanger());
    if (!target) return;
    // Slot 2 is the third slot and holds T003; drive 1 is the second drive.
    ASSERT_EQ(move(ChangerSlot, 2, ChangerDrive, 1), STATUS_SUCCESS);
    auto drives = elements(ChangerDrive, 0, 2);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_FALSE(drives[0].Flags & ELEMENT_STATUS_FULL);
    EXPECT_TRUE(drives[1].Flags & ELEMENT_STATUS_FULL);
    EXPECT_EQ(label(drives[1]), "T003");
    EXPECT_TRUE(drives[1].Flags & ELEMENT_STATUS_SVALID);
    EXPECT_EQ(drives[1].SrcElementAddress.ElementType, ChangerSlot);
    // The drive's source has to come back as type and index, the same slot 2 the move was given.
    EXPECT_EQ(drives[1].SrcElementAddress.ElementAddress, 2u);

    // Goes to another slot than the one it came from, so the cartridge's new place can be told
    // from its old one.
    ASSERT_EQ(move(ChangerDrive, 1, ChangerSlot, 15), STATUS_SUCCESS);
    // 14 slots from 2 cover both ends of the round trip: slots[0] is slot 2, where the cartridge
    // started, and slots[13] is slot 15, where it ended.
    const auto slots = elements(ChangerSlot, 2, 14);
    EXPECT_FALSE(slots[0].Flags & ELEMENT_STATUS_FULL);
    EXPECT_EQ(label(slots[13]), "T003");
    drives = elements(ChangerDrive, 0, 2);
    EXPECT_FALSE(drives[1].Flags & ELEMENT_STATUS_FULL);
}

// Refusals end as failures with the sense the device gave, and a move
// from an empty slot fails without changing anything.
TEST_F(IscsiMiniportTest, RefusedRequestsEndAsFailures) {
    ASSERT_NO_FATAL_FAILURE(startChanger());
    if (!target) return;
    CHANGER_EXCHANGE_MEDIUM exchange{};
    exchange.Transport = {ChangerTransport, 0};
    exchange.Source = {ChangerSlot, 0};
    exchange.Destination1 = {ChangerSlot, 1};
    exchange.Destination2 = {ChangerSlot, 0};
    const auto exchanged = changer->deviceControl(IOCTL_CHANGER_EXCHANGE_MEDIUM, exchange, sizeof exchange);
    EXPECT_FALSE(NT_SUCCESS(exchanged.status)) << host::formatStatus(exchanged.status);
    // The sense bytes mean something only when marked valid. Key 05h with code 20h is the same
    // refusal the device test gets for EXCHANGE MEDIUM, so it has come through the driver
    // unchanged.
    ASSERT_TRUE(changer->lastSense().valid);
    EXPECT_EQ(changer->lastSense().bytes[2] & 0x0f, 0x05);
    EXPECT_EQ(changer->lastSense().bytes[12], 0x20);

    CHANGER_SET_POSITION position{};
    position.Transport = {ChangerTransport, 0};
    position.Destination = {ChangerSlot, 3};
    EXPECT_FALSE(NT_SUCCESS(changer->deviceControl(IOCTL_CHANGER_SET_POSITION, position, sizeof position).status));

    CHANGER_SET_ACCESS lock{};
    lock.Element = {ChangerIEPort, 0};
    lock.Control = LOCK_ELEMENT;
    EXPECT_FALSE(NT_SUCCESS(changer->deviceControl(IOCTL_CHANGER_SET_ACCESS, lock, sizeof lock).status));

    WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
    EXPECT_FALSE(NT_SUCCESS(changer->performDiagnostics(problem)));

    // Slot 12 is empty; code 3Bh in the sense shows that the device itself refused the move, and
    // the read after it that drive 0 is still empty.
    EXPECT_FALSE(NT_SUCCESS(move(ChangerSlot, 12, ChangerDrive, 0)));
    EXPECT_EQ(changer->lastSense().bytes[12], 0x3B);
    EXPECT_FALSE(elements(ChangerDrive, 0, 1)[0].Flags & ELEMENT_STATUS_FULL);
    // The slots run from 0 to 19, so 20 is the first index past the end and has a status of its
    // own.
    EXPECT_EQ(move(ChangerSlot, 20, ChangerDrive, 0), STATUS_ILLEGAL_ELEMENT_ADDRESS);
}

TEST_F(IscsiMiniportTest, AQenR4FamilyProductGetsExchangeAndPortOpen) {
    // Vendor and product are set before the start because the driver sees the identity when the
    // device is started.
    auto shape = standardLibrary();
    shape.vendor = "QEN";
    shape.product = "QEN R4 Family";
    ASSERT_NO_FATAL_FAILURE(startChanger(shape));
    if (!target) return;
    const auto result = changer->deviceControl(IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    GET_CHANGER_PARAMETERS parameters{};
    std::memcpy(&parameters, result.output.data(), sizeof parameters);
    EXPECT_EQ(parameters.NumberStorageElements, 20);
    EXPECT_EQ(parameters.NumberIEElements, 4);
    EXPECT_EQ(parameters.NumberDataTransferElements, 2);
    // These features go with the product identity. The target behind it still refuses EXCHANGE
    // MEDIUM, as the device test shows, so the flags tell what the miniport claims for this
    // product and not what tgt can do.
    EXPECT_TRUE(parameters.Features0 & CHANGER_EXCHANGE_MEDIA);
    EXPECT_TRUE(parameters.Features0 & CHANGER_OPEN_IEPORT);
}

}  // namespace
}  // namespace transports_test
