// Move, exchange, lock, open/close and initialize through the miniport change
// what a later inventory and the state file show.
#include "library_fixture.h"

namespace e2e {
namespace {

// Changes the library through the miniport, or behind its back as an operator would, and checks
// the result from both sides: an inventory read back through the miniport and the state file on
// disk. Requests and inventories number elements from zero within their type, while the state file
// holds device addresses, so slot 0 is 0x1000, drive 1 is 0x0101 and port 3 is 0x13. Steps within
// a test build on one another, but the fixture gives each test its own library.
constexpr CHANGER_ELEMENT slot(ULONG n) { return {ChangerSlot, n}; }
constexpr CHANGER_ELEMENT drive(ULONG n) { return {ChangerDrive, n}; }

TEST_F(LibraryTest, MoveShowsInTheInventoryAndTheStateFile) {
    start();
    ASSERT_EQ(move(slot(0), drive(1)), STATUS_SUCCESS);
    Inventory drives = inventory(ChangerDrive, 0, 2);
    ASSERT_EQ(drives.status, STATUS_SUCCESS);
    const CHANGER_ELEMENT_STATUS_EX& d = drives.entries[1];
    EXPECT_NE(d.Flags & ELEMENT_STATUS_FULL, 0u);
    EXPECT_EQ(label(d), "TAPE001");
    EXPECT_NE(d.Flags & ELEMENT_STATUS_SVALID, 0u);
    // The device reports the source as address 0x1000; the miniport must turn it back into a type
    // and a number within that type, here slot 0.
    EXPECT_EQ(d.SrcElementAddress.ElementType, ChangerSlot);
    EXPECT_EQ(d.SrcElementAddress.ElementAddress, 0u);
    EXPECT_EQ(inventory(ChangerSlot, 0, 1).entries[0].Flags & ELEMENT_STATUS_FULL, 0u);
    // The whole record is compared, so a missing or additional key fails the test as well as a
    // wrong value.
    EXPECT_EQ(cartridgeAt(0x0101), nlohmann::json({{"at", 0x0101}, {"label", "TAPE001"}, {"source", 0x1000}}));
    EXPECT_TRUE(cartridgeAt(0x1000).is_null());

    // The device's refusals come back as the platform's statuses, and change nothing.
    EXPECT_EQ(move(slot(0), drive(0)), STATUS_SOURCE_ELEMENT_EMPTY);
    EXPECT_EQ(move(slot(1), drive(1)), STATUS_DESTINATION_ELEMENT_FULL);
    // One move and two refusals later the count is still that of the default library: nothing was
    // lost or duplicated.
    EXPECT_EQ(stateFile()["cartridges"].size(), 30u);
}

TEST_F(LibraryTest, ExchangeShowsInTheInventoryAndTheStateFile) {
    start();
    // Slot 1's cartridge goes to slot 2 and the one displaced from there goes to slot 1, which is
    // a swap of TAPE002 and TAPE003.
    ASSERT_EQ(exchange(slot(1), slot(2), slot(1)), STATUS_SUCCESS);
    // The inventory begins at slot 1, so entries[0] is slot 1 and entries[1] is slot 2.
    Inventory slots = inventory(ChangerSlot, 1, 2);
    ASSERT_EQ(slots.status, STATUS_SUCCESS);
    EXPECT_EQ(label(slots.entries[0]), "TAPE003");
    EXPECT_EQ(label(slots.entries[1]), "TAPE002");
    // The displaced cartridge also gets a new source: it came from slot 2.
    EXPECT_EQ(slots.entries[0].SrcElementAddress.ElementAddress, 2u);
    EXPECT_EQ(cartridgeAt(0x1001)["label"], "TAPE003");
    EXPECT_EQ(cartridgeAt(0x1002)["label"], "TAPE002");
}

TEST_F(LibraryTest, LockKeepsThePortShutUntilUnlocked) {
    start();
    ASSERT_EQ(access(0, LOCK_ELEMENT), STATUS_SUCCESS);
    EXPECT_EQ(stateFile()["prevent"], true);
    EXPECT_TRUE(library->removalPrevented());
    EXPECT_NE(access(0, EXTEND_IEPORT), STATUS_SUCCESS);  // medium removal prevented
    EXPECT_EQ(stateFile()["openPorts"], nlohmann::json::array());
    EXPECT_FALSE(library->exportCartridge(0).ok());
    ASSERT_EQ(access(0, UNLOCK_ELEMENT), STATUS_SUCCESS);
    EXPECT_EQ(stateFile()["prevent"], false);
    // The same request was refused above, so the lock alone was the reason.
    EXPECT_EQ(access(0, EXTEND_IEPORT), STATUS_SUCCESS);
}

TEST_F(LibraryTest, OpenAndCloseShowInThePortsAccessAndTheStateFile) {
    start();
    // Taken before the open, this shows that the cleared flag further down is an effect of the
    // open.
    ASSERT_EQ(inventory(ChangerIEPort, 0, 4).entries[0].Flags & ELEMENT_STATUS_ACCESS, ELEMENT_STATUS_ACCESS);
    ASSERT_EQ(access(2, EXTEND_IEPORT), STATUS_SUCCESS);  // the open names the first port
    Inventory open = inventory(ChangerIEPort, 0, 4);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(open.entries[0].Flags & ELEMENT_STATUS_ACCESS, 0u);
    // The other ports stay within the picker's reach; 0x10 below is the device address of port 0,
    // although the request named port 2.
    EXPECT_NE(open.entries[1].Flags & ELEMENT_STATUS_ACCESS, 0u);
    EXPECT_EQ(stateFile()["openPorts"], nlohmann::json::array({0x10}));
    // The picker cannot reach an open port.
    EXPECT_NE(move(slot(0), {ChangerIEPort, 0}), STATUS_SUCCESS);
    ASSERT_EQ(access(0, RETRACT_IEPORT), STATUS_SUCCESS);
    EXPECT_NE(inventory(ChangerIEPort, 0, 1).entries[0].Flags & ELEMENT_STATUS_ACCESS, 0u);
    EXPECT_EQ(stateFile()["openPorts"], nlohmann::json::array());
    // The move refused above now succeeds unchanged, which also shows that the refusal left the
    // cartridge in slot 0.
    EXPECT_EQ(move(slot(0), {ChangerIEPort, 0}), STATUS_SUCCESS);
}

TEST_F(LibraryTest, InitializeSettlesQuestionableLabels) {
    // Addresses are decimal here: 4096 is 0x1000, so the questionable labels sit in slots 1 and 2
    // of four. The exception pair 131 and 3 is the one the miniport reports as
    // ERROR_LABEL_QUESTIONABLE.
    writeState(R"({"layout": {"transport": {"first": 0, "count": 1}, "slot": {"first": 4096, "count": 4}},
        "exceptions": [{"at": 4097, "asc": 131, "ascq": 3}, {"at": 4098, "asc": 131, "ascq": 3}],
        "cartridges": [{"at": 4097, "label": "DOUBT1"}, {"at": 4098, "label": "DOUBT2"}]})");
    start();
    Inventory before = inventory(ChangerSlot, 0, 4);
    ASSERT_EQ(before.status, STATUS_SUCCESS);
    EXPECT_NE(before.entries[1].Flags & ELEMENT_STATUS_EXCEPT, 0u);
    EXPECT_EQ(before.entries[1].ExceptionCode, static_cast<ULONG>(ERROR_LABEL_QUESTIONABLE));

