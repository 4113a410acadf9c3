// Inventories through the miniport agree with the simulated library's state file.
#include "library_fixture.h"

namespace e2e {
namespace {

// The inventory numbers elements from 0 within their type, while the state file uses device
// addresses: entry i belongs to first + i, so with slots from 4096 on, entry 2 is looked up at
// 4098.
TEST_F(LibraryTest, InventoryOfEveryTypeMatchesTheStateFile) {
    start();
    const nlohmann::json state = stateFile();
    struct Type {
        ELEMENT_TYPE type;
        const char* name;
    };
    for (Type t : {Type{ChangerTransport, "transport"}, Type{ChangerSlot, "slot"}, Type{ChangerIEPort, "ieport"},
                   Type{ChangerDrive, "drive"}}) {
        const unsigned first = state["layout"][t.name]["first"];
        const unsigned count = state["layout"][t.name]["count"];
        Inventory inv = inventory(t.type, 0, count);
        ASSERT_EQ(inv.status, STATUS_SUCCESS) << t.name << ": " << host::formatStatus(inv.status);
        ASSERT_EQ(inv.entries.size(), count);
        for (unsigned i = 0; i < count; ++i) {
            const CHANGER_ELEMENT_STATUS_EX& e = inv.entries[i];
            EXPECT_EQ(e.Element.ElementType, t.type) << t.name << i;
            EXPECT_EQ(e.Element.ElementAddress, i) << t.name << i;
            const nlohmann::json cartridge = cartridgeAt(static_cast<std::uint16_t>(first + i));
            EXPECT_EQ((e.Flags & ELEMENT_STATUS_FULL) != 0, !cartridge.is_null()) << t.name << i;
            // An empty element and a cartridge without a label both give an empty string here.
            // Both must leave ELEMENT_STATUS_PVOLTAG clear, but only the empty element leaves
            // ELEMENT_STATUS_FULL clear.
            const std::string expected = cartridge.is_null() ? "" : cartridge.value("label", "");
            EXPECT_EQ(label(e), expected) << t.name << i;
            EXPECT_EQ((e.Flags & ELEMENT_STATUS_PVOLTAG) != 0, !expected.empty()) << t.name << i;
            if (t.type == ChangerDrive) {
                const nlohmann::json& drive = state["drives"][i];
                EXPECT_EQ(text(e.VendorIdentification, 8), drive["vendor"]) << i;
                EXPECT_EQ(text(e.ProductIdentification, 16), drive["product"]) << i;
                EXPECT_EQ(text(e.SerialNumber, 32), drive["serial"]) << i;
                EXPECT_NE(e.Flags & ELEMENT_STATUS_PRODUCT_DATA, 0u) << i;
            }
        }
    }
    // Still set, because this library accepted the request for drive identifiers; the fallback
    // test below sees it cleared.
    EXPECT_TRUE(data().DriveIdRequest);
}

// One transport, four ports and two drives fill entries 0 to 6. Entry 7 is therefore slot 0, entry
// 36 = 7 + 29 is the thirtieth slot, and the slot after it is empty.
TEST_F(LibraryTest, AllElementsInventoryGivesEveryTypeInAddressOrder) {
    start();
    Inventory inv = inventory(AllElements, 0, 47);
    ASSERT_EQ(inv.status, STATUS_SUCCESS) << host::formatStatus(inv.status);
    const ELEMENT_TYPE order[] = {ChangerTransport, ChangerIEPort, ChangerIEPort, ChangerIEPort, ChangerIEPort,
                                  ChangerDrive,     ChangerDrive,  ChangerSlot};
    for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(inv.entries[i].Element.ElementType, order[i]) << i;
    EXPECT_EQ(label(inv.entries[7]), "TAPE001");
    EXPECT_EQ(label(inv.entries[36]), "TAPE030");
    EXPECT_EQ(inv.entries[37].Flags & ELEMENT_STATUS_FULL, 0u);
}

TEST_F(LibraryTest, DriveIdentifierFallbackAgainstALibraryThatRefusesDvcid) {
    writeState(R"({"layout": {"transport": {"first": 0, "count": 1}, "slot": {"first": 4096, "count": 4},
        "drive": {"first": 256, "count": 2}},
        "faults": ["refuse-dvcid"], "cartridges": [{"at": 256, "label": "INDRIVE", "source": 4096}]})");
    start();
    std::vector<std::vector<std::uint8_t>> sent;
    // Set after the start, so only the commands of the inventories are recorded. 0xB8 is READ
    // ELEMENT STATUS, and bit 0 of its byte 6 is DVCID, the request for device identifiers.
    changer->setTrace([&](const host::TraceEvent& event) {
        if (event.cdb[0] == 0xB8) sent.emplace_back(event.cdb.begin(), event.cdb.end());
    });
    Inventory inv = inventory(ChangerDrive, 0, 2);
    ASSERT_EQ(inv.status, STATUS_SUCCESS) << host::formatStatus(inv.status);
    EXPECT_FALSE(data().DriveIdRequest);
    ASSERT_EQ(sent.size(), 3u);  // probe with DVCID (refused), probe again without, full read
    EXPECT_EQ(sent[0][6] & 0x01, 0x01);
    EXPECT_EQ(sent[1][6] & 0x01, 0x00);
    EXPECT_EQ(sent[2][6] & 0x01, 0x00);
    EXPECT_EQ(label(inv.entries[0]), "INDRIVE");
    EXPECT_NE(inv.entries[0].Flags & ELEMENT_STATUS_SVALID, 0u);
    EXPECT_EQ(inv.entries[0].SrcElementAddress.ElementType, ChangerSlot);
    // The state file gives source 4096, which is the first slot address, so the zero-based source
    // is 4096 - 4096 = 0.
    EXPECT_EQ(inv.entries[0].SrcElementAddress.ElementAddress, 0u);
    EXPECT_EQ(inv.entries[0].Flags & ELEMENT_STATUS_PRODUCT_DATA, 0u);
    // Until the next start, drive requests no longer ask.
    sent.clear();
    ASSERT_EQ(inventory(ChangerDrive, 0, 2).status, STATUS_SUCCESS);
    // A probe and a full read, with no refused attempt before them, since DriveIdRequest stays
    // clear.
    EXPECT_EQ(sent.size(), 2u);
}

