// SPC commands of the simulated library: INQUIRY, TEST UNIT READY, MODE
// SENSE(6) and (10), REQUEST SENSE, REPORT LUNS, REPORT SUPPORTED OPERATION
// CODES, SEND DIAGNOSTIC and unknown opcodes.
#include "initiator.h"

namespace simtest {
namespace {

// The offsets follow SPC-3's standard INQUIRY layout. The answer is 74 bytes long, and byte 4
// counts what comes after itself: 74 - 5 = 69.
TEST(Inquiry, StandardDataNamesTheChangerAndItsBarCodeReader) {
    auto lib = memoryLibrary();
    // Both the allocation length and the room are 104, more than the 74 bytes there are, so the
    // size checked below is the answer's own and not that of a cut.
    Answer a = send(*lib, inquiryCdb(0, 0, 104), 104);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 74u);
    EXPECT_EQ(a.data[0], 0x08);  // medium changer
    EXPECT_EQ(a.data[1], 0x80);  // removable
    EXPECT_EQ(a.data[2], 0x05);  // SPC-3
    EXPECT_EQ(a.data[3], 0x12);  // HiSup, response data format 2
    EXPECT_EQ(a.data[4], 69);
    EXPECT_EQ(a.data[6], 0x00);  // BQue 0 ...
    EXPECT_EQ(a.data[7], 0x02);  // ... and CmdQue 1: SPC-3's full task management model
    EXPECT_EQ(a.u16(58), 0x0480);  // SMC-3
    EXPECT_EQ(a.u16(60), 0x0300);  // SPC-3
    EXPECT_EQ(a.text(8, 8), "QEN     ");
    EXPECT_EQ(a.text(16, 16), "QEN R4 Family   ");
    EXPECT_EQ(a.text(32, 4), "0100");
    // Only bit 0 of this vendor-specific byte is tested; the mask leaves the other seven
    // unchecked. The default shape has a reader, so the bit is set.
    EXPECT_EQ(a.data[55] & 0x01, 0x01);

    // The second library differs from the first in this one setting, which ties the bit in byte 55
    // to the reader.
    sim::Shape noReader;
    noReader.identity.barcodeReader = false;
    auto other = memoryLibrary(noReader);
    EXPECT_EQ(send(*other, inquiryCdb(0, 0, 104), 104).data[55] & 0x01, 0x00);
}

TEST(Inquiry, VitalProductDataPages) {
    auto lib = memoryLibrary();
    Answer pages = send(*lib, inquiryCdb(1, 0x00, 255), 255);
    ASSERT_TRUE(pages.good());
    // A four-byte header whose last byte counts the page codes after it. The list is in ascending
    // order and names page 00h itself.
    EXPECT_EQ(pages.data, (std::vector<std::uint8_t>{0x08, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));

    Answer serial = send(*lib, inquiryCdb(1, 0x80, 255), 255);
    ASSERT_TRUE(serial.good());
    EXPECT_EQ(serial.data[1], 0x80);
    EXPECT_EQ(serial.data[3], 10);
    EXPECT_EQ(serial.text(4, 10), "QSIM000001");
    EXPECT_EQ(serial.data.size(), 14u);
}

TEST(Inquiry, RefusesUnknownPagesAndAPageCodeWithoutEvpd) {
    auto lib = memoryLibrary();
    // senseOf gives sense key, ASC and ASCQ in hex: 5/24/00 is ILLEGAL REQUEST, INVALID FIELD IN
    // CDB. The command is known; it is a field that is refused.
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(1, 0xB0, 255), 255)), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(0, 0x80, 255), 255)), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, inquiryCdb(2, 0x00, 255), 255)), "5/24/00");  // CmdDt
}

