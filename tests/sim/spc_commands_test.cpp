// SPC commands of the simulated library: INQUIRY, TEST UNIT READY, MODE
// SENSE(6), REQUEST SENSE, REPORT LUNS, SEND DIAGNOSTIC and unknown opcodes.
#include "initiator.h"

namespace simtest {
namespace {

// The last argument of send is the room for the answer, here 104 bytes like the allocation length,
// so the 56 bytes come back whole.
TEST(Inquiry, StandardDataNamesTheChangerAndItsBarCodeReader) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, inquiryCdb(0, 0, 104), 104);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 56u);
    EXPECT_EQ(a.data[0], 0x08);  // medium changer
    EXPECT_EQ(a.data[1], 0x80);  // removable
    EXPECT_EQ(a.data[2], 0x05);  // SPC-3
    EXPECT_EQ(a.data[3], 0x02);  // response data format
    // The additional length leaves out the five bytes up to and including itself: 56 - 5 = 51.
    EXPECT_EQ(a.data[4], 51);
    // Text fields have a fixed width and are filled with spaces, so the three letters of the
    // vendor take eight bytes.
    EXPECT_EQ(a.text(8, 8), "QEN     ");
    EXPECT_EQ(a.text(16, 16), "QEN R4 Family   ");
    EXPECT_EQ(a.text(32, 4), "0100");
    EXPECT_EQ(a.data[55] & 0x01, 0x01);

    // Only bit 0 of byte 55 depends on the bar code reader, so a second library without one must
    // clear it.
    sim::Shape noReader;
    noReader.identity.barcodeReader = false;
    auto other = memoryLibrary(noReader);
    EXPECT_EQ(send(*other, inquiryCdb(0, 0, 104), 104).data[55] & 0x01, 0x00);
}

TEST(Inquiry, VitalProductDataPages) {
    auto lib = memoryLibrary();
    Answer pages = send(*lib, inquiryCdb(1, 0x00, 255), 255);
    ASSERT_TRUE(pages.good());
    // Device type, page code, a two-byte length of 2, then the two supported pages, 00h and 80h.
    EXPECT_EQ(pages.data, (std::vector<std::uint8_t>{0x08, 0x00, 0x00, 0x02, 0x00, 0x80}));

    Answer serial = send(*lib, inquiryCdb(1, 0x80, 255), 255);
    ASSERT_TRUE(serial.good());
    EXPECT_EQ(serial.data[1], 0x80);
    EXPECT_EQ(serial.data[3], 10);
    EXPECT_EQ(serial.text(4, 10), "QSIM000001");
    // Four header bytes and ten of serial number, as byte 3 says.
    EXPECT_EQ(serial.data.size(), 14u);
}

TEST(Inquiry, RefusesUnknownPagesAndAPageCodeWithoutEvpd) {
    auto lib = memoryLibrary();
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(1, 0x83, 255), 255)), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(0, 0x80, 255), 255)), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(2, 0x00, 255), 255)), "5/24/00");  // CmdDt
}

// The size sent is the smallest of the answer, the allocation length and the room: 36 of 56, then
// 20 where the room is less than the 104 allowed, then 6 of the serial page's 14. An allocation
// length of zero is no error and sends nothing.
TEST(Inquiry, EveryAnswerIsCutToTheAllocationLengthAndTheRoom) {
    auto lib = memoryLibrary();
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 36), 104).data.size(), 36u);
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 0), 104).data.size(), 0u);
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 104), 20).data.size(), 20u);
    EXPECT_EQ(send(*lib, inquiryCdb(1, 0x80, 6), 104).data.size(), 6u);
}

