// The translation of element status data into the platform's entries, on
// reports built byte by byte. Every call puts a guard after the output room
// and poison after the report size, so a write past the room or a read past
// the report shows up in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "miniport.h"
#include "report_builder.h"

namespace {

using elements_test::Descriptor;
using elements_test::element;
using elements_test::ReportBuilder;

// Differs from the zero the translation clears its room with, so even clearing too far changes a
// guard byte.
constexpr std::uint8_t kGuard = 0xCC;
// Not zero, because fields past the end of a report are expected to read as zero; a byte taken
// from here shows up in an entry.
constexpr std::uint8_t kPoison = 0xFF;
// Longer than one extended entry of 156 bytes, so a whole entry written just past the room still
// lands in the guard.
constexpr std::size_t kGuardLength = 256;

// Transport 0x0000 (1), slots 0x1000 (40), import/export 0x0010 (5), drives 0x0100 (2).
CHANGER_MINIPORT_DATA libraryMap() {
    // Types not set below keep a count of zero. The ranges in use do not overlap: slots end at
    // 0x1027, import/export at 0x0014 and drives at 0x0101, so a source address belongs to at most
    // one of them.
    CHANGER_MINIPORT_DATA data{};
    ELEMENT_ADDRESS_MAP& map = data.AddressMap;
    map.FirstElement[ChangerTransport] = 0x0000;
    map.NumberOfElements[ChangerTransport] = 1;
    map.FirstElement[ChangerSlot] = 0x1000;
    map.NumberOfElements[ChangerSlot] = 40;
    map.FirstElement[ChangerIEPort] = 0x0010;
    map.NumberOfElements[ChangerIEPort] = 5;
    map.FirstElement[ChangerDrive] = 0x0100;
    map.NumberOfElements[ChangerDrive] = 2;
    map.FirstElement[AllElements] = 0x0000;
    map.Valid = TRUE;
    return data;
}

// Holds what one call left in the output room. The translator does not report which entry form it
// chose; translate() works that out from the lengths, and the accessors here step through the room
// by that size.
struct Translation {
    std::vector<std::uint8_t> room;  // the output room, guard cut off
    bool extended = false;

    std::size_t entrySize() const { return extended ? sizeof(CHANGER_ELEMENT_STATUS_EX) : sizeof(CHANGER_ELEMENT_STATUS); }
    // Rounds down: 250 bytes hold two short entries of 100, and the 50 bytes left over belong to
    // no entry.
    std::size_t entriesThatFit() const { return room.size() / entrySize(); }