// Page 83h: an NAA locally assigned designator, then a T10 vendor ID based
// one, both of the logical unit; the same for the same identity, another
// for another serial number.
TEST(Inquiry, DeviceIdentificationNamesTheLogicalUnitFromItsIdentity) {
    // Each call builds a new library, so two equal answers show that the page depends on the shape
    // and not on the instance. The check inside is an EXPECT because gtest's ASSERT macros return
    // without a value, which a lambda returning an Answer can't do.
    auto designators = [](const sim::Shape& shape) {
        auto lib = memoryLibrary(shape);
        Answer page = send(*lib, inquiryCdb(1, 0x83, 255), 255);
        EXPECT_TRUE(page.good());
        return page;
    };
    const sim::Shape shape;
    const Answer a = designators(shape);
    // Page header 4, then a designator of 4 + 8 bytes for the NAA and one of 4 + 8 + 16 + 10 for
    // vendor, product and serial: 54 in all. The second therefore starts at byte 16 and its text
    // at byte 20.
    ASSERT_EQ(a.data.size(), 4u + 12 + 4 + 8 + 16 + 10);
    EXPECT_EQ(a.data[1], 0x83);
    EXPECT_EQ(a.u16(2), a.data.size() - 4);
    EXPECT_EQ(a.data[4], 0x01);  // binary
    EXPECT_EQ(a.data[5], 0x03);  // logical unit, NAA
    EXPECT_EQ(a.data[7], 8);
    EXPECT_EQ(a.data[8] >> 4, 0x3);  // locally assigned
    EXPECT_EQ(a.data[16], 0x02);     // ASCII
    EXPECT_EQ(a.data[17], 0x01);     // logical unit, T10 vendor ID
    EXPECT_EQ(a.data[19], 8 + 16 + 10);
    EXPECT_EQ(a.text(20, 34), "QEN     QEN R4 Family   QSIM000001");

    EXPECT_EQ(designators(shape).data, a.data);
    sim::Shape another;
    another.identity.serial = "QSIM000002";
    const Answer b = designators(another);
    // Bytes 8 to 15 are the NAA designator alone. The text designator holds the serial number and
    // would differ anyway, so comparing whole pages would not show that the NAA follows the serial
    // too.
    EXPECT_NE(b.text(8, 8), a.text(8, 8));
}

// Two limits apply, the allocation length in the CDB and the initiator's room, given as send's
// last argument, and the smaller one wins: 104 allowed with room for 20 gives 20 bytes, 36 allowed
// with room for 104 gives 36.
TEST(Inquiry, EveryAnswerIsCutToTheAllocationLengthAndTheRoom) {
    auto lib = memoryLibrary();
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 36), 104).data.size(), 36u);
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 0), 104).data.size(), 0u);
    EXPECT_EQ(send(*lib, inquiryCdb(0, 0, 104), 20).data.size(), 20u);
    EXPECT_EQ(send(*lib, inquiryCdb(1, 0x80, 6), 104).data.size(), 6u);
    EXPECT_EQ(send(*lib, inquiryCdb(1, 0x83, 10), 104).data.size(), 10u);
}

TEST(Commands, TestUnitReadyIsGoodAndUnknownOpcodesAreRefused) {
    auto lib = memoryLibrary();
    EXPECT_TRUE(send(*lib, testUnitReady()).good());
    EXPECT_EQ(senseOf(send(*lib, {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512)), "5/20/00");  // READ(10)
    EXPECT_EQ(senseOf(send(*lib, {0x15, 0, 0, 0, 0, 0})), "5/20/00");                    // MODE SELECT(6)
    // A CDB without any bytes has no opcode to look up and is answered like an unknown one.
    EXPECT_EQ(senseOf(send(*lib, {})), "5/20/00");
    EXPECT_EQ(senseOf(send(*lib, {0x28})), "5/20/00");  // unknown comes before too short
    // The opcode is known but only 4 of its 12 bytes came, hence 24/00 for a bad CDB and not 20/00
    // for an unknown opcode.
    EXPECT_EQ(senseOf(send(*lib, {0xA5, 0, 0, 0})), "5/24/00");  // MOVE MEDIUM cut short
}

// Builds MODE SENSE(6). In the flags, 08h is DBD, which leaves out the block descriptor. The page
// byte has the page control in its top two bits and the page code in the other six, so 0x40 | 0x1D
// asks for the changeable values of page 1Dh. The subpage stays 0; tests that need one write the
// CDB out. The allocation length is a single byte, so 255 is the most it can ask for.
std::vector<std::uint8_t> modeSense(std::uint8_t flags, std::uint8_t pageByte, std::uint8_t allocation = 255) {
    return {0x1A, flags, pageByte, 0, allocation, 0};
}

TEST(ModeSense, ElementAddressAssignmentPage) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x1D, 24), 24);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 24u);
    // The length doesn't count its own byte: a 4-byte header and a 20-byte page make 24, less 1.
    EXPECT_EQ(a.data[0], 23);  // mode data length
    EXPECT_EQ(a.data[3], 0);   // no block descriptors
    EXPECT_EQ(a.data[4], 0x1D);
    EXPECT_EQ(a.data[5], 18);
    // Pairs of first address and count, in the page's fixed order: transports, slots,
    // import/export elements, drives. The first pair is at byte 6, after the header and the page's
    // own two bytes, so the slots' address (index 2) is read at byte 10.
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
    // One bit for each kind of element: 08h drive, 04h import/export, 02h slot, 01h transport. 0Eh
    // is all but the transport. The same mask is expected below for moves from each kind (bytes 8
    // to 11) and for exchanges (bytes 16 to 19).
    EXPECT_EQ(caps.data[6], 0x0E);
    for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(caps.data[i], 0x0E);
    for (std::size_t i = 16; i < 20; ++i) EXPECT_EQ(caps.data[i], 0x0E);
}

