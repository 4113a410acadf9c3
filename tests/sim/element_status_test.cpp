// READ ELEMENT STATUS: pages, descriptors, volume tags, device identifiers,
// the starting address and count, and the allocation-length rules.
#include "initiator.h"

namespace simtest {
namespace {

// Far more than the default library can fill: its longest report, with tags and identifiers, is
// 2,376 bytes. An answer is cut only where a test asks for a smaller size.
constexpr std::uint32_t kBig = 1 << 20;

// Checks the raw bytes as well as the parsed descriptors, so that a mistake in parseReport cannot
// hide one in the report. The default library has 40 slots from 0x1000, the first 30 of them full.
TEST(ReadElementStatus, SlotsWithTags) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, readElementStatusCdb(2, 0x1000, 40, kBig, /*voltag=*/true), kBig);
    ASSERT_TRUE(a.good());
    EXPECT_EQ(a.u16(0), 0x1000);  // first element reported
    EXPECT_EQ(a.u16(2), 40);
    // The byte count starts after the report header: one page header and 40 descriptors, 1928.
    EXPECT_EQ(a.u24(5), 8 + 40 * 48u);
    EXPECT_EQ(a.data.size(), 8 + 8 + 40 * 48u);
    // The page header begins at byte 8 with the element type, followed by the flags at 9 and the
    // descriptor length at 10.
    EXPECT_EQ(a.data[8], 2);
    EXPECT_EQ(a.data[9], 0x80);  // PVOLTAG
    EXPECT_EQ(a.u16(10), 48);
    auto d = parseReport(a);
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(d[0].address, 0x1000);
    EXPECT_TRUE(d[0].full());
    EXPECT_EQ(d[0].flags, 0x09);  // FULL, ACCESS
    EXPECT_EQ(d[0].tag, "TAPE001");
    EXPECT_EQ(d[29].tag, "TAPE030");
    // Index 30 is the first empty slot. Its descriptor still has room for a tag, whose padding
    // parseReport strips to an empty string.
    EXPECT_FALSE(d[30].full());
    EXPECT_EQ(d[30].tag, "");
    // No cartridge has been moved yet, so there is no source address to report.
    EXPECT_FALSE(d[0].svalid());
}

TEST(ReadElementStatus, WithoutVoltagDescriptorsAreTwelveBytes) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, readElementStatusCdb(2, 0x1000, 40, kBig), kBig);
    ASSERT_TRUE(a.good());
    // PVOLTAG has to be clear along with the shorter length, because it tells the initiator
    // whether a tag follows the fixed bytes.
    EXPECT_EQ(a.data[9], 0x00);
    EXPECT_EQ(a.u16(10), 12);
    EXPECT_EQ(a.u24(5), 8 + 40 * 12u);
}

TEST(ReadElementStatus, DrivesReportTheirIdentifiers) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, readElementStatusCdb(4, 0x0100, 2, kBig, true, /*dvcid=*/true), kBig);
    ASSERT_TRUE(a.good());
    EXPECT_EQ(a.u16(10), 88);  // 12 + 36-byte tag + 4 + 36
    ASSERT_EQ(a.data.size(), 8 + 8 + 2 * 88u);
    // The first descriptor starts after two 8-byte headers. Its tag fills bytes 12 to 47, so the
    // identifier header is at 48 to 51 and the identifier text starts at 52.
    const std::size_t first = 16;
    EXPECT_EQ(a.data[first + 48], 0x02);  // code set ASCII
    EXPECT_EQ(a.data[first + 49], 0x01);  // vendor-based identifier
    EXPECT_EQ(a.data[first + 51], 34);    // vendor 8 + product 16 + serial 10
    EXPECT_EQ(a.text(first + 52, 8), "QEN     ");
    EXPECT_EQ(a.text(first + 60, 16), "ULTRIUM-HH8     ");
    EXPECT_EQ(a.text(first + 76, 10), "QDRV000001");
    auto d = parseReport(a);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].identifier, "QEN     ULTRIUM-HH8     QDRV000002");

    // Without tags the identifier follows the 12 fixed bytes.
    Answer bare = send(*lib, readElementStatusCdb(4, 0x0100, 2, kBig, false, true), kBig);
    EXPECT_EQ(bare.u16(10), 52);
    // The identifier length is the fourth byte of its header, now at 12 + 3. The text is still 34
    // bytes; the descriptor shrinks from 88 to 52 by the 36-byte tag alone.
    EXPECT_EQ(bare.data[16 + 15], 34);
}