    // Entry i, widened to the extended form (the tail stays zero for the short form).
    CHANGER_ELEMENT_STATUS_EX entry(std::size_t i) const {
        CHANGER_ELEMENT_STATUS_EX e{};
        // Works for both forms because the short entry is laid out like the start of the extended
        // one. There is no bounds check, so i must stay below entriesThatFit().
        std::memcpy(&e, room.data() + i * entrySize(), entrySize());
        return e;
    }
    // Checks up to the end of the room and not just whole entries, so leftover bytes too small for
    // an entry must be zero as well.
    bool zeroFrom(std::size_t i) const {
        for (std::size_t at = i * entrySize(); at < room.size(); at++) {
            if (room[at] != 0) return false;
        }
        return true;
    }
};

// The inputs of one translation, with defaults for a single extended entry and no labels. As an
// outputLength of 0 picks the default room, a room of zero bytes can't be asked for with a nonzero
// element count.
struct Call {
    ULONG numberOfElements = 1;
    BOOLEAN volumeTagInfo = FALSE;
    ULONG outputLength = 0;  // 0: room for numberOfElements extended entries
    std::size_t reportSize = SIZE_MAX;  // SIZE_MAX: the whole report
    CHANGER_MINIPORT_DATA data = libraryMap();
};

Translation translate(const std::vector<std::uint8_t>& report, const Call& call) {
    // This product is formed in 32 bits, so a test with a very large count has to give its own
    // outputLength.
    const ULONG outputLength =
        call.outputLength != 0 ? call.outputLength : call.numberOfElements * ULONG{sizeof(CHANGER_ELEMENT_STATUS_EX)};
    // The minimum turns the SIZE_MAX default into the full size and keeps a cut from reaching past
    // the report.
    const std::size_t reportSize = std::min(call.reportSize, report.size());

    std::vector<std::uint8_t> reportBuffer(report.begin(), report.begin() + reportSize);
    // The poison is real memory behind the report, so a read up to 128 bytes too far gives 0xFF
    // bytes instead of undefined behaviour. That is more than one 88-byte descriptor.
    reportBuffer.resize(reportSize + 128, kPoison);
    std::vector<std::uint8_t> output(outputLength + kGuardLength, kGuard);

    // The lengths passed leave out the poison and the guard, so the translator is told only of the
    // report and the room.
    TranslateElementStatus(reportBuffer.data(), static_cast<ULONG>(reportSize), &call.data, call.numberOfElements,
                           call.volumeTagInfo, output.data(), outputLength);

    for (std::size_t at = outputLength; at < output.size(); at++) {
        EXPECT_EQ(output[at], kGuard) << "written past the output room at byte " << at;
    }
    Translation t;
    t.room.assign(output.begin(), output.begin() + outputLength);
    // The extended form is expected when the room holds that form for the full element count. For
    // two elements 312 bytes give extended entries and 311 give short ones. A count of 0 comes out
    // as extended for any room.
    t.extended = std::uint64_t{outputLength} >= std::uint64_t{call.numberOfElements} * 156;
    return t;
}

// A table row's name as a test name.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        // googletest takes only letters, digits and underscores in these names and refuses
        // duplicates, so two rows must still differ after the replacement. The cast is needed
        // because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

// ---------------------------------------------------------------------------
// The walk: which entries come out, in which order
// ---------------------------------------------------------------------------

struct Expected {
    // The type is the number of the element type, 1 for transport, 2 for slot, 3 for import/export
    // and 4 for drive. The address counts from the first element of that type in libraryMap().
    ULONG type;
    ULONG address;
};

// The entries must be the complete list in report order, since the test wants the rest of the room
// to be zero.
struct WalkCase {
    std::string name;
    std::vector<std::uint8_t> report;
    Call call;
    std::vector<Expected> entries;
};

Call forElements(ULONG n, ULONG outputLength = 0) {
    Call c;
    c.numberOfElements = n;
    c.outputLength = outputLength;
    return c;
}
// Takes the call by value, so it can wrap forElements() and shorten the report without touching
// another call.
Call cutAt(Call c, std::size_t reportSize) {
    c.reportSize = reportSize;
    return c;
}

std::vector<WalkCase> walkCases() {
    std::vector<WalkCase> cases;
    // The three descriptors of the first page use up the count of 3, so slot 3 on the second page
    // stays out although the room has a fourth entry.
    cases.push_back({"count ends the walk after the page",
                     ReportBuilder().elementsAvailable(3).page(ChangerSlot, 52)
                         .add(element(0x1000)).add(element(0x1001)).add(element(0x1002))
                         .page(ChangerSlot, 52).add(element(0x1003)).build(),
                     forElements(4), {{2, 0}, {2, 1}, {2, 2}}});
    // 150 bytes hold two whole descriptors of 52. The drive page is therefore found 104 bytes
    // after the slot page's header; a step of 150 would land inside its descriptor.
    cases.push_back({"next page follows the last whole descriptor",
                     ReportBuilder().elementsAvailable(3).page(ChangerSlot, 52).byteCount(150)
                         .add(element(0x1000)).add(element(0x1001))
                         .page(ChangerDrive, 52).add(element(0x0101)).build(),
                     forElements(3), {{2, 0}, {2, 1}, {4, 1}}});
    // A length of 0 can't be used as a divisor for the byte count. The empty page takes one from
    // the count of 2, which leaves one for the slot page.
    cases.push_back({"page with descriptor length 0 is empty and counts one",
                     ReportBuilder().elementsAvailable(2).page(ChangerTransport, 0)
                         .page(ChangerSlot, 52).add(element(0x1005)).build(),
                     forElements(2), {{2, 5}}});
    cases.push_back({"empty page that uses up the count ends the walk",
                     ReportBuilder().elementsAvailable(1).page(ChangerTransport, 0)
                         .page(ChangerSlot, 52).add(element(0x1005)).build(),
                     forElements(2), {}});
    // 30 / 52 gives no whole descriptor, so the next page header is looked for directly behind
    // this one's 8 bytes and the 30 bytes are not skipped.
    cases.push_back({"page with a byte count below one descriptor takes its header alone",
                     ReportBuilder().elementsAvailable(2).page(ChangerIEPort, 52).byteCount(30)
                         .page(ChangerSlot, 52).add(element(0x1000)).build(),
                     forElements(2), {{2, 0}}});
    // Taking one for the empty page from a count of 0 must end the walk. An unsigned count that
    // wrapped would be huge and let the slot page through.
    cases.push_back({"no elements and an empty first page",
                     ReportBuilder().elementsAvailable(0).page(ChangerSlot, 0)
                         .page(ChangerSlot, 52).add(element(0x1000)).build(),
                     forElements(2), {}});
    // The count is weighed between pages, not between descriptors: with a count of 0 all three
    // slots still come out, and only the drive page is dropped.
    cases.push_back({"page beyond the count is translated whole",
                     ReportBuilder().elementsAvailable(0).page(ChangerSlot, 52)
                         .add(element(0x1000)).add(element(0x1001)).add(element(0x1002))
                         .page(ChangerDrive, 52).add(element(0x0100)).build(),
                     forElements(4), {{2, 0}, {2, 1}, {2, 2}}});
    cases.push_back({"every type back to back",
                     ReportBuilder().page(ChangerTransport, 52).add(element(0x0000))
                         .page(ChangerSlot, 52).add(element(0x1003))
                         .page(ChangerIEPort, 52).add(element(0x0011))
                         .page(ChangerDrive, 52).add(element(0x0101)).build(),
                     forElements(4), {{1, 0}, {2, 3}, {3, 1}, {4, 1}}});
    // 467 bytes are one too few for three extended entries, so short ones are used. They start at
    // bytes 0, 100 and 200: the position carries on from the slot page to the drive page and does
    // not start again.
    cases.push_back({"short entries lie back to back across pages",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).add(element(0x1001))
                         .page(ChangerDrive, 52).add(element(0x0100)).build(),
                     forElements(3, 3 * 156 - 1), {{2, 0}, {2, 1}, {4, 0}}});
    // 0x0FFF - 0x1000 gives 0xFFFFFFFF. An address below the range is neither refused nor set to
    // zero.
    cases.push_back({"address below the type's first wraps in 32 bits",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x0FFF)).build(),
                     forElements(1), {{2, 0xFFFFFFFF}}});
    // The bounds: a report that promises more than the buffer holds, and
    // more descriptors than the room has entries for.
    cases.push_back({"header promises pages that are not there",
                     ReportBuilder().elementsAvailable(10).page(ChangerSlot, 52)
                         .add(element(0x1000)).add(element(0x1001)).build(),
                     forElements(10), {{2, 0}, {2, 1}}});
    // The page promises 156 bytes but holds 104. The third descriptor would begin at byte 120,
    // exactly where the report ends, so it makes no entry.
    cases.push_back({"descriptor that starts past the buffer is not translated",
                     ReportBuilder().page(ChangerSlot, 52).byteCount(3 * 52)
                         .add(element(0x1000)).add(element(0x1001)).build(),
                     forElements(3), {{2, 0}, {2, 1}}});
    // The second descriptor starts at byte 68 of 70, so only its two address bytes are there. They
    // are enough for slot 7.
    cases.push_back({"descriptor cut by the buffer is translated",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).add(element(0x1007)).build(),
                     cutAt(forElements(2), 8 + 8 + 52 + 2), {{2, 0}, {2, 7}}});
    // 15 bytes leave 7 for the page header, one less than it needs, so none of its fields may be
    // used.
    cases.push_back({"page header cut by the buffer ends the walk",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).build(),
                     cutAt(forElements(1), 8 + 7), {}});
    // Two extended entries would need 312 bytes, so 250 bytes take two short ones. The last two
    // descriptors have no place and must not be written.
    cases.push_back({"more descriptors than short entries fit",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).add(element(0x1001))
                         .add(element(0x1002)).add(element(0x1003)).build(),
                     forElements(2, 250), {{2, 0}, {2, 1}}});
    // The 155 bytes left after two entries are one short of a third. They would hold a short
    // entry, but the forms are not mixed within one room, so they stay zero.
    cases.push_back({"more descriptors than extended entries fit",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).add(element(0x1001))
                         .add(element(0x1002)).build(),
                     forElements(2, 2 * 156 + 155), {{2, 0}, {2, 1}}});
    // With a count of 0 the extended form is chosen, yet 99 bytes hold no entry of either form.
    // The descriptor in the report must not be written.
    cases.push_back({"room for less than one entry",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).build(),
                     forElements(0, 99), {}});
    cases.push_back({"the 8-byte report of a refused probe",
                     ReportBuilder().elementsAvailable(5).build(), forElements(5), {}});
    cases.push_back({"report shorter than its header",
                     ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).build(),
                     cutAt(forElements(1), 5), {}});
    // The map has no range for type 9, so its descriptors make no entries. They still take two
    // from the count of 3, and the one left admits the slot page, whose entry goes to the start of
    // the room.
    cases.push_back({"page of type code 9 is passed over but counted",
                     ReportBuilder().elementsAvailable(3).page(9, 52).add(element(0x1000)).add(element(0x1001))
                         .page(ChangerSlot, 52).add(element(0x1002)).build(),
                     forElements(3), {{2, 2}}});
    cases.push_back({"page of type code 9 can use up the count",
                     ReportBuilder().elementsAvailable(2).page(9, 52).add(element(0x1000)).add(element(0x1001))
                         .page(ChangerSlot, 52).add(element(0x1002)).build(),
                     forElements(3), {}});
    // A length of 1 and the largest 24-bit byte count promise 16,777,215 descriptors behind a
    // report of 16 bytes. Passing over the page must end at the buffer.
    cases.push_back({"page of type code 9 promising far more than the buffer",
                     ReportBuilder().elementsAvailable(0xFFFF).page(9, 1).byteCount(0xFFFFFF).build(),
                     forElements(1), {}});
    // The single descriptor of type 255 takes one from the count of 2, so the drive page is still
    // read.
    cases.push_back({"page of type code 255 with a small count",
                     ReportBuilder().elementsAvailable(2).page(255, 52).add(element(0x1000))
                         .page(ChangerDrive, 52).add(element(0x0100)).build(),
                     forElements(2), {{4, 0}}});
    return cases;
}