TEST(ModeSense, DbdClearAddsOneEmptyBlockDescriptor) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x00, 0x1D), 255);
    ASSERT_TRUE(a.good());
    // Header 4, block descriptor 8, page 20. The page moves from byte 4 to byte 12, and the first
    // slot address from byte 10 to byte 18.
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_EQ(a.data[3], 8);
    EXPECT_EQ(a.data[12], 0x1D);
    EXPECT_EQ(a.u16(14 + 4), 0x1000);
}

TEST(ModeSense, AllPagesInPageCodeOrder) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x3F), 255);
    ASSERT_TRUE(a.good());
    // The header, then pages 0Ah, 1Ah and 1Ch of 12 bytes each, 1Dh of 20, 1Eh of 4 with one
    // transport, and 1Fh of 20: 84 bytes.
    ASSERT_EQ(a.data.size(), 4u + 12 + 12 + 12 + 20 + 4 + 20);
    std::vector<std::uint8_t> codes;
    // Steps from page to page by the length in each page's second byte, which leaves out the
    // page's first two bytes. The stops are 4, 16, 28, 40, 60 and 64, ending at 84. This works
    // only without subpages, whose length is two bytes wide and sits one byte further on.
    for (std::size_t at = 4; at < a.data.size(); at += 2u + a.data[at + 1]) codes.push_back(a.data[at]);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0x0A, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F}));
    EXPECT_EQ(a.data[0], a.data.size() - 1);
    // Subpage FFh asks for every subpage too: the control extension (0Ah/01h,
    // in the subpage form) follows the control page.
    Answer withSubpages = send(*lib, {0x1A, 0x08, 0x3F, 0xFF, 255, 0}, 255);
    // The extension is 32 bytes, a 4-byte subpage header and 1Ch (28) more. It fills bytes 16 to
    // 47, after the control page, which pushes page 1Ah to byte 48.
    ASSERT_EQ(withSubpages.data.size(), a.data.size() + 32);
    // 40h is the bit that marks the subpage form, set together with the page code.
    EXPECT_EQ(withSubpages.data[16], 0x40 | 0x0A);
    EXPECT_EQ(withSubpages.data[17], 0x01);
    EXPECT_EQ(withSubpages.u16(18), 0x1C);
    EXPECT_EQ(withSubpages.data[48], 0x1A);
}

