// The fuzzer's seeds are faithful: each recorded session, played back from
// its input bytes alone, gives the statuses the live session gave, with every
// invariant of the fuzzer checked on the way. The committed corpus is
// checked the same way, so a change of format shows here first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/class_driver.h"
#include "miniport_input.h"
#include "seed_sessions.h"

namespace hardening {
namespace {

std::vector<std::string> formatted(const std::vector<NTSTATUS>& statuses) {
    std::vector<std::string> out;
    for (NTSTATUS s : statuses) out.push_back(host::formatStatus(s));
    return out;
}

TEST(MiniportSeeds, ReplayGivesTheRecordedStatuses) {
    const std::vector<RecordedSeed> seeds = recordSeeds();
    ASSERT_FALSE(seeds.empty());
    for (const RecordedSeed& seed : seeds) {
        SCOPED_TRACE(seed.name);
        EXPECT_EQ(formatted(fuzzinput::play(seed.input)), formatted(seed.statuses));
    }
}

TEST(MiniportSeeds, CommittedCorpusPlaysThrough) {
    const std::filesystem::path folder = CHGR_MINIPORT_CORPUS;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(fuzzinput::play(input).empty());
    }
}

}  // namespace
}  // namespace hardening