// googletest finds this by argument lookup; without it a failing row would be printed as the raw
// bytes of the structure.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, EntriesInReportOrder) {
    const WalkCase& c = GetParam();
    Translation t = translate(c.report, c.call);
    // Has to be fatal, because entry() would copy from beyond the room if a row listed more
    // entries than fit.
    ASSERT_LE(c.entries.size(), t.entriesThatFit());
    for (std::size_t i = 0; i < c.entries.size(); i++) {
        CHANGER_ELEMENT_STATUS_EX e = t.entry(i);
        EXPECT_EQ(e.Element.ElementType, c.entries[i].type) << "entry " << i;
        EXPECT_EQ(e.Element.ElementAddress, c.entries[i].address) << "entry " << i;
    }
    EXPECT_TRUE(t.zeroFrom(c.entries.size())) << "the room past the last entry is not zero";
}

INSTANTIATE_TEST_SUITE_P(Translate, Walk, testing::ValuesIn(walkCases()), caseName<WalkCase>);

TEST(Translate, ClearsTheWholeRoomFirst) {
    // The request record sits at the start of the system buffer.
    auto report = ReportBuilder().elementsAvailable(0).build();
    Call call = forElements(3);
    // The old contents are nonzero throughout and the report has no pages, so any zero found
    // afterwards comes from the clearing and not from an entry.
    std::vector<std::uint8_t> output(3 * 156, 0x5A);
    TranslateElementStatus(report.data(), static_cast<ULONG>(report.size()), &call.data, 3, TRUE, output.data(),
                           static_cast<ULONG>(output.size()));
    EXPECT_EQ(std::count(output.begin(), output.end(), 0), static_cast<long>(output.size()));
}