    // A ranged inventory without a label scan settles nothing; one with a scan settles its range.
    ASSERT_EQ(initialize(ChangerSlot, 1, 2, /*scan=*/false), STATUS_SUCCESS);
    EXPECT_EQ(stateFile()["exceptions"].size(), 2u);
    // The range covers slot 1 alone, so the exception at 4098 must survive.
    ASSERT_EQ(initialize(ChangerSlot, 1, 1, /*scan=*/true), STATUS_SUCCESS);
    EXPECT_EQ(stateFile()["exceptions"].size(), 1u);
    // The defaults ask for all elements with a scan, which settles the one that is left.
    ASSERT_EQ(initialize(), STATUS_SUCCESS);
    EXPECT_EQ(stateFile()["exceptions"], nlohmann::json::array());
    Inventory after = inventory(ChangerSlot, 0, 4);
    EXPECT_EQ(after.entries[1].Flags & ELEMENT_STATUS_EXCEPT, 0u);
    EXPECT_EQ(after.entries[2].ExceptionCode, 0u);
    EXPECT_EQ(label(after.entries[2]), "DOUBT2");
}

TEST_F(LibraryTest, OperatorImportIsSeenAfterTheAttention) {
    start();
    ASSERT_TRUE(library->importCartridge(3, "WALKIN").ok());
    Inventory ports = inventory(ChangerIEPort, 0, 4);
    ASSERT_EQ(ports.status, STATUS_SUCCESS) << host::formatStatus(ports.status);
    EXPECT_EQ(label(ports.entries[3]), "WALKIN");
    // The inventory succeeded on its first call and left no attention behind, so the caller did
    // not have to repeat it.
    EXPECT_EQ(library->pendingAttentions(), 0u);
    ASSERT_EQ(move({ChangerIEPort, 3}, slot(39)), STATUS_SUCCESS);
    // Slot 39 is 0x1000 + 39 = 0x1027, and the source is port 3's address.
    EXPECT_EQ(cartridgeAt(0x1027)["source"], 0x13);
}

TEST_F(LibraryTest, LayoutChangeMakesTheMiniportReadTheMapAgain) {
    start();
    // A copy of the current layout, so that the slot range is the one thing that changes.
    sim::Layout layout = library->layout();
    layout.slot = {0x2000, 60};
    ASSERT_TRUE(library->changeLayout(layout).ok());
    // The request that meets the attention was built on the old map; it marks
    // the map stale, and the next request reads it again.
    inventory(ChangerSlot, 0, 40);
    EXPECT_FALSE(data().AddressMap.Valid);
    Inventory slots = inventory(ChangerSlot, 0, 60);
    ASSERT_EQ(slots.status, STATUS_SUCCESS) << host::formatStatus(slots.status);
    EXPECT_EQ(data().AddressMap.FirstElement[ChangerSlot], 0x2000);
    EXPECT_EQ(data().AddressMap.NumberOfElements[ChangerSlot], 60);
    // The cartridge kept its place in the range, not its address: it was at 0x1000 and is now at
    // 0x2000.
    EXPECT_EQ(label(slots.entries[0]), "TAPE001");
    EXPECT_EQ(slots.entries[59].Flags & ELEMENT_STATUS_FULL, 0u);
}

}  // namespace
}  // namespace e2e