// The drives at 1 and 2 lie below the transport at 16. A read of all elements that began at the
// transport would miss them, so the lowest address in the map has to take the drives into account.
TEST_F(LibraryTest, DrivesAddressedBelowEveryOtherTypeStillShowInAnAllElementsInventory) {
    writeState(R"({"layout": {"transport": {"first": 16, "count": 1}, "slot": {"first": 4096, "count": 6},
        "ieport": {"first": 32, "count": 2}, "drive": {"first": 1, "count": 2}},
        "cartridges": [{"at": 1, "label": "LOWDRIVE", "source": 4096}, {"at": 4097, "label": "SLOT2"}]})");
    start();
    EXPECT_EQ(data().AddressMap.FirstElement[AllElements], 1);  // the drives start an all-elements inventory
    // 1 transport + 6 slots + 2 ports + 2 drives = 11, the whole library.
    Inventory inv = inventory(AllElements, 0, 11);
    ASSERT_EQ(inv.status, STATUS_SUCCESS) << host::formatStatus(inv.status);
    std::size_t drives = 0;
    for (const CHANGER_ELEMENT_STATUS_EX& e : inv.entries) {
        if (e.Element.ElementType != ChangerDrive) continue;
        ++drives;
        // Zero-based, so this is the drive at device address 1, the one loaded with LOWDRIVE.
        if (e.Element.ElementAddress == 0) {
            EXPECT_EQ(label(e), "LOWDRIVE");
        }
    }
    EXPECT_EQ(drives, 2u);
}

}  // namespace
}  // namespace e2e
