// Reading the element address map when a device starts: the MODE SENSE
// command for page 1Dh, what is stored, and what a failed read leaves.
#include <ostream>
#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::ElementMap;
using test::MiniportTest;
using test::Step;

using Entries = std::array<USHORT, CHANGER_ELEMENT_TYPES>;
// An entry of 0xFFFF marks a type with no address assigned. All seven are spelled out because an
// entry left off the list would be zero, which is a valid element address.
constexpr Entries kUnassigned = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// Copies the C array into a std::array, so that == compares all the entries and a failed check
// prints them. The copy also keeps its values when a later start changes the record.
Entries firstElements(const CHANGER_MINIPORT_DATA& data) { return std::to_array(data.AddressMap.FirstElement); }
Entries elementCounts(const CHANGER_MINIPORT_DATA& data) { return std::to_array(data.AddressMap.NumberOfElements); }

// True for an empty span as well, so it says nothing about the length of the buffer; the expected
// transfer length is stated apart from it.
bool allZero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Every start sends the INQUIRY after the map read, even when that read failed, so the tests here
// script it second.
void scriptInquiry(test::ScriptedDevice& device, const test::InquiryFields& fields = {}) {
    device.expect(test::startInquiryCdb()).replyData(test::standardInquiry(fields));
}

TEST_F(MiniportTest, StartReadsTheElementAddressPageWithModeSense) {
    // MODE SENSE(6) with block descriptors disabled (08h in byte 1), page 1Dh, and an allocation
    // length of 18h = 24 bytes: the 4-byte mode parameter header and the 20-byte page.
    device.expect({0x1A, 0x08, 0x1D, 0x00, 0x18, 0x00})
        .dataIn(24)
        .timeout(20)
        .onExecute([](const base::ScsiCommand& command) {
            // Runs while the command is being sent, before the scripted answer is put into the
            // buffer, so it sees what the driver itself left there.
            EXPECT_TRUE(allZero(command.data)) << "the answer buffer is cleared before the command";
        })
        .replyData(test::elementAddressPage(test::defaultElementMap()));
    scriptInquiry(device);

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_SUCCESS, changer->startStatus());
    EXPECT_EQ(TRUE, miniportData().AddressMap.Valid);
}

// One layout and what the record must hold for it. The map lists transport, slots, ports and
// drives, in the page's order. The stored entries are indexed by element type, so the all-elements
// entry comes before these four and door and keypad after them.
struct StoredMap {
    const char* name;
    ElementMap map;
    // Entry 0, for all elements, is the lowest of the four first addresses; its count stays 0.
    Entries first;
    Entries count;
};
// GoogleTest finds this overload by the type's namespace and prints the name of the case; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const StoredMap& c, std::ostream* os) { *os << c.name; }

class MapAtStart : public MiniportTest, public testing::WithParamInterface<StoredMap> {};

TEST_P(MapAtStart, HoldsThePageEntries) {
    startDevice(GetParam().map);
    EXPECT_EQ(GetParam().first, firstElements(miniportData()));
    EXPECT_EQ(GetParam().count, elementCounts(miniportData()));
    EXPECT_EQ(TRUE, miniportData().AddressMap.Valid);
}

// In DrivesFirst the lowest of 0x0010, 0x1000, 0x0020 and 0x0001 is the drives' 0x0001, so entry 0
// holds that and not the transport's address. In NoPortsAssigned the ports' 0xFFFF is stored as it
// came and, being the highest value, cannot become the lowest address.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MapAtStart,
    testing::Values(StoredMap{"TransportFirst",
                              {{0x0000, 1}, {0x1000, 40}, {0x0010, 5}, {0x0100, 2}},
                              {0x0000, 0x0000, 0x1000, 0x0010, 0x0100, 0, 0},
                              {0, 1, 40, 5, 2, 0, 0}},
                    // Drives addressed below everything else still start an all-elements inventory.
                    StoredMap{"DrivesFirst",
                              {{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0001, 2}},
                              {0x0001, 0x0010, 0x1000, 0x0020, 0x0001, 0, 0},
                              {0, 1, 40, 5, 2, 0, 0}},
                    StoredMap{"NoPortsAssigned",
                              {{0x0100, 1}, {0x0400, 200}, {0xFFFF, 0}, {0x0200, 12}},
                              {0x0100, 0x0100, 0x0400, 0xFFFF, 0x0200, 0, 0},
                              {0, 1, 200, 0, 12, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The device sends 16 bytes but reports 24 moved, so the driver cannot tell that the page was cut
// and reads the tail from its cleared buffer.
TEST_F(MiniportTest, ShortPageClaimedWholeReadsTheMissingBytesAsZero) {
    const Bytes page = test::elementAddressPage({{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0100, 2}});
    device.expect(test::modeSenseElementAddressCdb()).replyData(Bytes(page.begin(), page.begin() + 16)).bytesMoved(24);
    scriptInquiry(device);

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_SUCCESS, changer->startStatus());
    // After the 4-byte header only 12 bytes of the page arrive, which end with the first port
    // address. The port count and both drive fields read as 0, and the drives' 0 then becomes the
    // lowest address in entry 0.
    EXPECT_EQ((Entries{0, 0x0010, 0x1000, 0x0020, 0, 0, 0}), firstElements(miniportData()));
    EXPECT_EQ((Entries{0, 1, 40, 0, 0, 0, 0}), elementCounts(miniportData()));
    EXPECT_EQ(TRUE, miniportData().AddressMap.Valid);
    // Drive 0 is refused although the map is valid and the drives' first address is 0, because
    // their count is 0.
    EXPECT_FALSE(IsElementAddressValid(&miniportData(), ChangerDrive, 0));
}

TEST_F(MiniportTest, ShortPageReportedShortLeavesEveryTypeRefused) {
    const Bytes page = test::elementAddressPage(test::defaultElementMap());
    // The class driver reports the short transfer as a data overrun: a failure.
    device.expect(test::modeSenseElementAddressCdb()).replyData(Bytes(page.begin(), page.begin() + 16));
    // A failed map read does not end the start, so the INQUIRY still has to be scripted.
    scriptInquiry(device);

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_SUCCESS, changer->startStatus());
    EXPECT_EQ(kUnassigned, firstElements(miniportData()));
    EXPECT_EQ(FALSE, miniportData().AddressMap.Valid);
}

TEST_F(MiniportTest, FailedReadAtFirstStartRefusesEveryElement) {
    // CHECK CONDITION with ILLEGAL REQUEST, invalid field in CDB: the answer of a device that does
    // not accept the request for this page.
    device.expect(test::modeSenseElementAddressCdb()).replySense(0x05, 0x24, 0x00);
    scriptInquiry(device);

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_SUCCESS, changer->startStatus());
    EXPECT_EQ(kUnassigned, firstElements(miniportData()));
    EXPECT_EQ(FALSE, miniportData().AddressMap.Valid);
    // Goes one past the last element type, so that a type outside the table is refused too.
    for (ULONG type = AllElements; type <= ChangerKeypad + 1; ++type) {
        EXPECT_FALSE(IsElementAddressValid(&miniportData(), type, 0)) << "type " << type;
    }
}