// The opcode is judged before the length, and an empty CDB counts as an unknown opcode. Only a
// known opcode with too few bytes gets 5/24/00.
TEST(Commands, TestUnitReadyIsGoodAndUnknownOpcodesAreRefused) {
    auto lib = memoryLibrary();
    EXPECT_TRUE(send(*lib, testUnitReady()).good());
    EXPECT_EQ(senseOf(send(*lib, {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512)), "5/20/00");  // READ(10)
    EXPECT_EQ(senseOf(send(*lib, {0x15, 0, 0, 0, 0, 0})), "5/20/00");                    // MODE SELECT(6)
    EXPECT_EQ(senseOf(send(*lib, {})), "5/20/00");
    EXPECT_EQ(senseOf(send(*lib, {0x28})), "5/20/00");  // unknown comes before too short
    EXPECT_EQ(senseOf(send(*lib, {0xA5, 0, 0, 0})), "5/24/00");  // MOVE MEDIUM cut short
}

// In pageByte the top two bits are the page control and the low six the page code. Flag 08h (DBD)
// leaves out the block descriptors. The allocation length is one byte, so 255 is the most a host
// can ask for.
std::vector<std::uint8_t> modeSense(std::uint8_t flags, std::uint8_t pageByte, std::uint8_t allocation = 255) {
    return {0x1A, flags, pageByte, 0, allocation, 0};
}

// The 24 bytes are a 4-byte header and a 20-byte page. Each length leaves out what comes up to and
// including itself: 24 - 1 = 23 for the header, 20 - 2 = 18 for the page.
TEST(ModeSense, ElementAddressAssignmentPage) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x1D, 24), 24);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 24u);
    EXPECT_EQ(a.data[0], 23);  // mode data length
    EXPECT_EQ(a.data[3], 0);   // no block descriptors
    EXPECT_EQ(a.data[4], 0x1D);
    EXPECT_EQ(a.data[5], 18);
    // Pairs of first address and count, in the order transport, slot, port, drive. Pair member i
    // lies at 6 + 2 * i, so the slots' first address, i = 2, is at byte 10.
    const std::vector<std::uint16_t> expected{0x0000, 1, 0x1000, 40, 0x0010, 4, 0x0100, 2};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(a.u16(6 + 2 * i), expected[i]) << i;
}

TEST(ModeSense, GeometryAndCapabilitiesPages) {
    sim::Shape shape;
    shape.layout.transport.count = 2;
    auto lib = memoryLibrary(shape);
    Answer geometry = send(*lib, modeSense(0x08, 0x1E), 255);
    ASSERT_TRUE(geometry.good());
    EXPECT_EQ(geometry.data[4], 0x1E);
    EXPECT_EQ(geometry.data[5], 4);  // two transports, two bytes each
    EXPECT_EQ(geometry.data[6] & 0x01, 0);

    Answer caps = send(*lib, modeSense(0x08, 0x1F), 255);
    ASSERT_TRUE(caps.good());
    ASSERT_EQ(caps.data.size(), 24u);
    EXPECT_EQ(caps.data[4], 0x1F);
    EXPECT_EQ(caps.data[5], 18);
    // 0Eh is 1110b: slots, ports and drives can hold a cartridge, the transport (bit 0) cannot.
    // The same mask then stands for each of the four source types, in bytes 8 to 11 for moves and
    // 16 to 19 for exchanges.
    EXPECT_EQ(caps.data[6], 0x0E);
    for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(caps.data[i], 0x0E);
    for (std::size_t i = 16; i < 20; ++i) EXPECT_EQ(caps.data[i], 0x0E);
}

TEST(ModeSense, DbdClearAddsOneEmptyBlockDescriptor) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x00, 0x1D), 255);
    ASSERT_TRUE(a.good());
    // 4 + 8 + 20: the descriptor pushes the page from byte 4 to byte 12, and the slots' first
    // address from byte 10 to byte 18.
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_EQ(a.data[3], 8);
    EXPECT_EQ(a.data[12], 0x1D);
    EXPECT_EQ(a.u16(14 + 4), 0x1000);
}

TEST(ModeSense, AllPagesInPageCodeOrder) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x3F), 255);
    ASSERT_TRUE(a.good());
    // With one transport the geometry page is only 2 + 2 bytes, so the pages start at 4, 24 and 28
    // and the whole is 48 bytes.
    ASSERT_EQ(a.data.size(), 4u + 20 + 4 + 20);
    EXPECT_EQ(a.data[4], 0x1D);
    EXPECT_EQ(a.data[24], 0x1E);
    EXPECT_EQ(a.data[28], 0x1F);
    EXPECT_EQ(a.data[0], a.data.size() - 1);
}

// The length byte cannot describe more than 255 bytes, so the library shortens the answer and the
// length together. The first row's 286 bytes become 255 with a length of 254; the last row's 254
// bytes go out whole with 253.
TEST(ModeSense, LargeLayoutsAreCutTo255BytesWithTheLengthOfWhatIsSent) {
    struct Case {
        std::uint16_t transports;
        std::uint8_t flags;  // 08h: no block descriptor
        std::uint8_t page;
        std::size_t whole;  // the answer before the cut
    };
    const Case cases[] = {
        {120, 0x08, 0x3F, 4 + 20 + 2 + 240 + 20},
        {120, 0x00, 0x3F, 4 + 8 + 20 + 2 + 240 + 20},
        {127, 0x08, 0x1E, 4 + 2 + 254},
        {125, 0x08, 0x1E, 4 + 2 + 250},  // 255 bytes exactly: nothing cut
        {100, 0x00, 0x3F, 4 + 8 + 20 + 2 + 200 + 20},
    };
    for (const Case& c : cases) {
        sim::Shape shape;
        // At the default address 0, 120 transports would run over the ports at 10h and leave the
        // layout with overlapping ranges.
        shape.layout.transport = {0x2000, c.transports};
        auto lib = memoryLibrary(shape);
        Answer a = send(*lib, modeSense(c.flags, c.page), 255);
        const std::string what = std::to_string(c.transports) + " transports, page " + std::to_string(c.page);
        ASSERT_TRUE(a.good()) << what;
        ASSERT_EQ(a.data.size(), std::min<std::size_t>(c.whole, 255)) << what;
        EXPECT_EQ(a.data[0] + 1u, a.data.size()) << what;
    }
}