TEST(ReadElementStatus, TwelveCharacterSerialsAndDrivesWithoutIdentifiers) {
    TempDir dir;
    writeFile(dir / "lib.json", R"({"layout": {"drive": {"first": 1, "count": 2}, "slot": {"first": 16, "count": 2}},
        "drives": [{"vendor": "V", "product": "P", "serial": "ABCDEFGHIJKL"},
                   {"vendor": "V", "product": "P", "serial": "0123456789", "dvcid": false}]})");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    Answer a = send(**lib, readElementStatusCdb(4, 1, 2, kBig, true, true), kBig);
    ASSERT_TRUE(a.good());
    // 8 + 16 + 12 = 36, all the room an 88-byte descriptor leaves after its first 52 bytes.
    EXPECT_EQ(a.data[16 + 51], 36);
    // The serial starts at 52 + 8 + 16 = 76 although vendor and product are one letter each, so
    // both are padded to full width.
    EXPECT_EQ(a.text(16 + 76, 12), "ABCDEFGHIJKL");
    // Descriptors of one page share one length, so the second starts 88 bytes on and keeps its
    // identifier room. The zero length is what says there is none.
    EXPECT_EQ(a.data[16 + 88 + 51], 0);  // the second drive reports none
}

TEST(ReadElementStatus, AllTypesGivePagesInAddressOrder) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, readElementStatusCdb(0, 0x0000, 0xFFFF, kBig, true), kBig);
    ASSERT_TRUE(a.good());
    // One transport, four ports, two drives and 40 slots. By address their pages come as types 1,
    // 3, 4, 2, so parsed index 1 is the first port, 5 the first drive and 7 the first slot.
    EXPECT_EQ(a.u16(2), 1 + 4 + 2 + 40);
    auto d = parseReport(a);
    ASSERT_EQ(d.size(), 47u);
    EXPECT_EQ(d[0].type, 1);
    EXPECT_EQ(d[1].type, 3);
    EXPECT_EQ(d[1].address, 0x0010);
    EXPECT_EQ(d[1].flags, 0x38);  // ACCESS, EXENAB, INENAB
    EXPECT_EQ(d[5].type, 4);
    EXPECT_EQ(d[7].type, 2);
    EXPECT_EQ(d[7].address, 0x1000);
    EXPECT_EQ(d[0].flags, 0x00);  // an empty transport reports no ACCESS bit
    // With DVCID only the drive page grows.
    Answer ids = send(*lib, readElementStatusCdb(0, 0x0000, 0xFFFF, kBig, true, true), kBig);
    // Each of the two drives gains a 4-byte identifier header and 36 bytes of identifier.
    EXPECT_EQ(ids.u24(5), a.u24(5) + 2 * 40u);
}

TEST(ReadElementStatus, StartingAddressAndCountSelectElements) {
    auto lib = memoryLibrary();
    Answer a = send(*lib, readElementStatusCdb(2, 0x1005, 3, kBig, true), kBig);
    auto d = parseReport(a);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].address, 0x1005);
    // Slots 0x1005 to 0x1007 hold the sixth to the eighth cartridge.
    EXPECT_EQ(d[2].tag, "TAPE008");
    EXPECT_EQ(a.u16(0), 0x1005);

    // A starting address of another type reports the asked type from there on.
    Answer drives = send(*lib, readElementStatusCdb(4, 0x0010, 10, kBig), kBig);
    // 0x0010 is a port and lies below the drives, so both drives are reported. The count of 10 is
    // an upper limit, and asking for more than there are is no error.
    EXPECT_EQ(parseReport(drives).size(), 2u);
    // Across types the count runs over the pages in address order.
    Answer mixed = send(*lib, readElementStatusCdb(0, 0x0012, 5, kBig), kBig);
    auto m = parseReport(mixed);
    // Ports 0x0012 and 0x0013, drives 0x0100 and 0x0101, then the first slot.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].address, 0x0012);
    EXPECT_EQ(m[2].address, 0x0100);
    EXPECT_EQ(m[4].address, 0x1000);
    // No elements asked for: a bare header.
    Answer none = send(*lib, readElementStatusCdb(2, 0x1000, 0, kBig), kBig);
    EXPECT_EQ(none.data.size(), 8u);
    EXPECT_EQ(none.u16(2), 0);
    // Starting above the last slot of a later page leaves that page out.
    Answer beyond = send(*lib, readElementStatusCdb(4, 0x1000, 10, kBig), kBig);
    // 0x1000 is an element, only not a drive, so the answer is an empty report and not the refusal
    // that an unknown address gets.
    EXPECT_EQ(beyond.u16(2), 0);
}

TEST(ReadElementStatus, Refusals) {
    auto lib = memoryLibrary();
    // Invalid element address: 0x2000 lies past the last slot, 0x1027, and 0x0005 in the gap
    // between the transport and the ports. The type 5 in the last case is an invalid field
    // instead, since element types end at 4.
    EXPECT_EQ(senseOf(send(*lib, readElementStatusCdb(2, 0x2000, 1, kBig), kBig)), "5/21/01");
    EXPECT_EQ(senseOf(send(*lib, readElementStatusCdb(2, 0x0005, 1, kBig), kBig)), "5/21/01");
    EXPECT_EQ(senseOf(send(*lib, readElementStatusCdb(5, 0x1000, 1, kBig), kBig)), "5/24/00");
}