// Restarting a device whose map was read: what each failure of the second
// read leaves. The start goes on with the INQUIRY in every case.
struct FailedRead {
    const char* name;
    // Counted from the call of failNth: 1 is the request block of the map read, 2 its page buffer.
    std::uint64_t failAllocation;          // 0: the pool gives what is asked
    std::function<void(Step&)> answer;     // null: the MODE SENSE is never sent
    // False only where the request block is refused: the read then gives up before it marks the
    // first addresses as unassigned.
    bool firstElementsReset;
};
void PrintTo(const FailedRead& c, std::ostream* os) { *os << c.name; }

class FailedReadOnRestart : public MiniportTest, public testing::WithParamInterface<FailedRead> {};

TEST_P(FailedReadOnRestart, LeavesTheMapInvalidAndStillStarts) {
    startDevice();
    // A copy, since the restart works on the same record and would change what a reference shows.
    const CHANGER_MINIPORT_DATA earlier = miniportData();
    // Without a request block or a page buffer no MODE SENSE goes out, so none may be expected of
    // the device.
    if (GetParam().answer) {
        GetParam().answer(device.expect(test::modeSenseElementAddressCdb()));
    }
    test::InquiryFields known;
    // A product from the known table, whose class is checked below along with the state of the
    // map.
    known.product = "QEN R4 Family";
    scriptInquiry(device, known);
    pool().failNth(GetParam().failAllocation);

    EXPECT_EQ(STATUS_SUCCESS, changer->restart());

    EXPECT_EQ(GetParam().firstElementsReset ? kUnassigned : firstElements(earlier), firstElements(miniportData()));
    // The counts of the earlier map stay after each of these failures, so a count means nothing
    // until Valid has been checked.
    EXPECT_EQ(elementCounts(earlier), elementCounts(miniportData()));
    EXPECT_EQ(FALSE, miniportData().AddressMap.Valid);
    EXPECT_EQ(CHANGER_CLASS_QEN, miniportData().LibraryClass);
    // Whatever the read had taken from the pool before it failed has been given back.
    EXPECT_EQ(0u, pool().outstanding());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedReadOnRestart,
    testing::Values(FailedRead{"NoRequestBlock", 1, nullptr, false},
                    FailedRead{"NoDataBuffer", 2, nullptr, true},
                    FailedRead{"IllegalRequest", 0, [](Step& s) { s.replySense(0x05, 0x24, 0x00); }, true},
                    FailedRead{"Unreachable", 0, [](Step& s) { s.replyUnreachable(); }, true},
                    FailedRead{"TimedOut", 0, [](Step& s) { s.replyTimedOut(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes a snapshot of the record from inside the send, to show the state between the marking and
// the storing of the new page.
TEST_F(MiniportTest, ReadMarksEveryTypeUnassignedBeforeItSends) {
    startDevice();
    const CHANGER_MINIPORT_DATA earlier = miniportData();
    // Empty until the callback has run, so a command that was never sent is told apart from a
    // record with wrong contents.
    std::optional<CHANGER_MINIPORT_DATA> duringSend;
    device.expect(test::modeSenseElementAddressCdb())
        .onExecute([&](const base::ScsiCommand&) { duringSend = miniportData(); })
        .replyData(test::elementAddressPage({{0x0100, 1}, {0x0200, 10}, {0x0300, 2}, {0x0400, 1}}));
    scriptInquiry(device);

    EXPECT_EQ(STATUS_SUCCESS, changer->restart());

    ASSERT_TRUE(duringSend.has_value());
    EXPECT_EQ(kUnassigned, firstElements(*duringSend));
    // During the read the old counts stand beside first addresses of 0xFFFF.
    EXPECT_EQ(elementCounts(earlier), elementCounts(*duringSend));
    // Failed reads end with Valid FALSE, yet it is still TRUE here, so it is cleared only once the
    // failure is known.
    EXPECT_EQ(TRUE, duringSend->AddressMap.Valid) << "the read itself never clears Valid";
    // The new page replaces the marks, and entry 0 becomes 0x0100, the lowest of its four first
    // addresses.
    EXPECT_EQ((Entries{0x0100, 0x0100, 0x0200, 0x0300, 0x0400, 0, 0}), firstElements(miniportData()));
}

}  // namespace
