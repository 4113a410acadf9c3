// Labels and hex dumps as the status report and --json show them, byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "format.h"

namespace chgr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A label runs to the first byte outside 32..126, wherever it sits in the
// tag (the tag is read eight bytes at a time, then byte by byte) and
// whatever follows it.
TEST(VolumeLabel, EndsAtTheFirstByteOutsidePrintableAscii) {
    for (std::size_t size : {36u, 8u, 13u, 5u}) {
        Bytes plain(size, 'A');
        for (std::size_t i = 0; i < size; ++i) plain[i] = i % 2 ? 0x20 : 0x7E;  // the edges that stay in
        EXPECT_EQ(volumeLabelView(plain).size(), size) << size;
        for (std::uint8_t stop : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) {
            for (std::size_t at = 0; at < size; ++at) {
                for (std::uint8_t after : {0x00, 0x41, 0xFF}) {
                    Bytes tag = plain;
                    tag[at] = stop;
                    for (std::size_t j = at + 1; j < size; ++j) tag[j] = after;
                    EXPECT_EQ(volumeLabelView(tag).size(), at)
                        << "size " << size << ", byte " << int(stop) << " at " << at << ", then " << int(after);
                }
            }
        }
    }
    const Bytes cleaner = {'C', 'L', 'N', '0', '0', '1', 'L', '1', ' ', ' ', 0, 0};
    EXPECT_EQ(volumeLabelView(cleaner), "CLN001L1  ");
}

TEST(HexBytes, PairsInUpperCaseWithTheRestCut) {
    struct Case {
        Bytes bytes;
        std::size_t limit;
        const char* shown;
    };
    const Case cases[] = {
        {{}, SIZE_MAX, ""},
        {{0x00}, SIZE_MAX, "00"},
        {{0xAB, 0x01, 0xFF}, SIZE_MAX, "AB 01 FF"},
        {{0xAB, 0x01, 0xFF}, 3, "AB 01 FF"},
        {{0xAB, 0x01, 0xFF}, 2, "AB 01 ..."},
        {{0xAB}, 0, " ..."},
    };
    for (const Case& c : cases) EXPECT_EQ(hexBytes(c.bytes, c.limit), c.shown) << c.shown;
    std::string out = "tag ";
    appendHexBytes(out, Bytes{0x5A, 0xA5});
    EXPECT_EQ(out, "tag 5A A5");
}

}  // namespace
}  // namespace chgr