// One byte decides: 312 bytes are exactly two extended entries, and 311 give the short form. The
// second entry then starts at byte 156 or at byte 100, and the product data flag appears only in
// the form that has fields for it.
TEST(Translate, EntryFormAtTheBoundary) {
    auto report = ReportBuilder().page(ChangerDrive, 88)
                      .add(element(0x0100).id(34, "VENDOR01PRODUCT-0123456SERIAL0001"))
                      .add(element(0x0101)).build();
    Translation wide = translate(report, forElements(2, 2 * 156));
    Translation narrow = translate(report, forElements(2, 2 * 156 - 1));
    ASSERT_TRUE(wide.extended);
    ASSERT_FALSE(narrow.extended);
    EXPECT_EQ(wide.entry(1).Element.ElementAddress, 1u);
    EXPECT_EQ(narrow.entry(1).Element.ElementAddress, 1u);
    EXPECT_EQ(wide.entry(0).Flags & ELEMENT_STATUS_PRODUCT_DATA, ELEMENT_STATUS_PRODUCT_DATA);
    EXPECT_EQ(narrow.entry(0).Flags & ELEMENT_STATUS_PRODUCT_DATA, 0u);
    // The third short entry's room holds nothing.
    EXPECT_TRUE(narrow.zeroFrom(2));
}

TEST(Translate, LargeCountFormsTheEntryChoiceIn64Bits) {
    // 0x01A41A42 * 156 wraps to 0x18 in 32 bits; a 32-bit product would pick
    // the extended form for a 200-byte room.
    auto report = ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).build();
    Translation t = translate(report, forElements(0x01A41A42, 200));
    // The 200-byte room then holds two short entries. The report fills the first, and the second
    // must stay zero.
    EXPECT_FALSE(t.extended);
    EXPECT_EQ(t.entry(0).Element.ElementType, ChangerSlot);
    EXPECT_TRUE(t.zeroFrom(1));
}

// ---------------------------------------------------------------------------
// One descriptor: the fields of its entry
// ---------------------------------------------------------------------------

const std::string kIdentifier = "VENDOR01PRODUCT-MODEL-01SERIAL012345";  // 8 + 16 + 12

// One descriptor and the entry it should give. The defaults describe a slot page with labels asked
// for and expect no flags, no exception, no source and empty texts, so a row states only what
// differs.
struct FieldCase {
    std::string name;
    std::uint8_t pageType = ChangerSlot;
    bool pvoltag = true;
    Descriptor descriptor;
    BOOLEAN volumeTagInfo = TRUE;
    bool extended = true;
    // 52 bytes up to the identifier plus the 36 the builder can write there, so nothing is cut
    // unless a test shortens the report.
    std::uint16_t descriptorLength = 88;
    // expected
    ULONG flags = 0;
    ULONG exception = 0;
    CHANGER_ELEMENT source{AllElements, 0};
    UCHAR targetId = 0, lun = 0;
    std::string label;
    std::string vendor, product, serial;
};

