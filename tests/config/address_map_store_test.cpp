// The element address map's pure routines on a record of their own: how a
// page-1Dh answer is stored, and how relative addresses are tested and
// translated against the map.
#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "miniport.h"
#include "scsi_answers.h"

namespace {

using test::ElementMap;

// The answer as the miniport's buffer holds it after the command.
std::array<UCHAR, 24> ElementAddressPage(const ElementMap& map) {
    // The array starts as zeros, so bytes the page does not cover read as zero. The copy has no
    // bound of its own, so a page must fit in 24 bytes.
    std::array<UCHAR, 24> answer{};
    const test::Bytes page = test::elementAddressPage(map);
    std::copy(page.begin(), page.end(), answer.begin());
    return answer;
}

// Only the first addresses are set here; the counts and Valid stay zero. The store keeps the
// smaller of the old and new lowest address, so a map starting at zero would hide every address on
// the page.
ELEMENT_ADDRESS_MAP FreshMap() {
    ELEMENT_ADDRESS_MAP map{};
    for (auto& first : map.FirstElement) first = CHANGER_NO_ADDRESS;
    return map;
}

TEST(StoreElementAddressAssignment, StoresEveryEntryAndClearsDoorAndKeypad) {
    ELEMENT_ADDRESS_MAP map = FreshMap();
    map.NumberOfElements[AllElements] = 7;  // never written by the store
    // The door and keypad start with nonzero counts, so the zeros expected below can only come
    // from the store.
    map.NumberOfElements[ChangerDoor] = 3;
    map.NumberOfElements[ChangerKeypad] = 3;
    auto page = ElementAddressPage({{0x0000, 1}, {0x1000, 40}, {0x0010, 5}, {0x0100, 2}});

    StoreElementAddressAssignment(&map, page.data());

    // The entries run all elements, transport, slot, port, drive, door, keypad, while the page
    // lists transport, slot, port, drive. Entry 0 holds the lowest first address, here the
    // transport's 0x0000. The outer parentheses keep the preprocessor from splitting the braces at
    // their commas.
    EXPECT_EQ((std::array<USHORT, 7>{0x0000, 0x0000, 0x1000, 0x0010, 0x0100, 0, 0}), std::to_array(map.FirstElement));
    EXPECT_EQ((std::array<USHORT, 7>{7, 1, 40, 5, 2, 0, 0}), std::to_array(map.NumberOfElements));
    EXPECT_EQ(TRUE, map.Valid);
}

// What a device that sent only 16 bytes leaves in the cleared buffer.
TEST(StoreElementAddressAssignment, BytesNotSentReadAsZero) {
    ELEMENT_ADDRESS_MAP map = FreshMap();
    auto page = ElementAddressPage({{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0100, 2}});
    // After a 4-byte mode header and a 2-byte page header, each type takes a 2-byte address and a
    // 2-byte count. The port's address ends at byte 15 and its count starts at byte 16, so this
    // cut keeps 0x0020 but loses the count of 5 and both drive fields.
    std::fill(page.begin() + 16, page.end(), 0);

    StoreElementAddressAssignment(&map, page.data());

    EXPECT_EQ(0x0020, map.FirstElement[ChangerIEPort]);
    EXPECT_EQ(0, map.NumberOfElements[ChangerIEPort]);
    EXPECT_EQ(0, map.FirstElement[ChangerDrive]);
    EXPECT_EQ(0, map.NumberOfElements[ChangerDrive]);
    // The drives' zero first address takes part in the lowest address.
    EXPECT_EQ(0, map.FirstElement[AllElements]);
}

struct LowestCase {
    const char* name;
    std::uint16_t startingValue;  // FirstElement[AllElements] before the store
    ElementMap layout;
    std::uint16_t lowest;
};
// GoogleTest finds this overload by argument type and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const LowestCase& c, std::ostream* os) { *os << c.name; }

class LowestAddress : public testing::TestWithParam<LowestCase> {};

TEST_P(LowestAddress, IsTheSmallestFirstAddressAndTheStartingValue) {
    ELEMENT_ADDRESS_MAP map = FreshMap();
    // This replaces FreshMap's marker with what an earlier read could have left, because the store
    // compares against this entry before it writes it.
    map.FirstElement[AllElements] = GetParam().startingValue;
    auto page = ElementAddressPage(GetParam().layout);

    StoreElementAddressAssignment(&map, page.data());

    EXPECT_EQ(GetParam().lowest, map.FirstElement[AllElements]);
}

// The expected value is the minimum of the starting value and the four first addresses.
// RefreshLowersIt takes the smallest of 0x0100, 0x0010, 0x1000, 0x0020 and 0x0030, which is
// 0x0010. Case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LowestAddress,
    testing::Values(
        LowestCase{"TransportLowest", 0xFFFF, {{0x0000, 1}, {0x1000, 40}, {0x0010, 5}, {0x0100, 2}}, 0x0000},
        LowestCase{"IEPortLowest", 0xFFFF, {{0x0100, 1}, {0x1000, 40}, {0x0020, 5}, {0x0200, 2}}, 0x0020},
        LowestCase{"SlotLowest", 0xFFFF, {{0x0100, 1}, {0x0002, 40}, {0x0020, 5}, {0x0200, 2}}, 0x0002},
        // Drives addressed below every other type still start the inventory.
        LowestCase{"DrivesLowest", 0xFFFF, {{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0001, 2}}, 0x0001},
        // A refresh only ever lowers what an earlier read found.
        LowestCase{"EarlierReadLower", 0x0005, {{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0030, 2}}, 0x0005},
        LowestCase{"RefreshLowersIt", 0x0100, {{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0030, 2}}, 0x0010},
        LowestCase{"RefreshDrivesLowerIt", 0x0100, {{0x0010, 1}, {0x1000, 40}, {0x0020, 5}, {0x0002, 2}}, 0x0002},
        LowestCase{"AllUnassigned", 0xFFFF, {{0xFFFF, 0}, {0xFFFF, 0}, {0xFFFF, 0}, {0xFFFF, 0}}, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// A map with a few shapes worth testing side by side.
CHANGER_MINIPORT_DATA RecordWithMap() {
    // The address functions take the whole record, not just its map. Entries not set below, such
    // as the keypad's, keep a count of zero.
    CHANGER_MINIPORT_DATA data{};
    auto& map = data.AddressMap;
    map.FirstElement[AllElements] = 0x0000;
    map.FirstElement[ChangerTransport] = 0x0000;
    map.NumberOfElements[ChangerTransport] = 1;
    map.FirstElement[ChangerSlot] = 0x1000;
    map.NumberOfElements[ChangerSlot] = 40;
    map.FirstElement[ChangerIEPort] = CHANGER_NO_ADDRESS;  // the device assigns none
    // With a count of 5, the marker address is the only ground left for refusing this type.
    map.NumberOfElements[ChangerIEPort] = 5;
    map.FirstElement[ChangerDrive] = 0xFFF0;  // translations wrap past 0xFFFF
    map.NumberOfElements[ChangerDrive] = 32;
    map.FirstElement[ChangerDoor] = 0x0200;  // a first address, but no elements
    map.NumberOfElements[ChangerDoor] = 0;
    map.Valid = TRUE;
    return data;
}

struct AddressCase {
    const char* name;
    ULONG type;
    ULONG relative;
    bool valid;
    std::uint16_t device;  // checked only when valid
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ElementAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ElementAddress, IsTestedAndTranslatedAgainstTheMap) {
    const CHANGER_MINIPORT_DATA data = RecordWithMap();
    const auto& c = GetParam();

    // The result is compared with the exact TRUE or FALSE, so some other nonzero value would fail.
    EXPECT_EQ(c.valid ? TRUE : FALSE, IsElementAddressValid(&data, c.type, c.relative));
    if (c.valid) {
        EXPECT_EQ(c.device, DeviceElementAddress(&data, c.type, c.relative));
    }
}

// A relative address is cut to 16 bits, then compared with the count: 0x00010028 becomes 0x28,
// which is 40 and so one past the last slot. Read as signed, 0xFFFF would be -1 and pass. The sum
// is cut to 16 bits too: 0xFFF0 + 0x1F is 0x1000F, which gives 0x000F.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementAddress,
    testing::Values(AddressCase{"FirstSlot", ChangerSlot, 0, true, 0x1000},
                    AddressCase{"LastSlot", ChangerSlot, 39, true, 0x1027},
                    AddressCase{"OnePastTheLastSlot", ChangerSlot, 40, false, 0},
                    AddressCase{"OnlyTransport", ChangerTransport, 0, true, 0x0000},
                    AddressCase{"SecondTransport", ChangerTransport, 1, false, 0},
                    // Only the low 16 bits name the element.
                    AddressCase{"HighBitsIgnored", ChangerSlot, 0x00010002, true, 0x1002},
                    AddressCase{"HighBitsDoNotRescue", ChangerSlot, 0x00010028, false, 0},
                    AddressCase{"LowBitsCompareUnsigned", ChangerSlot, 0x0000FFFF, false, 0},
                    AddressCase{"Wraps", ChangerDrive, 0x001F, true, 0x000F},
                    AddressCase{"WrapsAtTheTop", ChangerDrive, 0x000F, true, 0xFFFF},
                    AddressCase{"SentinelRefusesACountedType", ChangerIEPort, 0, false, 0},
                    AddressCase{"CountZeroRefusesWhateverTheFirstAddress", ChangerDoor, 0, false, 0},
                    AddressCase{"KeypadHasNoElements", ChangerKeypad, 0, false, 0},
                    AddressCase{"AllElementsHasNoCount", AllElements, 0, false, 0},
                    AddressCase{"TypeJustPastTheMap", 7, 0, false, 0},
                    AddressCase{"TypeFarPastTheMap", 0xFFFFFFFF, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceElementAddress, NeverIndexesWithATypeOutsideTheMap) {
    const CHANGER_MINIPORT_DATA data = RecordWithMap();
    EXPECT_EQ(CHANGER_NO_ADDRESS, DeviceElementAddress(&data, 7, 0));
    // As a signed number this type would be negative and slip under an upper bound. The marker
    // comes back whatever the relative address is.
    EXPECT_EQ(CHANGER_NO_ADDRESS, DeviceElementAddress(&data, 0x80000000, 3));
}

TEST(DeviceElementAddress, AllElementsStartsAtTheLowestAddress) {
    CHANGER_MINIPORT_DATA data = RecordWithMap();
    data.AddressMap.FirstElement[AllElements] = 0x0010;
    // 0x0010 + 5 is 0x0015. All elements can be translated although the validity test refuses it
    // for its zero count, so a translated address does not show that the validity test would pass.
    EXPECT_EQ(0x0015, DeviceElementAddress(&data, AllElements, 5));
}

}  // namespace
