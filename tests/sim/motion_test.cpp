// MOVE MEDIUM, EXCHANGE MEDIUM, POSITION TO ELEMENT, INITIALIZE ELEMENT
// STATUS, PREVENT ALLOW MEDIUM REMOVAL and OPEN/CLOSE IMPORT/EXPORT ELEMENT.
#include "initiator.h"

namespace simtest {
namespace {

// The addresses memoryLibrary() lays out by default: 40 slots from 1000h, 4 ports from 10h and 2
// drives from 100h. So kSlot + 39 (1027h) is the last slot, kDrive + 1 the last drive, and the
// slots from kSlot + 30 used below start empty.
constexpr std::uint16_t kSlot = 0x1000;
constexpr std::uint16_t kPort = 0x0010;
constexpr std::uint16_t kDrive = 0x0100;

// One cartridge travels through the whole test, slot to drive to drive to slot to port to slot, so
// each move needs the one before it. That is why the sends are asserted and not merely expected.
TEST(MoveMedium, MovesTheCartridgeAndRecordsItsSource) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(send(*lib, moveCdb(0, kSlot, kDrive)).good());
    EXPECT_FALSE(lib->element(kSlot).full);
    sim::ElementView drive = lib->element(kDrive);
    EXPECT_TRUE(drive.full);
    EXPECT_EQ(drive.label, "TAPE001");
    EXPECT_TRUE(drive.hasSource);
    EXPECT_EQ(drive.source, kSlot);

    // From a drive the source stays the slot the cartridge last left.
    ASSERT_TRUE(send(*lib, moveCdb(0, kDrive, kDrive + 1)).good());
    EXPECT_EQ(lib->element(kDrive + 1).source, kSlot);
    ASSERT_TRUE(send(*lib, moveCdb(0, kDrive + 1, kSlot + 35)).good());
    // The cartridge arrived from drive 101h, yet the slot names 1000h: the source travels with the
    // cartridge through both drives and into the new slot.
    EXPECT_EQ(lib->element(kSlot + 35).source, kSlot);
    // Leaving a port makes the port the source.
    ASSERT_TRUE(send(*lib, moveCdb(0, kSlot + 35, kPort)).good());
    ASSERT_TRUE(send(*lib, moveCdb(0, kPort, kSlot)).good());
    EXPECT_EQ(lib->element(kSlot).source, kPort);
}

// Slot 1000h is emptied, filled again and emptied again, so two cartridges in the drives share one
// source address. A source kept per slot, or looked up by what the slot holds now, would mix them
// up.
TEST(MoveMedium, EveryCartridgeKeepsItsOwnSource) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(send(*lib, moveCdb(0, kSlot, kDrive)).good());      // TAPE001 from 1000h
    ASSERT_TRUE(send(*lib, moveCdb(0, kSlot + 1, kSlot)).good());  // TAPE002 into 1000h
    ASSERT_TRUE(send(*lib, moveCdb(0, kSlot, kDrive + 1)).good()); // TAPE002 leaves 1000h
    EXPECT_EQ(lib->element(kDrive + 1).source, kSlot);
    // Both left 1000h in turn: each keeps its own history.
    EXPECT_TRUE(lib->element(kDrive).hasSource);
    EXPECT_EQ(lib->element(kDrive).source, kSlot);
}

// Sense is compared as key/ASC/ASCQ in hex: 5/21/01 is an invalid element address, 5/3B/0E an
// empty source, 5/3B/0D a full destination and 5/24/00 an invalid field in the CDB.
TEST(MoveMedium, Refusals) {
    sim::Shape shape;
    auto lib = memoryLibrary(shape);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        const char* sense;
    };
    // The rows share one library, so a refused move must leave it as it was or later rows would
    // meet another state. A move onto itself counts as a full destination, since the cartridge is
    // still in the place it is sent to.
    const Case cases[] = {
        {"no such source", moveCdb(0, 0x2000, kDrive), "5/21/01"},
        {"no such destination", moveCdb(0, kSlot, 0x0005), "5/21/01"},
        {"transport that is a slot", moveCdb(kSlot + 2, kSlot, kDrive), "5/21/01"},
        {"source empty", moveCdb(0, kSlot + 30, kDrive), "5/3B/0E"},
        {"destination full", moveCdb(0, kSlot, kSlot + 1), "5/3B/0D"},
        {"onto itself", moveCdb(0, kSlot, kSlot), "5/3B/0D"},
        {"invert without rotation", moveCdb(0, kSlot, kDrive, true), "5/24/00"},
    };
    for (const Case& c : cases) EXPECT_EQ(senseOf(send(*lib, c.cdb)), c.sense) << c.what;
    EXPECT_TRUE(lib->element(kSlot).full);
    EXPECT_FALSE(lib->element(kDrive).full);
}