TEST(ReadElementStatus, CurdataIsAccepted) {
    auto lib = memoryLibrary();
    auto cdb = readElementStatusCdb(2, 0x1000, 2, kBig);
    // CURDATA is bit 1 of byte 6, beside the DVCID bit. readElementStatusCdb has no parameter for
    // it, so the byte is set by hand.
    cdb[6] = 0x02;
    EXPECT_TRUE(send(*lib, cdb, kBig).good());
}

TEST(ReadElementStatus, ByteCountDescribesTheWholeReportWhateverIsTransferred) {
    auto lib = memoryLibrary();
    Answer whole = send(*lib, readElementStatusCdb(0, 0, 0xFFFF, kBig, true, true), kBig);
    ASSERT_TRUE(whole.good());
    const std::uint32_t total = 8 + whole.u24(5);
    EXPECT_EQ(whole.data.size(), total);
    // The sizes fall on and around each edge: nothing, inside and at the end of the report header,
    // in the page header at 9, in the first descriptor at 20, and one byte to either side of the
    // whole report.
    for (std::uint32_t allocation : {0u, 1u, 7u, 8u, 9u, 20u, 100u, total - 1, total, total + 1}) {
        Answer cut = send(*lib, readElementStatusCdb(0, 0, 0xFFFF, allocation, true, true), kBig);
        ASSERT_TRUE(cut.good()) << allocation;
        ASSERT_EQ(cut.data.size(), std::min(allocation, total)) << allocation;
        // A cut answer has to be a prefix of the whole one, so from 8 bytes up the header still
        // tells the initiator how much to ask for next time.
        EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), whole.data.begin())) << allocation;
    }
    // The room the initiator gave bounds it too.
    Answer small = send(*lib, readElementStatusCdb(0, 0, 0xFFFF, kBig, true, true), 30);
    EXPECT_EQ(small.data.size(), 30u);
    EXPECT_EQ(small.u24(5), whole.u24(5));
}

TEST(ReadElementStatus, LibraryWithoutBarCodeReaderReportsNoTags) {
    sim::Shape shape;
    shape.identity.barcodeReader = false;
    auto lib = memoryLibrary(shape);
    Answer a = send(*lib, readElementStatusCdb(2, 0x1000, 2, kBig, true), kBig);
    ASSERT_TRUE(a.good());
    // Tags were asked for, but the command is not refused: the report comes back as if VOLTAG were
    // clear. The refuse-voltag fault rule answers the same request with 5/24/00.
    EXPECT_EQ(a.data[9], 0x00);
    EXPECT_EQ(a.u16(10), 12);
}

TEST(ReadElementStatus, SourceInvertExceptionAndAccessBits) {
    TempDir dir;
    // Numbers in the state file are decimal, so asc 131 comes back as 0x83. The layout gives seven
    // descriptors: the transport, ports 8 and 9 at index 1 and 2, then slots 16 to 19 at index 3
    // to 6.
    writeFile(dir / "lib.json", R"({"layout": {"transport": {"first": 0, "count": 1}, "slot": {"first": 16, "count": 4},
        "ieport": {"first": 8, "count": 2}},
        "rotate": true, "openPorts": [9], "inaccessible": [19], "exceptions": [{"at": 18, "asc": 131, "ascq": 3}],
        "cartridges": [{"at": 16, "label": "A1", "source": 17, "inverted": true}, {"at": 8, "imported": true}]})");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    auto d = parseReport(send(**lib, readElementStatusCdb(0, 0, 100, kBig, true), kBig));
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[1].address, 8);
    EXPECT_EQ(d[1].flags, 0x3B);  // FULL, IMPEXP, ACCESS, EXENAB, INENAB
    EXPECT_EQ(d[1].tag, "");      // no label: a zero tag
    EXPECT_EQ(d[2].flags, 0x30);  // open to the operator: no ACCESS
    // SVALID (0x80) and INVERT (0x40): the source address is valid and the cartridge was turned
    // over.
    EXPECT_EQ(d[3].sourceFlags, 0xC0);
    EXPECT_EQ(d[3].source, 17);
    EXPECT_EQ(d[5].flags, 0x0C);  // EXCEPT, ACCESS
    EXPECT_EQ(d[5].asc, 0x83);
    EXPECT_EQ(d[5].ascq, 0x03);
    EXPECT_EQ(d[6].flags, 0x00);  // inaccessible
}

}  // namespace
}  // namespace simtest