std::vector<FieldCase> fieldCases() {
    std::vector<FieldCase> cases;
    // The reference points into the vector and is valid only until the next row is added, so each
    // block finishes its row before another call.
    auto row = [&](std::string name, Descriptor d) -> FieldCase& {
        FieldCase c;
        c.name = std::move(name);
        c.descriptor = std::move(d);
        cases.push_back(std::move(c));
        return cases.back();
    };
    // The full 36 identifier bytes are in the descriptor whatever length is claimed, so a wrong
    // choice of fields copies visible text instead of zeros.
    auto drive = [&](std::string name, std::uint8_t length) -> FieldCase& {
        FieldCase& c = row(std::move(name), element(0x0100).id(length, kIdentifier));
        c.pageType = ChangerDrive;
        c.pvoltag = false;
        return c;
    };

    {
        Descriptor d = element(0x1000);
        d.status = 0x3F;  // IMPEXP, EXENAB and INENAB have no flag
        d.bus = 0x80 | 0x20 | 0x10 | 0x05;
        d.busAddress = 7;
        d.sourceFlags = 0x40;
        FieldCase& c = row("descriptor bits become flags", d);
        // Labels have to be off here: the element is full and its tag is blank, which would
        // otherwise add a label exception. The sense bytes are zero, so the exception code stays 0
        // even with EXCEPT set.
        c.volumeTagInfo = FALSE;
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_EXCEPT | ELEMENT_STATUS_ACCESS | ELEMENT_STATUS_NOT_BUS |
                  ELEMENT_STATUS_ID_VALID | ELEMENT_STATUS_LUN_VALID | ELEMENT_STATUS_INVERT;
        c.targetId = 7;
        c.lun = 5;
    }
    {
        Descriptor d = element(0x1000);
        d.bus = 0x0D;  // a LUN, but no LU VALID
        d.busAddress = 9;
        d.sourceFlags = 0x00;
        // Would translate to slot 3 if the missing valid bit were overlooked.
        d.source = 0x1003;  // no SVALID
        row("bus fields without their valid bits", d);
    }
    {
        FieldCase& c = row("source in the slots", element(0x1000).from(0x1003));
        c.flags = ELEMENT_STATUS_SVALID;
        c.source = {ChangerSlot, 3};
    }
    {
        FieldCase& c = row("source in the drives", element(0x1000).from(0x0101));
        c.flags = ELEMENT_STATUS_SVALID;
        c.source = {ChangerDrive, 1};
    }
    {
        FieldCase& c = row("source in no range keeps its device address", element(0x1000).from(0x2000));
        c.flags = ELEMENT_STATUS_SVALID;
        // 0x2000 lies above the last slot, 0x1027. AllElements marks an address that was not
        // converted to a position within a type.
        c.source = {AllElements, 0x2000};
    }
    {
        FieldCase& c = row("label copied", element(0x1000).full().label("ABC123L4"));
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG;
        c.label = "ABC123L4";
    }
    {
        // Fills the field to its last byte, so there is no terminating zero and a copy that kept
        // room for one would lose the Z.
        std::string full36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        FieldCase& c = row("all 36 tag bytes copied", element(0x1000).full().label(full36));
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG;
        c.label = full36;
    }
    {
        // The descriptor reports no exception of its own. The translation sets EXCEPT because the
        // element is full, labels were asked for and the tag holds only zeros.
        FieldCase& c = row("blank label", element(0x1000).full());
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_EXCEPT;
        c.exception = ERROR_LABEL_UNREADABLE;
    }
    {
        // Only the first 14 tag bytes decide whether a label is blank. The text here starts at
        // byte 14, one too late; the row with an X at byte 13 is the last position that still
        // counts.
        FieldCase& c = row("blank label with bytes after the first 14",
                           element(0x1000).full().label(std::string(14, '\0') + "TAIL"));
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_EXCEPT;
        c.exception = ERROR_LABEL_UNREADABLE;
    }
    {
        // Sense 3A/00 alone would give ERROR_UNHANDLED_ERROR, so this row fixes which of the two
        // codes wins.
        FieldCase& c = row("blank label replaces the descriptor's exception", element(0x1000).full().except(0x3A, 0));
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_EXCEPT;
        c.exception = ERROR_LABEL_UNREADABLE;
    }
    {
        FieldCase& c = row("label one byte in at byte 13", element(0x1000).full().label(std::string(13, '\0') + "X"));
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG;
        c.label = std::string(13, '\0') + "X";
    }
    // Without the FULL bit the tag is neither copied nor judged, so a blank one on an empty
    // element raises no label exception either.
    row("no label for an empty element", element(0x1000).label("ABC123L4"));
    {
        FieldCase& c = row("no label when none were asked for", element(0x1000).full().label("ABC123L4"));
        c.volumeTagInfo = FALSE;
        c.flags = ELEMENT_STATUS_FULL;
    }
    {
        FieldCase& c = row("no label from a page without PVOLTAG", element(0x1000).full().label("ABC123L4"));
        c.pvoltag = false;
        c.flags = ELEMENT_STATUS_FULL;
    }
    {
        FieldCase& c = row("any nonzero VolumeTagInfo asks for labels", element(0x1000).full().label("ABC123L4"));
        c.volumeTagInfo = 2;
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG;
        c.label = "ABC123L4";
    }
    {
        FieldCase& c = row("questionable label", element(0x1000).except(0x83, 0x03));
        c.flags = ELEMENT_STATUS_EXCEPT;
        c.exception = ERROR_LABEL_QUESTIONABLE;
    }
    {
        // The entry keeps the EXCEPT flag while its code stays 0, so the flag alone does not
        // promise a nonzero code.
        FieldCase& c = row("vendor code 83h with another qualifier", element(0x1000).except(0x83, 0x00));
        c.flags = ELEMENT_STATUS_EXCEPT;
    }
    {
        FieldCase& c = row("other sense is unhandled", element(0x1000).except(0x3A, 0x00));
        c.flags = ELEMENT_STATUS_EXCEPT;
        c.exception = ERROR_UNHANDLED_ERROR;
    }
    {
        Descriptor d = element(0x1000);
        d.asc = 0x3A;  // no EXCEPT
        row("sense bytes ignored without EXCEPT", d);
    }
    {
        // Eight bytes of vendor and 16 of product leave 10 for the serial number, a length that is
        // accepted.
        FieldCase& c = drive("identifier of 34 bytes", 34);
        c.flags = ELEMENT_STATUS_PRODUCT_DATA;
        c.vendor = kIdentifier.substr(0, 8);
        c.product = kIdentifier.substr(8, 16);
        c.serial = kIdentifier.substr(24, 10);
    }
    {
        FieldCase& c = drive("identifier of 36 bytes", 36);
        c.flags = ELEMENT_STATUS_PRODUCT_DATA;
        c.vendor = kIdentifier.substr(0, 8);
        c.product = kIdentifier.substr(8, 16);
        c.serial = kIdentifier.substr(24, 12);
    }
    // Lengths that leave 0, 8 or 11 bytes after vendor and product. Those two fields are still
    // copied, but ELEMENT_STATUS_PRODUCT_DATA stays off: the flag goes with the serial number.
    for (std::uint8_t length : {24, 32, 35}) {  // no serial number of 8 or 11 bytes
        FieldCase& c = drive("identifier of " + std::to_string(length) + " bytes", length);
        c.vendor = kIdentifier.substr(0, 8);
        c.product = kIdentifier.substr(8, 16);
    }
    // One byte short of a vendor identification, so none of the three fields is filled.
    drive("identifier of 7 bytes", 7);
    {
        // Fixed positions: the serial number is read at byte 76 even when
        // the product identification was skipped.
        FieldCase& c = drive("identifier of 18 bytes", 18);
        c.flags = ELEMENT_STATUS_PRODUCT_DATA;
        c.vendor = kIdentifier.substr(0, 8);
        c.serial = kIdentifier.substr(24, 10);
    }
    {
        FieldCase& c = drive("no identifier in short entries", 36);
        c.extended = false;
    }
    {
        FieldCase& c = drive("no identifier outside the drive page", 36);
        c.pageType = ChangerSlot;
        // The address moves into the slot range together with the page type, so the row tests the
        // page type and not an address that wraps.
        c.descriptor.address = 0x1000;
    }
    {
        FieldCase& c = drive("identifier with a label on the drive page", 34);
        // Label and identifier lie in separate parts of the descriptor, so both must come through
        // and their flags add up.
        c.descriptor.full().label("DRIVETAPE1");
        c.pvoltag = true;
        c.flags = ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG | ELEMENT_STATUS_PRODUCT_DATA;
        c.label = "DRIVETAPE1";
        c.vendor = kIdentifier.substr(0, 8);
        c.product = kIdentifier.substr(8, 16);
        c.serial = kIdentifier.substr(24, 10);
    }
    return cases;
}