// The invert bit turns the cartridge over relative to how it lies, and does not set a fixed side:
// the first move takes it from upright to inverted, the second from inverted back to upright.
TEST(MoveMedium, InvertOnARotatingLibraryAndTheDefaultTransport) {
    TempDir dir;
    writeFile(dir / "lib.json", R"({"layout": {"transport": {"first": 5, "count": 1}, "slot": {"first": 16, "count": 2}},
        "rotate": true, "cartridges": [{"at": 16, "label": "X"}]})");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    // This layout has its only transport at address 5, so 0 names no element here and still has to
    // be accepted. The move back names 5 outright.
    ASSERT_TRUE(send(**lib, moveCdb(0, 16, 17, true)).good());  // transport 0: the default one
    EXPECT_TRUE((*lib)->element(17).inverted);
    ASSERT_TRUE(send(**lib, moveCdb(5, 17, 16, true)).good());
    EXPECT_FALSE((*lib)->element(16).inverted);
}

// The second "move" entry is the one for slots. 14 is 1110b and 10 is 1010b: the missing bit 2 is
// the one that allows ports as destination, while slots and drives stay allowed.
TEST(MoveMedium, CapabilitiesAndUnreachableElements) {
    TempDir dir;
    writeFile(dir / "lib.json", R"({"layout": {"transport": {"first": 0, "count": 1}, "slot": {"first": 16, "count": 4},
        "ieport": {"first": 8, "count": 1}},
        "move": [14, 10, 14, 14], "openPorts": [8], "inaccessible": [19],
        "cartridges": [{"at": 16}, {"at": 17}]})");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    // Port 8 is also open, which alone would give 2/3B/11. The answer 5/24/00 shows that the
    // capability is checked before whether the element can be reached.
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 16, 8))), "5/24/00");  // slot to port not allowed
    // Slot 19 is empty and slot to slot is allowed, so being listed as inaccessible is the only
    // ground left for this refusal.
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 16, 19))), "2/3B/11");
    ASSERT_TRUE(send(**lib, moveCdb(0, 16, 18)).good());
}

// The source's cartridge goes to the first destination, and the one found there goes on to the
// second. The second exchange starts from slots 1002h and 1003h, which the swap did not touch.
TEST(ExchangeMedium, SwapsAndRotatesThroughThreeElements) {
    auto lib = memoryLibrary();
    // A swap: the second destination is the source.
    ASSERT_TRUE(send(*lib, exchangeCdb(0, kSlot, kSlot + 1, kSlot)).good());
    EXPECT_EQ(lib->element(kSlot).label, "TAPE002");
    EXPECT_EQ(lib->element(kSlot + 1).label, "TAPE001");
    // Each cartridge's source is the slot it has just left, so after a swap the two slots name
    // each other.
    EXPECT_EQ(lib->element(kSlot).source, kSlot + 1);
    EXPECT_EQ(lib->element(kSlot + 1).source, kSlot);
    // Three elements: source -> first, first -> second (empty).
    ASSERT_TRUE(send(*lib, exchangeCdb(0, kSlot + 2, kSlot + 3, kDrive)).good());
    EXPECT_FALSE(lib->element(kSlot + 2).full);
    EXPECT_EQ(lib->element(kSlot + 3).label, "TAPE003");
    EXPECT_EQ(lib->element(kDrive).label, "TAPE004");
    EXPECT_EQ(lib->element(kDrive).source, kSlot + 3);
}