// Page control 0 asks for current values, 1 for the changeable mask, 2 for defaults and 3 for
// saved ones. The mask keeps the page's code and length and is zero after them, as no field can be
// changed; saved values are refused with 5/39/00.
TEST(ModeSense, PageControls) {
    auto lib = memoryLibrary();
    Answer current = send(*lib, modeSense(0x08, 0x1D), 255);
    Answer defaults = send(*lib, modeSense(0x08, 0x80 | 0x1D), 255);
    Answer changeable = send(*lib, modeSense(0x08, 0x40 | 0x1D), 255);
    EXPECT_EQ(defaults.data, current.data);
    ASSERT_TRUE(changeable.good());
    EXPECT_EQ(changeable.data[4], 0x1D);
    EXPECT_EQ(changeable.data[5], 18);
    for (std::size_t i = 6; i < changeable.data.size(); ++i) EXPECT_EQ(changeable.data[i], 0) << i;
    EXPECT_EQ(senseOf(send(*lib, modeSense(0x08, 0xC0 | 0x1D), 255)), "5/39/00");
}

TEST(ModeSense, RefusesUnknownPagesAndSubpages) {
    auto lib = memoryLibrary();
    EXPECT_EQ(senseOf(send(*lib, modeSense(0x08, 0x08), 255)), "5/24/00");
    // Byte 3 is the subpage code; page 1Dh exists, but only without a subpage.
    EXPECT_EQ(senseOf(send(*lib, {0x1A, 0x08, 0x1D, 0x01, 255, 0}, 255)), "5/24/00");
}

// A cut to the host's allocation length leaves the length byte alone, so the host can see that 24
// bytes are there and ask again.
TEST(ModeSense, AnswerIsCutToTheAllocationLength) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x1D, 16), 255);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 16u);
    EXPECT_EQ(a.data[0], 23);  // the header still tells the whole length
}

// The command itself ends well and carries the sense as data: 70h is current sense in fixed
// format, and key 0 in byte 2 says nothing is wrong.
TEST(Commands, RequestSenseWithNothingPendingSaysNoSense) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, {0x03, 0, 0, 0, 252, 0}, 252);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 18u);
    EXPECT_EQ(a.data[0], 0x70);
    EXPECT_EQ(a.data[2], 0x00);
    EXPECT_EQ(send(*lib, {0x03, 0, 0, 0, 8, 0}, 252).data.size(), 8u);
}

TEST(Commands, ReportLunsListsLunZero) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 64);
    ASSERT_TRUE(a.good());
    // The list length, 8, covers one eight-byte entry of zeros, which is LUN 0.
    EXPECT_EQ(a.data, (std::vector<std::uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An allocation length of 8, too small for the header and one entry, is refused here and not
    // met with a cut answer as INQUIRY would give.
    EXPECT_EQ(senseOf(send(*lib, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 64)), "5/24/00");
}

// Bit 2 of byte 1 (04h) asks for the self-test. The fault rule shows only when that bit is set, as
// 4/40/80, a hardware error.
TEST(Commands, SelfTestPassesUnlessSetToFail) {
    auto lib = memoryLibrary();
    const std::vector<std::uint8_t> selfTest{0x1D, 0x04, 0, 0, 0, 0};
    EXPECT_TRUE(send(*lib, selfTest).good());
    ASSERT_TRUE(lib->addFault({.kind = sim::FaultRule::Kind::FailSelfTest}).ok());
    EXPECT_EQ(senseOf(send(*lib, selfTest)), "4/40/80");
    EXPECT_TRUE(send(*lib, {0x1D, 0x00, 0, 0, 0, 0}).good());  // no self-test asked for
    // A parameter list of 8 bytes is announced here, and the library refuses it as an invalid
    // field.
    EXPECT_EQ(senseOf(send(*lib, {0x1D, 0x10, 0, 0, 8, 0})), "5/24/00");
}

}  // namespace
}  // namespace simtest