void expectBytes(const UCHAR* actual, std::size_t size, const std::string& expected, const char* field) {
    std::string want = expected;
    // Pads the expected text with zeros to the field's size, so stray bytes behind the text fail
    // the comparison too.
    want.resize(size, '\0');
    // The size is given because a full field has no terminating zero to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(actual), size), want) << field;
}

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class Fields : public testing::TestWithParam<FieldCase> {};

TEST_P(Fields, EntryFromOneDescriptor) {
    const FieldCase& c = GetParam();
    auto report = ReportBuilder().page(c.pageType, c.descriptorLength, c.pvoltag).add(c.descriptor).build();
    Call call;
    call.volumeTagInfo = c.volumeTagInfo;
    // For one element, 156 bytes just reach the extended form; 155 fall back to a short entry,
    // which still fits.
    call.outputLength = c.extended ? 156 : 155;
    Translation t = translate(report, call);
    // Stops a row whose room does not give the form it is meant to test, before its fields are
    // compared.
    ASSERT_EQ(t.extended, c.extended);

    CHANGER_ELEMENT_STATUS_EX e = t.entry(0);
    const CHANGER_MINIPORT_DATA data = libraryMap();
    EXPECT_EQ(e.Element.ElementType, c.pageType);
    // The entry holds the position within its type, so the expected value is taken from the page
    // type's first address, as the translator does.
    EXPECT_EQ(e.Element.ElementAddress, ULONG{c.descriptor.address} - data.AddressMap.FirstElement[c.pageType]);
    EXPECT_EQ(e.SrcElementAddress.ElementType, c.source.ElementType);
    EXPECT_EQ(e.SrcElementAddress.ElementAddress, c.source.ElementAddress);
    EXPECT_EQ(e.Flags, c.flags) << std::hex << "flags 0x" << e.Flags;
    EXPECT_EQ(e.ExceptionCode, c.exception);
    EXPECT_EQ(e.TargetId, c.targetId);
    EXPECT_EQ(e.Lun, c.lun);
    EXPECT_EQ(e.Reserved, 0);
    expectBytes(e.PrimaryVolumeID, sizeof e.PrimaryVolumeID, c.label, "PrimaryVolumeID");
    expectBytes(e.AlternateVolumeID, sizeof e.AlternateVolumeID, "", "AlternateVolumeID");
    expectBytes(e.VendorIdentification, sizeof e.VendorIdentification, c.vendor, "VendorIdentification");
    expectBytes(e.ProductIdentification, sizeof e.ProductIdentification, c.product, "ProductIdentification");
    expectBytes(e.SerialNumber, sizeof e.SerialNumber, c.serial, "SerialNumber");
}