// The second destination must be empty unless it is the source, which the exchange itself empties.
// The row with kSlot + 2 breaks that rule; the row with kSlot + 31 has no cartridge to pass on.
TEST(ExchangeMedium, Refusals) {
    auto lib = memoryLibrary();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        const char* sense;
    };
    // Naming the source as first destination gives 5/24/00 here, where MOVE MEDIUM onto itself
    // gives 5/3B/0D.
    const Case cases[] = {
        {"no such element", exchangeCdb(0, kSlot, 0x3000, kSlot), "5/21/01"},
        {"source empty", exchangeCdb(0, kSlot + 30, kSlot, kSlot + 30), "5/3B/0E"},
        {"first destination empty", exchangeCdb(0, kSlot, kSlot + 31, kSlot), "5/3B/0E"},
        {"second destination full", exchangeCdb(0, kSlot, kSlot + 1, kSlot + 2), "5/3B/0D"},
        {"source is the first destination", exchangeCdb(0, kSlot, kSlot, kSlot + 30), "5/24/00"},
        {"invert without rotation", exchangeCdb(0, kSlot, kSlot + 1, kSlot, 0x02), "5/24/00"},
    };
    for (const Case& c : cases) EXPECT_EQ(senseOf(send(*lib, c.cdb)), c.sense) << c.what;
    EXPECT_EQ(lib->element(kSlot).label, "TAPE001");
    EXPECT_EQ(lib->element(kSlot + 1).label, "TAPE002");
}

// Addresses go high byte first: 1028h becomes 10h, 28h. The invert flag is bit 0 of byte 8.
std::vector<std::uint8_t> positionCdb(std::uint16_t transport, std::uint16_t dst, bool invert = false) {
    return {0x2B, 0, static_cast<std::uint8_t>(transport >> 8), static_cast<std::uint8_t>(transport),
            static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), 0, 0,
            static_cast<std::uint8_t>(invert ? 1 : 0), 0};
}

TEST(PositionToElement, GoodForAnyElementAndRefusedForNone) {
    auto lib = memoryLibrary();
    EXPECT_TRUE(send(*lib, positionCdb(0, kSlot + 39)).good());
    EXPECT_TRUE(send(*lib, positionCdb(0, kDrive)).good());
    // 1028h is one past the last slot, 1000h + 39 = 1027h.
    EXPECT_EQ(senseOf(send(*lib, positionCdb(0, 0x1028))), "5/21/01");
    // 0011h exists, but as a port; the transport field takes only a transport's address or the
    // default 0.
    EXPECT_EQ(senseOf(send(*lib, positionCdb(0x0011, kSlot))), "5/21/01");
    EXPECT_EQ(senseOf(send(*lib, positionCdb(0, kSlot, true))), "5/24/00");
}

// Byte 9 carries the flag for no label scan in its top bit, so it is set when scan is false. With
// range false the start and count are still filled in, which lets a test show that they are
// ignored.
std::vector<std::uint8_t> initializeRangeCdb(std::uint16_t start, std::uint16_t count, bool scan, bool range = true) {
    return {0x37, static_cast<std::uint8_t>(range ? 1 : 0), static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(start), 0, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
            0, static_cast<std::uint8_t>(scan ? 0x00 : 0x80)};
}

// ASC 131 (83h) marks the label conditions at 16 and 18, and ASC 58 (3Ah) at 19 is another kind.
// The scans widen step by step, so each one must clear its own elements and leave the rest.
TEST(InitializeElementStatus, ALabelScanSettlesLabelConditions) {
    TempDir dir;
    writeFile(dir / "lib.json", R"({"layout": {"slot": {"first": 16, "count": 4}},
        "exceptions": [{"at": 16, "asc": 131, "ascq": 3}, {"at": 18, "asc": 131, "ascq": 0},
                       {"at": 19, "asc": 58, "ascq": 0}]})");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    // Without a label scan nothing changes.
    ASSERT_TRUE(send(**lib, initializeRangeCdb(16, 4, /*scan=*/false)).good());
    EXPECT_TRUE((*lib)->element(16).except);
    // A ranged scan covers only its range.
    ASSERT_TRUE(send(**lib, initializeRangeCdb(17, 1, true)).good());
    EXPECT_TRUE((*lib)->element(16).except);
    EXPECT_TRUE((*lib)->element(18).except);
    // Two elements from 17 are 17 and 18: the condition at 18 goes, and the one at 16, just before
    // the range, stays.
    ASSERT_TRUE(send(**lib, initializeRangeCdb(17, 2, true)).good());
    EXPECT_FALSE((*lib)->element(18).except);
    EXPECT_TRUE((*lib)->element(16).except);
    // The whole library; exceptions other than label conditions stay.
    ASSERT_TRUE(send(**lib, {0x07, 0, 0, 0, 0, 0}).good());
    EXPECT_FALSE((*lib)->element(16).except);
    EXPECT_TRUE((*lib)->element(19).except);
    EXPECT_EQ(readFile(dir / "lib.json").find("\"asc\":131"), std::string::npos);
}

