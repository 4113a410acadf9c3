// The labels' bytes of a library's state: a label set again takes its old
// place or new bytes at the end, and the bytes of replaced labels are
// dropped once the bytes reach their bound, every label staying its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model.h"

namespace simtest {
namespace {

constexpr std::size_t kMostLabelBytes = sim::LibraryState::kMostLabelBytes;

// Of 1 to 32 bytes, growing by one a round: mostly new bytes at the end, an
// old place every 32nd round.
std::string labelFor(std::size_t cell, std::size_t round) {
    std::string label = std::to_string(cell) + "-" + std::to_string(round) + "-";
    label.resize(1 + (cell + round) % sim::kMaxLabelLength, 'L');
    return label;
}

TEST(LabelBytes, EveryLabelStaysItsOwnThroughReplacementsAndTheirDropping) {
    sim::LibraryState s;
    auto& slots = s.cells[sim::kindIndex(sim::ElementKind::Slot)];
    slots.resize(1000);
    std::vector<std::string> expected(slots.size());
    // About 4.6 MB of labels set in turn: past the bound at least once.
    for (std::size_t round = 0; round < 300; ++round) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            expected[i] = labelFor(i, round);
            s.setLabel(slots[i], expected[i]);
        }
        ASSERT_LE(s.labelBytes.size(), kMostLabelBytes) << "round " << round;
    }
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(s.labelOf(slots[i]), expected[i]) << "cell " << i;

    // A label set from another cell's own bytes just as the bound is reached.
    s.setLabel(slots[0], "A");
    s.setLabel(slots[1], std::string(sim::kMaxLabelLength, 'B'));
    s.labelBytes.resize(kMostLabelBytes - 1, '\0');
    s.setLabel(slots[0], s.labelOf(slots[1]));
    EXPECT_EQ(s.labelOf(slots[0]), std::string(sim::kMaxLabelLength, 'B'));
    EXPECT_EQ(s.labelOf(slots[1]), std::string(sim::kMaxLabelLength, 'B'));
    for (std::size_t i = 2; i < slots.size(); ++i) ASSERT_EQ(s.labelOf(slots[i]), expected[i]) << "cell " << i;
    EXPECT_LT(s.labelBytes.size(), kMostLabelBytes / 2);
}

}  // namespace
}  // namespace simtest