INSTANTIATE_TEST_SUITE_P(Translate, Fields, testing::ValuesIn(fieldCases()), caseName<FieldCase>);

// ---------------------------------------------------------------------------
// Sources where ranges overlap or end past 0xFFFF
// ---------------------------------------------------------------------------

struct SourceCase {
    std::uint16_t source;
    CHANGER_ELEMENT expected;
};

// The same ranges serve every row, and the order of the lookup decides where they overlap. The map
// goes into the call before the loop, as each translation reads it from there.
TEST(Translate, SourceLookupOrderAndUnwrappedRanges) {
    // Import/export overlaps the slots; the slots run from 0xFFF0 to 0x1000F,
    // which must not wrap round to cover 0x0000-0x000F.
    Call call;
    ELEMENT_ADDRESS_MAP& map = call.data.AddressMap;
    map.FirstElement[ChangerTransport] = 0x0040;
    map.NumberOfElements[ChangerTransport] = 2;
    map.FirstElement[ChangerSlot] = 0xFFF0;
    // The range ends before 0x10010. Cut to 16 bits that end would be 0x0010, and source 0x0005
    // could be taken for a slot.
    map.NumberOfElements[ChangerSlot] = 32;
    map.FirstElement[ChangerIEPort] = 0xFFF8;
    map.NumberOfElements[ChangerIEPort] = 4;
    map.FirstElement[ChangerDrive] = 0x0040;  // shares the transport's range
    map.NumberOfElements[ChangerDrive] = 4;

    // Each shared address has two possible answers: 0x0041 is transport 1 or drive 1, and 0xFFF9
    // is slot 9 or import/export 1. 0x0043 lies past the transport's two elements and so falls to
    // the drives, while 0x0044 is one past the last drive.
    const SourceCase cases[] = {
        {0x0041, {ChangerTransport, 1}},  // transport before drive
        {0x0043, {ChangerDrive, 3}},
        {0xFFF9, {ChangerSlot, 9}},  // slot before import/export
        {0xFFFF, {ChangerSlot, 15}},
        {0x0005, {AllElements, 0x0005}},  // not inside the slots' range
        {0x0044, {AllElements, 0x0044}},
    };
    for (const SourceCase& c : cases) {
        // 0xFFF0 is the first slot of this map, so the element's own address is plain and only its
        // source varies.
        auto report = ReportBuilder().page(ChangerSlot, 52).add(element(0xFFF0).from(c.source)).build();
        CHANGER_ELEMENT_STATUS_EX e = translate(report, call).entry(0);
        EXPECT_EQ(e.SrcElementAddress.ElementType, c.expected.ElementType) << "source 0x" << std::hex << c.source;
        EXPECT_EQ(e.SrcElementAddress.ElementAddress, c.expected.ElementAddress) << "source 0x" << std::hex
                                                                                   << c.source;
    }
}