// The SPC pages a host may ask of any device: control (GLTSD: no log
// parameters to save; queue algorithm and QErr 0), its extension, power
// condition (none) and informational exceptions (DEXCPT: none reported).
TEST(ModeSense, SpcPages) {
    auto lib = memoryLibrary();
    struct Case {
        std::uint8_t page;
        std::uint8_t subpage;
        std::vector<std::uint8_t> expected;  // after the header
    };
    const std::vector<Case> cases{
        {0x0A, 0, {0x0A, 0x0A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x1A, 0, {0x1A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x1C, 0, {0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Answer a = send(*lib, {0x1A, 0x08, c.page, c.subpage, 255, 0}, 255);
        ASSERT_TRUE(a.good()) << int(c.page);
        EXPECT_EQ(std::vector<std::uint8_t>(a.data.begin() + 4, a.data.end()), c.expected) << int(c.page);
        Answer changeable = send(*lib, {0x1A, 0x08, static_cast<std::uint8_t>(0x40 | c.page), c.subpage, 255, 0}, 255);
        // Byte 6 is the page's first byte after its length. The current values there are 02h for
        // page 0Ah and 08h for 1Ch, so a zero shows that the changeable mask came back and not the
        // values.
        EXPECT_EQ(changeable.data[6], 0) << int(c.page);
    }
    Answer extension = send(*lib, {0x1A, 0x08, 0x0A, 0x01, 255, 0}, 255);
    ASSERT_EQ(extension.data.size(), 4u + 32);
    Answer both = send(*lib, {0x1A, 0x08, 0x0A, 0xFF, 255, 0}, 255);
    // Subpage FFh on a single page gives the page and its subpages: 12 bytes of control and 32 of
    // extension.
    EXPECT_EQ(both.data.size(), 4u + 12 + 32);
    EXPECT_EQ(senseOf(send(*lib, {0x1A, 0x08, 0x1D, 0x01, 255, 0}, 255)), "5/24/00");
    // Page 3Fh goes with subpage 00h or FFh, as asked for in the test above; a particular subpage
    // of all pages is refused.
    EXPECT_EQ(senseOf(send(*lib, {0x1A, 0x08, 0x3F, 0x01, 255, 0}, 255)), "5/24/00");
}

// MODE SENSE(10): the same pages behind an eight-byte header, its two-byte
// length and allocation length; LLBAA gets the short block descriptor.
TEST(ModeSense, TenByteFormCarriesTheSamePages) {
    auto lib = memoryLibrary();
    for (const std::uint8_t page : {0x0A, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F, 0x3F}) {
        for (const std::uint8_t flags : {0x00, 0x08, 0x10}) {
            SCOPED_TRACE(std::to_string(page) + " flags " + std::to_string(flags));
            Answer six = send(*lib, modeSense(flags, page), 255);
            // Allocation length 0100h, or 256. The longest answer compared here is page 3Fh with a
            // block descriptor, 92 bytes in the short form and 96 in this one, so neither is cut
            // and the sizes can be compared.
            Answer ten = send(*lib, {0x5A, flags, page, 0, 0, 0, 0, 0x01, 0x00, 0}, 256);
            ASSERT_TRUE(six.good());
            ASSERT_TRUE(ten.good());
            ASSERT_EQ(ten.data.size(), six.data.size() + 4);
            EXPECT_EQ(ten.u16(0), ten.data.size() - 2);
            EXPECT_EQ(ten.data[4], 0);  // LONGLBA 0
            // The block descriptor length has two bytes here, at 6 and 7, and one in the short
            // form, at 3. Both are 8 when DBD is clear and 0 when it is set.
            EXPECT_EQ(ten.u16(6), six.data[3]);
            EXPECT_TRUE(std::equal(six.data.begin() + 4, six.data.end(), ten.data.begin() + 8));
        }
    }
    EXPECT_EQ(send(*lib, {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0, 12, 0}, 256).data.size(), 12u);
    EXPECT_EQ(senseOf(send(*lib, {0x5A, 0x08, 0x1D, 0x01, 0, 0, 0, 1, 0, 0}, 256)), "5/24/00");
    // DDh is C0h | 1Dh: page control 3 asks for saved values, and 39/00 says that saving
    // parameters is not supported.
    EXPECT_EQ(senseOf(send(*lib, {0x5A, 0x08, 0xDD, 0, 0, 0, 0, 1, 0, 0}, 256)), "5/39/00");
}

TEST(ModeSense, LargeLayoutsAreCutTo255BytesWithTheLengthOfWhatIsSent) {
    struct Case {
        std::uint16_t transports;
        std::uint8_t flags;  // 08h: no block descriptor
        std::uint8_t page;
        std::size_t whole;  // the answer before the cut
    };
    // The sums are header, block descriptor if any, three 12-byte pages, page 1Dh, page 1Eh with 2
    // + 2 bytes a transport, and page 1Fh. With 120 transports page 3Fh comes to 322 bytes and is
    // cut; with 70 it is 230 with the descriptor and is sent whole.
    const Case cases[] = {
        {120, 0x08, 0x3F, 4 + 36 + 20 + 2 + 240 + 20},
        {120, 0x00, 0x3F, 4 + 8 + 36 + 20 + 2 + 240 + 20},
        {127, 0x08, 0x1E, 4 + 2 + 254},
        {125, 0x08, 0x1E, 4 + 2 + 250},  // 255 bytes exactly: nothing cut
        {70, 0x00, 0x3F, 4 + 8 + 36 + 20 + 2 + 140 + 20},
    };
    for (const Case& c : cases) {
        sim::Shape shape;
        // Starts the transports at 2000h, past the slots at 1000h. From their usual address 0 so
        // many would run over the import/export elements at 10h.
        shape.layout.transport = {0x2000, c.transports};
        auto lib = memoryLibrary(shape);
        Answer a = send(*lib, modeSense(c.flags, c.page), 255);
        const std::string what = std::to_string(c.transports) + " transports, page " + std::to_string(c.page);
        ASSERT_TRUE(a.good()) << what;
        ASSERT_EQ(a.data.size(), std::min<std::size_t>(c.whole, 255)) << what;
        // A one-byte length can't hold 321, so for an answer of 322 bytes it tells what is sent:
        // 254 for 255 bytes. This differs from a cut by a smaller allocation length, where the
        // header keeps the whole length (AnswerIsCutToTheAllocationLength).
        EXPECT_EQ(a.data[0] + 1u, a.data.size()) << what;
    }
}

TEST(ModeSense, PageControls) {
    auto lib = memoryLibrary();
    Answer current = send(*lib, modeSense(0x08, 0x1D), 255);
    Answer defaults = send(*lib, modeSense(0x08, 0x80 | 0x1D), 255);
    Answer changeable = send(*lib, modeSense(0x08, 0x40 | 0x1D), 255);
    EXPECT_EQ(defaults.data, current.data);
    ASSERT_TRUE(changeable.good());
    EXPECT_EQ(changeable.data[4], 0x1D);
    EXPECT_EQ(changeable.data[5], 18);
    // The page code and length stay as they are and everything after them is zero: no field of
    // this page can be changed by the host.
    for (std::size_t i = 6; i < changeable.data.size(); ++i) EXPECT_EQ(changeable.data[i], 0) << i;
    EXPECT_EQ(senseOf(send(*lib, modeSense(0x08, 0xC0 | 0x1D), 255)), "5/39/00");
}

TEST(ModeSense, RefusesUnknownPagesAndSubpages) {
    auto lib = memoryLibrary();
    EXPECT_EQ(senseOf(send(*lib, modeSense(0x08, 0x08), 255)), "5/24/00");
    EXPECT_EQ(senseOf(send(*lib, {0x1A, 0x08, 0x1D, 0x01, 255, 0}, 255)), "5/24/00");
}

TEST(ModeSense, AnswerIsCutToTheAllocationLength) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, modeSense(0x08, 0x1D, 16), 255);
    ASSERT_TRUE(a.good());
    ASSERT_EQ(a.data.size(), 16u);
    EXPECT_EQ(a.data[0], 23);  // the header still tells the whole length
}

TEST(Commands, RequestSenseWithNothingPendingSaysNoSense) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, {0x03, 0, 0, 0, 252, 0}, 252);
    ASSERT_TRUE(a.good());
    // Fixed-format sense data, 18 bytes long, starting with 70h for a current error. With sense
    // key 0 the command itself ends well, as it does whenever it can return sense data.
    ASSERT_EQ(a.data.size(), 18u);
    EXPECT_EQ(a.data[0], 0x70);
    EXPECT_EQ(a.data[2], 0x00);
    EXPECT_EQ(send(*lib, {0x03, 0, 0, 0, 8, 0}, 252).data.size(), 8u);
}