// The start address is looked up only when the RANGE bit is set, so 2000h, where nothing lies, is
// refused first and accepted next.
TEST(InitializeElementStatus, RangeRefusalsAndTheRangeBit) {
    auto lib = memoryLibrary();
    EXPECT_EQ(senseOf(send(*lib, initializeRangeCdb(0x2000, 1, true))), "5/21/01");
    EXPECT_TRUE(send(*lib, initializeRangeCdb(0x2000, 1, true, /*range=*/false)).good());  // RANGE 0: everything
    // The count is an upper limit, not a promise that so many elements exist. 1000h + FFFFh is
    // 10FFFh, past the last slot and past 16 bits, and must still be taken.
    EXPECT_TRUE(send(*lib, initializeRangeCdb(kSlot, 0xFFFF, true)).good());
}

std::vector<std::uint8_t> preventCdb(std::uint8_t prevent) { return {0x1E, 0, 0, 0, prevent, 0}; }
// Action 0 opens the port and 1 closes it.
std::vector<std::uint8_t> openCloseCdb(std::uint16_t port, std::uint8_t action) {
    return {0x1B, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), action, 0};
}

// Values 2 and 3 are refused, and the refusal must not lift the prevention that value 1 has set.
TEST(Access, PreventAllowAndThePersistentForms) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(send(*lib, preventCdb(1)).good());
    EXPECT_TRUE(lib->removalPrevented());
    EXPECT_EQ(senseOf(send(*lib, preventCdb(2))), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, preventCdb(3))), "5/24/00");
    EXPECT_TRUE(lib->removalPrevented());
    ASSERT_TRUE(send(*lib, preventCdb(0)).good());
    EXPECT_FALSE(lib->removalPrevented());
}

TEST(Access, PreventedRemovalKeepsThePortShutAndTheCartridgeIn) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(lib->importCartridge(0, "NEW001").ok());
    // A pending unit attention is reported in place of running the command, so this PREVENT took
    // no effect and has to be sent again.
    EXPECT_EQ(senseOf(send(*lib, preventCdb(1))), "6/28/01");  // the import's attention comes first
    ASSERT_TRUE(send(*lib, preventCdb(1)).good());
    EXPECT_EQ(senseOf(send(*lib, openCloseCdb(kPort, 0))), "5/53/02");
    // The lock holds for both ways out: opening the port by command and taking the cartridge
    // through the library's own call. After the failed export the cartridge must still be in the
    // port.
    EXPECT_FALSE(lib->exportCartridge(0).ok());
    EXPECT_TRUE(lib->element(kPort).full);
    ASSERT_TRUE(send(*lib, preventCdb(0)).good());
    EXPECT_TRUE(send(*lib, openCloseCdb(kPort, 0)).good());
    auto label = lib->exportCartridge(0);
    ASSERT_TRUE(label.ok());
    EXPECT_EQ(*label, "NEW001");
}

TEST(Access, OpenAndCloseAPort) {
    auto lib = memoryLibrary();
    ASSERT_TRUE(send(*lib, openCloseCdb(kPort + 1, 0)).good());
    EXPECT_TRUE(lib->element(kPort + 1).open);
    EXPECT_FALSE(lib->element(kPort).open);
    // The picker cannot reach an open port.
    EXPECT_EQ(senseOf(send(*lib, moveCdb(0, kSlot, kPort + 1))), "2/3B/11");
    ASSERT_TRUE(send(*lib, openCloseCdb(kPort + 1, 1)).good());
    EXPECT_FALSE(lib->element(kPort + 1).open);
    // A slot's address is valid in the library but is no port, so the address is refused; on a
    // real port an unknown action is an invalid field instead.
    EXPECT_EQ(senseOf(send(*lib, openCloseCdb(kSlot, 0))), "5/21/01");
    EXPECT_EQ(senseOf(send(*lib, openCloseCdb(kPort, 2))), "5/24/00");
}

}  // namespace
}  // namespace simtest
