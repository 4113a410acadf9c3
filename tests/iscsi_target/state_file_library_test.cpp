// The state file's library behind the target's sessions: the file is let go
// between commands and the library kept in memory, so what another run
// changes in between must reach the sessions, and theirs the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "pdu_initiator.h"
#include "iscsi_target/server.h"

namespace target_test {
namespace {

using namespace target;
namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "chgr-target-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// READ ELEMENT STATUS of one element with its volume tag.
ScsiResult readElement(Initiator& i, std::uint16_t address) {
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address);
    return i.command({0xB8, 0x10, high, low, 0x00, 0x01, 0, 0x00, 0x01, 0x00, 0, 0}, 256);
}

bool holds(const ScsiResult& result, std::string_view label) {
    return std::search(result.data.begin(), result.data.end(), label.begin(), label.end()) != result.data.end();
}

std::uint8_t move(Initiator& i, std::uint16_t from, std::uint16_t to) {
    return i.command({0xA5, 0, 0, 0, static_cast<std::uint8_t>(from >> 8), static_cast<std::uint8_t>(from),
                      static_cast<std::uint8_t>(to >> 8), static_cast<std::uint8_t>(to), 0, 0, 0, 0},
                     0, false)
        .status;
}

// Another chgr run on the same file: it must get the lock at once.
void moveDirectly(const fs::path& file, std::uint16_t from, std::uint16_t to) {
    auto other = sim::Library::open(file, {.lockWaitMilliseconds = 0});
    ASSERT_TRUE(other.ok()) << other.error().message;
    std::vector<std::uint8_t> cdb{0xA5, 0, 0, 0, static_cast<std::uint8_t>(from >> 8), static_cast<std::uint8_t>(from),
                                  static_cast<std::uint8_t>(to >> 8), static_cast<std::uint8_t>(to), 0, 0, 0, 0};
    const auto reply = (*other)->execute(base::ScsiCommand{.cdb = cdb, .data = {}, .direction = base::DataDirection::None});
    ASSERT_EQ(reply.status, base::kScsiGood);
}

bool heldByTheTarget(const fs::path& file) {
    auto other = sim::Library::open(file, {.lockWaitMilliseconds = 0});
    return !other.ok() && other.error().message.find("in use by another run") != std::string::npos;
}

TEST(StateFileLibraryTest, ChangesOfAnotherRunReachAnOpenSessionAndTheNextOne) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path file = dir.path / "lib.json";
    ASSERT_TRUE(sim::Library::create(file, sim::defaultShape()).ok());
    std::string log;
    StateFileLibrary library(file, [&](const std::string& line) { log += line + "\n"; });
    ASSERT_TRUE(library.check().ok());
    Portal portal(Settings{}, library, [&](const std::string& line) { log += line + "\n"; }, countingRandom);

    auto first = std::make_unique<Connection>(portal, "127.0.0.1:50000", "127.0.0.1:3260");
    Initiator one(*first);
    ASSERT_EQ(loginStatus(one.logIn().header), 0);
    ASSERT_EQ(one.command({0x00}, 0, false).status, 0x02);  // the power on
    EXPECT_TRUE(holds(readElement(one, 0x1000), "TAPE001"));
    EXPECT_TRUE(heldByTheTarget(file));

    // The server's turn ends: the file is let go, another run moves a
    // cartridge, and the same session sees it in the library it kept.
    library.release();
    moveDirectly(file, 0x1000, 0x0100);
    EXPECT_TRUE(holds(readElement(one, 0x0100), "TAPE001")) << log;
    EXPECT_FALSE(holds(readElement(one, 0x1000), "TAPE001"));

    // The session's own move, then the other run's view of the file.
    EXPECT_EQ(move(one, 0x0100, 0x1000), 0x00);
    EXPECT_TRUE(heldByTheTarget(file));
    library.release();
    moveDirectly(file, 0x1000, 0x0101);