TEST(Commands, ReportLunsListsLunZero) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 64);
    ASSERT_TRUE(a.good());
    // The first four bytes give the list's length, 8, and one eight-byte LUN of zeros follows.
    EXPECT_EQ(a.data, (std::vector<std::uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An allocation length of 8 has no room for the header and one LUN, 16 bytes together. It is
    // refused, not answered with a cut list.
    EXPECT_EQ(senseOf(send(*lib, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 64)), "5/24/00");
}

// Builds REPORT SUPPORTED OPERATION CODES. The low bits of the options choose the form: 0 lists
// all commands, 1 asks for one opcode, 2 for an opcode with its service action. The two-byte
// values go in high byte first; 4096 becomes 10h, 00h in the lower half of the four-byte
// allocation length.
std::vector<std::uint8_t> reportOpcodes(std::uint8_t options, std::uint8_t opcode = 0, std::uint16_t action = 0,
                                        std::uint16_t allocation = 4096) {
    return {0xA3, 0x0C, options, opcode, static_cast<std::uint8_t>(action >> 8), static_cast<std::uint8_t>(action),
            0, 0, static_cast<std::uint8_t>(allocation >> 8), static_cast<std::uint8_t>(allocation), 0, 0};
}

// Every command listed is taken, and nothing else: each listed opcode is
// answered with something other than INVALID COMMAND OPERATION CODE.
TEST(ReportSupportedOperationCodes, ListsEveryCommandTheLibraryTakes) {
    auto lib = memoryLibrary();
    Answer all = send(*lib, reportOpcodes(0), 4096);
    ASSERT_TRUE(all.good());
    // Joins two 16-bit halves into the four-byte list length; the shift binds tighter than the or.
    const std::size_t length = std::size_t{all.u16(0)} << 16 | all.u16(2);
    ASSERT_EQ(length + 4, all.data.size());
    // Without timeouts each command takes 8 bytes, which the loop below relies on as its step.
    ASSERT_EQ(length % 8, 0u);
    std::vector<std::uint8_t> listed;
    for (std::size_t at = 4; at < all.data.size(); at += 8) {
        const std::uint8_t opcode = all.data[at];
        listed.push_back(opcode);
        const bool serviceAction = (all.data[at + 5] & 0x01) != 0;
        EXPECT_EQ(serviceAction, opcode == 0xA3) << int(opcode);
        if (serviceAction) {
            EXPECT_EQ(all.u16(at + 2), 0x0C);
        }
        const std::size_t cdbLength = all.u16(at + 6);
        // The opcode's range gives the CDB length: 1Ah below 20h has 6 bytes, 5Ah below 60h has
        // 10, A5h above has 12.
        EXPECT_EQ(cdbLength, opcode < 0x20 ? 6u : opcode < 0x60 ? 10u : 12u) << int(opcode);
        std::vector<std::uint8_t> cdb(cdbLength, 0);
        cdb[0] = opcode;
        // A CDB of zeros after the opcode may well be refused for its fields. Any answer but 20/00
        // shows that the opcode is known.
        EXPECT_NE(senseOf(send(*lib, cdb, 512)), "5/20/00") << int(opcode);
    }
    EXPECT_EQ(listed, (std::vector<std::uint8_t>{0x00, 0x03, 0x07, 0x12, 0x1A, 0x1B, 0x1D, 0x1E, 0x2B, 0x37, 0x5A,
                                                 0xA0, 0xA3, 0xA5, 0xA6, 0xB8}));
    // The counter is an int since an 8-bit one would wrap before 256 and the loop would not end.
    for (int opcode = 0; opcode < 256; ++opcode) {
        if (std::find(listed.begin(), listed.end(), opcode) != listed.end()) continue;
        std::vector<std::uint8_t> cdb(16, 0);
        cdb[0] = static_cast<std::uint8_t>(opcode);
        EXPECT_EQ(senseOf(send(*lib, cdb, 512)), "5/20/00") << opcode;
    }
}

TEST(ReportSupportedOperationCodes, OneCommandWithItsCdbUsage) {
    auto lib = memoryLibrary();
    Answer move = send(*lib, reportOpcodes(1, 0xA5), 64);
    ASSERT_TRUE(move.good());
    // 03h means supported as the standard has it, and 12 is the CDB's length. The mask that
    // follows sets the bits the library reads: two bytes each for transport, source and
    // destination, and the invert bit in byte 10.
    EXPECT_EQ(move.data, (std::vector<std::uint8_t>{0, 0x03, 0, 12, 0xA5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                                                    0x01, 0}));
    Answer itself = send(*lib, reportOpcodes(2, 0xA3, 0x0C), 64);
    ASSERT_TRUE(itself.good());
    EXPECT_EQ(itself.data[1], 0x03);
    EXPECT_EQ(itself.u16(2), 12);
    EXPECT_EQ(itself.data[4], 0xA3);
    // RCTD: a command timeouts descriptor follows, its times unspecified.
    Answer timed = send(*lib, {0xA3, 0x0C, 0x81, 0x00, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    ASSERT_TRUE(timed.good());
    EXPECT_EQ(timed.data[1], 0x83);
    // Header 4, the 6-byte mask of TEST UNIT READY, and a 12-byte timeouts descriptor at byte 10,
    // whose length of 10 leaves out its own two bytes.
    ASSERT_EQ(timed.data.size(), 4u + 6 + 12);
    EXPECT_EQ(timed.u16(10), 10);
    Answer listTimed = send(*lib, {0xA3, 0x0C, 0x80, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
    EXPECT_EQ(listTimed.data[4 + 5] & 0x02, 0x02);  // CTDP
    // Each of the 16 commands now takes 20 bytes, 8 and a timeouts descriptor of 12.
    EXPECT_EQ(listTimed.data.size(), 4u + 16 * 20);

    // Asking about a command that isn't supported is no error: the answer says 01h, with no CDB
    // length and no mask.
    EXPECT_EQ(send(*lib, reportOpcodes(1, 0x28), 64).data, (std::vector<std::uint8_t>{0, 0x01, 0, 0}));  // READ(10)
    EXPECT_EQ(send(*lib, reportOpcodes(2, 0xA3, 0x05), 64).data, (std::vector<std::uint8_t>{0, 0x01, 0, 0}));
    EXPECT_EQ(senseOf(send(*lib, reportOpcodes(1, 0xA3), 64)), "5/24/00");  // it has service actions
    EXPECT_EQ(senseOf(send(*lib, reportOpcodes(2, 0xA5), 64)), "5/24/00");  // it has none
    EXPECT_EQ(senseOf(send(*lib, reportOpcodes(3, 0xA5), 64)), "5/24/00");  // SPC-4's form
    EXPECT_EQ(senseOf(send(*lib, {0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64)), "5/24/00");  // another service action
    EXPECT_EQ(send(*lib, reportOpcodes(0, 0, 0, 10), 4096).data.size(), 10u);
}

TEST(Commands, SelfTestPassesUnlessSetToFail) {
    auto lib = memoryLibrary();
    const std::vector<std::uint8_t> selfTest{0x1D, 0x04, 0, 0, 0, 0};
    EXPECT_TRUE(send(*lib, selfTest).good());
    ASSERT_TRUE(lib->addFault({.kind = sim::FaultRule::Kind::FailSelfTest}).ok());
    // Sense key 4 is HARDWARE ERROR, and 40/80 a diagnostic failure of component 80h. The same CDB
    // passed before the fault was added.
    EXPECT_EQ(senseOf(send(*lib, selfTest)), "4/40/80");
    // The fault is still set here, but bit 04h of byte 1 is clear, so no self-test runs that could
    // fail.
    EXPECT_TRUE(send(*lib, {0x1D, 0x00, 0, 0, 0, 0}).good());  // no self-test asked for
    // Announces a parameter list of 8 bytes, which is refused as a bad field even though the
    // self-test bit is clear.
    EXPECT_EQ(senseOf(send(*lib, {0x1D, 0x10, 0, 0, 8, 0})), "5/24/00");
}

}  // namespace
}  // namespace simtest
