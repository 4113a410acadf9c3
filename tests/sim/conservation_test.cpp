// Cartridges are never created or destroyed: after a long random sequence of
// moves and exchanges, good and refused, every label is there exactly once
// and every source is a storage element. Also a library at full scale.
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "initiator.h"

namespace simtest {
namespace {

// CHGR_SIM_SEED repeats an earlier run; without it the steady clock gives a new seed each time.
// strtoull returns 0 for text with no number in it, so even then the sequence is fixed, at seed 0.
std::uint64_t seed() {
    if (const char* fixed = std::getenv("CHGR_SIM_SEED")) return std::strtoull(fixed, nullptr, 10);
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Walks the library once, counts the full elements and gathers their labels, then compares both
// with what the caller expects. An ASSERT returns from this function only, so the calling test
// goes on after a failure.
void expectConserved(const sim::Library& lib, const std::multiset<std::string>& labels, std::size_t cartridges,
                     std::uint64_t seedValue, int step) {
    // A multiset keeps equal labels apart, so a label that turned up twice would differ from the
    // expected set instead of merging into it.
    std::multiset<std::string> now;
    std::size_t full = 0;
    for (const sim::ElementView& e : lib.elements()) {
        if (!e.full) continue;
        ++full;
        // A cartridge without a label shows only in the count, which is why the count is compared
        // as well as the labels.
        if (!e.label.empty()) now.insert(e.label);
        if (e.hasSource) {
            const sim::ElementView from = lib.element(e.source);
            // The address is compared too, so an answer about some other element cannot pass on
            // its kind alone.
            EXPECT_TRUE(from.address == e.source &&
                        (from.kind == sim::ElementKind::Slot || from.kind == sim::ElementKind::IePort))
                << "seed " << seedValue << " step " << step;
        }
    }
    ASSERT_EQ(full, cartridges) << "seed " << seedValue << " step " << step;
    ASSERT_EQ(now, labels) << "seed " << seedValue << " step " << step;
}

TEST(Conservation, RandomMovesAndExchangesKeepEveryCartridge) {
    const std::uint64_t seedValue = seed();
    std::cout << "[ seed ] CHGR_SIM_SEED=" << seedValue << "\n";
    RecordProperty("seed", std::to_string(seedValue));
    std::mt19937_64 random(seedValue);

    sim::Shape shape;
    // Each range is first address and count: transport 0, ports 0x10 to 0x12, drives 0x100 to
    // 0x102 and slots 0x1000 to 0x1017, 31 elements in all. Filling 20 of the 24 slots leaves
    // empty ones to move into.
    shape.layout = {.transport = {0, 1}, .slot = {0x1000, 24}, .iePort = {0x10, 3}, .drive = {0x100, 3}};
    shape.fill = 20;
    shape.labelPattern = "C%02d";
    auto lib = memoryLibrary(shape);
    ASSERT_TRUE(lib->importCartridge(0, "").ok());  // one without a label
    ASSERT_TRUE(lib->importCartridge(1, "PORT1").ok());
    send(*lib, testUnitReady());  // take the operator's attention

    // Taken from the library after both imports, so the cartridges in the ports belong to the
    // baseline. The one without a label adds to the count but not to the set.
    std::multiset<std::string> labels;
    std::size_t cartridges = 0;
    for (const sim::ElementView& e : lib->elements()) {
        if (!e.full) continue;
        ++cartridges;
        if (!e.label.empty()) labels.insert(e.label);
    }
    std::vector<std::uint16_t> addresses;
    for (const sim::ElementView& e : lib->elements()) addresses.push_back(e.address);
    addresses.push_back(0x2000);  // no element
    // With the bad address the list has 32 entries, so about 1 draw in 32 names no element. The
    // transport is in the list like the rest.
    auto pick = [&] { return addresses[random() % addresses.size()]; };

    std::map<std::string, int> outcomes;
    for (int step = 0; step < 20000; ++step) {
        Answer a;
        if (random() % 3 == 0) {
            const std::uint16_t src = pick();
            const std::uint16_t first = pick();
            // Half of the exchanges send the displaced cartridge back to the source, a plain swap.
            // In the others the second destination is drawn on its own.
            const std::uint16_t second = random() % 2 == 0 ? src : pick();
            a = send(*lib, exchangeCdb(0, src, first, second));
        } else {
            a = send(*lib, moveCdb(0, pick(), pick()));
        }
        ++outcomes[senseOf(a)];
        // Checks at step 0 and then every 500 steps, 40 times in the loop. The call after the loop
        // covers the 499 steps that follow the last of these.
        if (step % 500 == 0) expectConserved(*lib, labels, cartridges, seedValue, step);
    }
    expectConserved(*lib, labels, cartridges, seedValue, 20000);
    // The sequence reached both the good path and the refusals.
    EXPECT_GT(outcomes["good"], 1000) << "seed " << seedValue;
    // Source element empty; the next two are destination element full and invalid element address.
    // The map gives 0 for a sense that never came up, so a refusal the sequence missed fails its
    // line.
    EXPECT_GT(outcomes["5/3B/0E"], 100) << "seed " << seedValue;
    EXPECT_GT(outcomes["5/3B/0D"], 100) << "seed " << seedValue;
    EXPECT_GT(outcomes["5/21/01"], 100) << "seed " << seedValue;
}

TEST(Conservation, MovesThroughTheStateFileKeepEveryCartridge) {
    const std::uint64_t seedValue = seed();
    std::cout << "[ seed ] CHGR_SIM_SEED=" << seedValue << "\n";
    std::mt19937_64 random(seedValue);
    TempDir dir;
    const auto path = dir / "lib.json";
    std::multiset<std::string> labels;
    // The prefix changes at 10 to keep three digits: 9 gives TAPE009 and 10 gives TAPE010. A
    // library opened on a path with no file yet starts with these labels.
    for (int i = 1; i <= 30; ++i) labels.insert(std::string(i < 10 ? "TAPE00" : "TAPE0") + std::to_string(i));
    for (int run = 0; run < 10; ++run) {
        // The library lives for one run, so the next run starts from what this one left in the
        // file. The random generator lives outside the loop and goes on, so the runs make
        // different moves.
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        for (int step = 0; step < 30; ++step) {
            const std::uint16_t src = static_cast<std::uint16_t>(0x1000 + random() % 40);
            // About a quarter of the moves aim at one of the two drives. Sources are slots only,
            // so a cartridge that reaches a drive stays there and at most two leave the slots.
            const std::uint16_t dst = random() % 4 == 0 ? static_cast<std::uint16_t>(0x100 + random() % 2)
                                                        : static_cast<std::uint16_t>(0x1000 + random() % 40);
            // The answer is not looked at: an empty source or a full destination is expected here,
            // and only the cartridges count.
            send(**lib, moveCdb(0, src, dst));
        }
        expectConserved(**lib, labels, 30, seedValue, run);
    }
}

TEST(Scale, AFullSizeLibraryReportsEveryElement) {
    sim::Shape shape;
    // The ranges lie end to end: transports 0 to 3, ports 4 to 203, slots 204 to 50203, drives
    // 50204 to 65534. That makes 65535 elements, the most a 16-bit count can report.
    shape.layout = {.transport = {0, 4}, .slot = {204, 50000}, .iePort = {4, 200}, .drive = {50204, 15331}};
    shape.fill = 50000;
    shape.labelPattern = "L%06d";
    auto lib = memoryLibrary(shape);
    const std::uint32_t room = 0xFFFFFF;  // the largest 24-bit allocation length
    Answer slots = send(*lib, readElementStatusCdb(2, 204, 0xFFFF, room, true), room);
    ASSERT_TRUE(slots.good());
    EXPECT_EQ(slots.u16(2), 50000);
    // Report header, page header, then 48 bytes a slot (12 fixed and a 36-byte tag): 2,400,016
    // bytes, well within the 24-bit allocation.
    EXPECT_EQ(slots.data.size(), 8 + 8 + 50000 * 48u);
    auto d = parseReport(slots);
    ASSERT_EQ(d.size(), 50000u);
    EXPECT_EQ(d.back().address, 204 + 49999);
    EXPECT_EQ(d.back().tag, "L050000");

    Answer all = send(*lib, readElementStatusCdb(0, 0, 0xFFFF, room, true, true), room);
    ASSERT_TRUE(all.good());
    EXPECT_EQ(all.u16(2), 65535);
    // Four page headers, 48 bytes for each element that is not a drive and 88 for each drive,
    // 3,758,952 in all. The 8-byte report header is not part of this count.
    EXPECT_EQ(all.u24(5), 4 * 8 + (4 + 50000 + 200) * 48u + 15331 * 88u);
    EXPECT_EQ(all.data.size(), 8 + all.u24(5));
}

}  // namespace
}  // namespace simtest
