// Unit attentions: queued by power-on and by the operator, delivered one per
// command as SPC says.
#include "initiator.h"

namespace simtest {
namespace {

// The refused move must leave drive 0x0100 empty; otherwise an initiator that repeats the command
// after the attention would find its work already done. The identical command then succeeds, which
// shows that reporting the attention also cleared it.
TEST(UnitAttention, PowerOnIsReportedOnceAndTheCommandIsNotCarriedOut) {
    auto lib = memoryLibrary(sim::defaultShape(), {.powerOnAttention = true});
    EXPECT_EQ(lib->pendingAttentions(), 1u);
    EXPECT_EQ(senseOf(send(*lib, moveCdb(0, 0x1000, 0x0100))), "6/29/00");
    EXPECT_FALSE(lib->element(0x0100).full);
    EXPECT_TRUE(send(*lib, moveCdb(0, 0x1000, 0x0100)).good());
    EXPECT_TRUE(lib->element(0x0100).full);
}

// Both commands answer normally while the attention waits. TEST UNIT READY then gets it, and the
// second one is good, so it was neither lost nor reported twice.
TEST(UnitAttention, InquiryAndReportLunsNeitherReportNorClearIt) {
    auto lib = memoryLibrary(sim::defaultShape(), {.powerOnAttention = true});
    EXPECT_TRUE(send(*lib, inquiryCdb(0, 0, 96), 96).good());
    EXPECT_TRUE(send(*lib, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16).good());
    EXPECT_EQ(senseOf(send(*lib, testUnitReady())), "6/29/00");
    EXPECT_TRUE(send(*lib, testUnitReady()).good());
}

// REQUEST SENSE hands the attention over as data with good status, not as a failure: the sense key
// 6 is in byte 2 and the code 0x29 in byte 12 of the 18 bytes.
TEST(UnitAttention, RequestSenseReportsAndClearsIt) {
    auto lib = memoryLibrary(sim::defaultShape(), {.powerOnAttention = true});
    Answer sense = send(*lib, {0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_TRUE(sense.good());
    EXPECT_EQ(sense.data[2], 0x06);
    EXPECT_EQ(sense.data[12], 0x29);
    EXPECT_TRUE(send(*lib, testUnitReady()).good());
}

// Two imports leave one attention because they raise the same condition; the layout change raises
// a different one and makes it two.
TEST(UnitAttention, OperatorActionsQueueImportExportAccessedAndLayoutChangesModeParameters) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(lib->importCartridge(2, "OP0001").ok());
    ASSERT_TRUE(lib->importCartridge(3, "OP0002").ok());  // the same condition is queued once
    EXPECT_EQ(lib->pendingAttentions(), 1u);
    sim::Layout layout = lib->layout();
    layout.slot.count = 50;
    ASSERT_TRUE(lib->changeLayout(layout).ok());
    EXPECT_EQ(lib->pendingAttentions(), 2u);
    // Oldest first, one per command.
    EXPECT_EQ(senseOf(send(*lib, readElementStatusCdb(2, 0x1000, 1, 64), 64)), "6/28/01");
    EXPECT_EQ(senseOf(send(*lib, readElementStatusCdb(2, 0x1000, 1, 64), 64)), "6/2A/01");
    // MODE SENSE for page 0x1D without block descriptors: a 4-byte header, then the page, whose
    // slot count is at offset 8. It is therefore read at 4 + 8 = 12 and must show the new 50.
    Answer a = send(*lib, {0x1A, 0x08, 0x1D, 0, 24, 0}, 24);
    ASSERT_TRUE(a.good());
    EXPECT_EQ(a.u16(12), 50);
}

// The import's attention is saved in the state file by the first library. Reopening with
// powerOnAttention puts 29/00 ahead of it without discarding it.
TEST(UnitAttention, PowerOnComesBeforeQueuedOnes) {
    TempDir dir;
    {
        auto lib = sim::Library::open(dir / "lib.json");
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        ASSERT_TRUE((*lib)->importCartridge(0, "OP0001").ok());
    }
    auto lib = sim::Library::open(dir / "lib.json", {.powerOnAttention = true});
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "6/29/00");
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "6/28/01");
    EXPECT_TRUE(send(**lib, testUnitReady()).good());
    // Delivered attentions are gone from the state file too.
    lib.value().reset();
    auto again = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->pendingAttentions(), 0u);
}

// Unlike opening with powerOnAttention, powerCycle() drops the import's attention: after 29/00 the
// next command is good. The second open does not ask for an attention, so the one reported comes
// from the file.
TEST(OperatorActions, APowerCycleReplacesQueuedAttentionsAndEndsThePrevention) {
    TempDir dir;
    {
        auto lib = sim::Library::open(dir / "lib.json");
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        ASSERT_TRUE(send(**lib, {0x1E, 0, 0, 0, 1, 0}).good());  // prevent removal
        ASSERT_TRUE((*lib)->importCartridge(0, "OP0001").ok());
        ASSERT_TRUE((*lib)->powerCycle().ok());
    }
    auto lib = sim::Library::open(dir / "lib.json");  // kept across runs
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    EXPECT_FALSE((*lib)->removalPrevented());
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "6/29/00");
    EXPECT_TRUE(send(**lib, testUnitReady()).good());
}

TEST(OperatorActions, ImportAndExportRefusals) {
    auto lib = memoryLibrary();
    EXPECT_FALSE(lib->importCartridge(4, "X").ok());
    EXPECT_FALSE(lib->importCartridge(0, "TAPE001").ok());  // labels are unique
    EXPECT_FALSE(lib->importCartridge(0, std::string(33, 'L')).ok());
    ASSERT_TRUE(lib->importCartridge(0, "").ok());  // a cartridge without a label
    // "Y" is an acceptable label, so the refusal is due to port 0 being occupied, even though the
    // cartridge in it has no label.
    auto full = lib->importCartridge(0, "Y");
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message.find("holds a cartridge"), std::string::npos);
    EXPECT_FALSE(lib->exportCartridge(1).ok());
    EXPECT_FALSE(lib->exportCartridge(9).ok());
}

// Contents follow the slot's position, not its address: slot 1 moves from 0x1001 to 0x2001, and
// the drive's recorded source moves with it. Cutting 30 slots to 20 is refused because a slot to
// be removed is occupied.
TEST(OperatorActions, LayoutChangeKeepsContentsAndRefusesToDropACartridge) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(send(*lib, moveCdb(0, 0x1001, 0x0100)).good());
    sim::Layout layout = lib->layout();
    layout.slot = {0x2000, 30};
    ASSERT_TRUE(lib->changeLayout(layout).ok());
    EXPECT_EQ(lib->element(0x2000).label, "TAPE001");
    EXPECT_EQ(lib->element(0x0100).source, 0x2001);  // the source follows its slot
    layout.slot.count = 20;
    auto refused = lib->changeLayout(layout);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("holds a cartridge"), std::string::npos);
    layout.slot = {0x0100, 30};
    EXPECT_FALSE(lib->changeLayout(layout).ok());  // overlaps the drives
    // Neither refused change left a trace; the layout is still the last accepted one.
    EXPECT_EQ(lib->layout().slot.first, 0x2000);
}

}  // namespace
}  // namespace simtest