// ---------------------------------------------------------------------------
// Descriptors cut by the end of the report read as zero past it
// ---------------------------------------------------------------------------

TEST(Translate, CutDriveIdentifierReadsZeroPastTheBuffer) {
    auto report = ReportBuilder().page(ChangerDrive, 88, true)
                      .add(element(0x0101).full().label("TAPE0001").id(34, kIdentifier)).build();
    // The buffer ends after four bytes of the serial number (descriptor byte 80).
    Call call = cutAt(forElements(1), 8 + 8 + 80);
    call.volumeTagInfo = TRUE;
    CHANGER_ELEMENT_STATUS_EX e = translate(report, call).entry(0);
    EXPECT_EQ(e.Element.ElementAddress, 1u);
    // The length byte at 51 did arrive and claims 34 bytes, so the product data flag is set
    // although the serial number is incomplete.
    EXPECT_EQ(e.Flags, ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG | ELEMENT_STATUS_PRODUCT_DATA);
    expectBytes(e.PrimaryVolumeID, sizeof e.PrimaryVolumeID, "TAPE0001", "PrimaryVolumeID");
    expectBytes(e.VendorIdentification, 8, kIdentifier.substr(0, 8), "VendorIdentification");
    // The serial number starts at descriptor byte 76, so the cut at 80 leaves 4 of its 10
    // characters. The other 6 must be zero; 0xFF there would mean the poison was read.
    expectBytes(e.SerialNumber, sizeof e.SerialNumber, kIdentifier.substr(24, 4), "SerialNumber");
}

TEST(Translate, DescriptorCutBeforeItsTagHasABlankLabel) {
    auto report = ReportBuilder().page(ChangerSlot, 52, true).add(element(0x1002).full().label("TAPE0001")).build();
    // The tag starts at descriptor byte 12, exactly where the report stops. Its bytes count as
    // zero and thus as a blank label, while the FULL bit in byte 2 is still there to ask for one.
    Call call = cutAt(forElements(1), 8 + 8 + 12);  // up to the source address
    call.volumeTagInfo = TRUE;
    CHANGER_ELEMENT_STATUS_EX e = translate(report, call).entry(0);
    EXPECT_EQ(e.Element.ElementAddress, 2u);
    EXPECT_EQ(e.Flags, ELEMENT_STATUS_FULL | ELEMENT_STATUS_EXCEPT);
    EXPECT_EQ(e.ExceptionCode, ERROR_LABEL_UNREADABLE);
}

TEST(Translate, DescriptorCutToOneByteKeepsItsAddressHalf) {
    auto report = ReportBuilder().page(ChangerSlot, 52).add(element(0x1000)).add(element(0x1234)).build();
    // Only the high byte (0x12) of the second address arrived.
    Translation t = translate(report, cutAt(forElements(2), 8 + 8 + 52 + 1));
    EXPECT_EQ(t.entry(1).Element.ElementType, ChangerSlot);
    // The missing low byte 0x34 counts as zero, so the address reads 0x1200 and the entry gets
    // 0x200. With the poison it would be 0x12FF.
    EXPECT_EQ(t.entry(1).Element.ElementAddress, 0x1200u - 0x1000u);
}

// ---------------------------------------------------------------------------
// MapElementException on its own
// ---------------------------------------------------------------------------

TEST(MapElementException, SenseToExceptionCode) {
    struct Row {
        std::uint8_t asc, ascq;
        ULONG code;
    };
    // An ASC of 0 gives no code whatever the qualifier. ASC 0x83 has a code only with qualifier
    // 0x03 among the ones tried here, and the remaining rows fall to the unhandled error.
    const Row rows[] = {
        {0x00, 0x00, 0}, {0x00, 0x17, 0}, {0x83, 0x03, ERROR_LABEL_QUESTIONABLE}, {0x83, 0x00, 0},
        {0x83, 0x02, 0}, {0x3A, 0x00, ERROR_UNHANDLED_ERROR}, {0x30, 0x03, ERROR_UNHANDLED_ERROR},
    };
    for (const Row& r : rows) {
        // Six bytes are enough because the sense pair sits at bytes 4 and 5. Byte 2 has EXCEPT
        // set, as in a descriptor whose sense bytes count.
        std::uint8_t descriptor[6] = {0x10, 0x00, 0x04, 0x00, r.asc, r.ascq};
        EXPECT_EQ(MapElementException(descriptor), r.code) << std::hex << "ASC " << int{r.asc} << " ASCQ "
                                                             << int{r.ascq};
    }
}

}  // namespace