    // The last session ends: the file is free at once, and the next
    // session reads what was changed after it.
    auto logout = one.send(one.header(op::kLogoutRequest, true));
    ASSERT_FALSE(logout.empty());
    EXPECT_TRUE(first->finished());
    EXPECT_FALSE(heldByTheTarget(file));
    moveDirectly(file, 0x0101, 0x1020);

    auto second = std::make_unique<Connection>(portal, "127.0.0.1:50001", "127.0.0.1:3260");
    Initiator two(*second);
    ASSERT_EQ(loginStatus(two.logIn().header), 0);
    ASSERT_EQ(two.command({0x00}, 0, false).status, 0x02);
    EXPECT_TRUE(holds(readElement(two, 0x1020), "TAPE001")) << log;
    EXPECT_FALSE(holds(readElement(two, 0x0101), "TAPE001"));
    EXPECT_EQ(log.find("cannot"), std::string::npos) << log;
}

// A file that another run holds past the wait is BUSY, which the initiator
// retries; any other failure to take it is a failure, whatever the file's
// name says.
TEST(StateFileLibraryTest, OnlyAFileHeldByAnotherRunIsBusy) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<std::uint8_t> testUnitReady(6, 0);
    const base::ScsiCommand ready{.cdb = testUnitReady, .data = {}, .direction = base::DataDirection::None};
    {
        const fs::path file = dir.path / "lib.json";
        ASSERT_TRUE(sim::Library::create(file, sim::defaultShape()).ok());
        StateFileLibrary creator(file, {});
        ASSERT_TRUE(creator.check().ok());
        creator.release();
        auto other = sim::Library::open(file, {.lockWaitMilliseconds = 0});
        ASSERT_TRUE(other.ok()) << other.error().message;
        StateFileLibrary library(file, {});
        EXPECT_EQ(library.execute(ready).status, base::kScsiBusy);
    }
    const fs::path misleading = dir.path / "is in use by another run";
    ASSERT_TRUE(fs::create_directory(misleading));
    {
        std::ofstream(misleading / "lib.json") << "{ not a library";
    }
    StateFileLibrary broken(misleading / "lib.json", {});
    EXPECT_EQ(broken.execute(ready).status, base::kScsiCheckCondition);
}

// The server never makes a library: while its state file is gone, every
// command is NOT READY (logical unit not ready) with one log line, and a
// state file put back is read again.
TEST(StateFileLibraryTest, ARemovedStateFileIsNotReadyUntilOneIsPutBack) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path file = dir.path / "lib.json";
    const fs::path kept = dir.path / "kept.json";
    ASSERT_TRUE(sim::Library::create(file, sim::defaultShape()).ok());
    std::string log;
    StateFileLibrary library(file, [&](const std::string& line) { log += line + "\n"; });
    ASSERT_TRUE(library.check().ok());
    const std::vector<std::uint8_t> testUnitReady(6, 0);
    const base::ScsiCommand ready{.cdb = testUnitReady, .data = {}, .direction = base::DataDirection::None};
    EXPECT_EQ(library.execute(ready).status, base::kScsiGood);
    library.release();

    fs::copy_file(file, kept);
    fs::remove(file);
    for (int n = 0; n < 3; ++n) {
        const base::ScsiReply reply = library.execute(ready);
        ASSERT_EQ(reply.status, base::kScsiCheckCondition) << n;
        EXPECT_EQ(reply.sense[2] & 0x0F, 0x02);
        EXPECT_EQ(reply.sense[12], 0x04);
        EXPECT_EQ(reply.sense[13], 0x00);
    }
    EXPECT_FALSE(fs::exists(file)) << "a library was made in its place";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("no state file"), std::string::npos) << log;

    fs::copy_file(kept, file);
    EXPECT_EQ(library.execute(ready).status, base::kScsiGood) << log;
    library.release();

    // And a server does not start on a missing file.
    StateFileLibrary missing(dir.path / "none.json", {});
    EXPECT_FALSE(missing.check().ok());
    EXPECT_FALSE(fs::exists(dir.path / "none.json"));
}

}  // namespace
}  // namespace target_test
