// The state file: the default library on first use, persistence across
// reopen, the lock, atomic saves, and the refusal of bad files.
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "initiator.h"
#include "model.h"

namespace simtest {
namespace {

using nlohmann::json;

// Opening a path that has no file yet writes the default library there, so the test reads the JSON
// back from disk instead of asking the object. The keys and numbers below are therefore part of
// the file format: changing a default means changing them here too.
TEST(StateFile, FirstUseCreatesTheDefaultLibrary) {
    TempDir dir;
    auto lib = sim::Library::open(dir / "library.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    EXPECT_EQ((*lib)->describe(), "sim:" + (dir / "library.json").string());
    const json doc = json::parse(readFile(dir / "library.json"));
    EXPECT_EQ(doc["layout"]["transport"], json({{"first", 0}, {"count", 1}}));
    EXPECT_EQ(doc["layout"]["ieport"], json({{"first", 0x10}, {"count", 4}}));
    EXPECT_EQ(doc["layout"]["drive"], json({{"first", 0x100}, {"count", 2}}));
    EXPECT_EQ(doc["layout"]["slot"], json({{"first", 0x1000}, {"count", 40}}));
    // Thirty cartridges in forty slots leave the last ten slots empty, and other tests count on
    // that when they move a cartridge to 0x1026 or 0x1027.
    ASSERT_EQ(doc["cartridges"].size(), 30u);
    EXPECT_EQ(doc["cartridges"][0], json({{"at", 0x1000}, {"label", "TAPE001"}}));
    EXPECT_EQ(doc["identity"]["product"], "QEN R4 Family");
    EXPECT_EQ(doc["identity"]["barcodeReader"], true);
    EXPECT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["dvcid"], true);
    EXPECT_FALSE(std::filesystem::exists(dir / "library.json.tmp"));
}

TEST(StateFile, ChangesSurviveReopening) {
    TempDir dir;
    const auto path = dir / "lib.json";
    {
        // The block ends this library before the file is opened again below, because a library
        // holds the lock on its file for as long as it lives.
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        // TAPE001 goes from the first slot into the first drive, and the drive's element must
        // remember 0x1000 as its source after the reopen.
        ASSERT_TRUE(send(**lib, moveCdb(0, 0x1000, 0x0100)).good());
        // The cartridge at 0x1001 goes to 0x1002 and the one it displaces goes back to 0x1001, so
        // TAPE002 and TAPE003 change places.
        ASSERT_TRUE(send(**lib, exchangeCdb(0, 0x1001, 0x1002, 0x1001)).good());
        ASSERT_TRUE(send(**lib, {0x1B, 0, 0x00, 0x11, 0, 0}).good());  // open port 0011h
        ASSERT_TRUE(send(**lib, {0x1E, 0, 0, 0, 1, 0}).good());        // prevent removal
        // The first argument is an index among the ports, not an element address: port 3 of a
        // range that starts at 0x0010 is element 0x0013.
        ASSERT_TRUE((*lib)->importCartridge(3, "IMP001").ok());
        // Each change is on disk before the answer: a reader sees it at once.
        EXPECT_NE(readFile(path).find("IMP001"), std::string::npos);
    }
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    EXPECT_EQ((*lib)->element(0x0100).label, "TAPE001");
    EXPECT_EQ((*lib)->element(0x0100).source, 0x1000);
    EXPECT_EQ((*lib)->element(0x1001).label, "TAPE003");
    EXPECT_EQ((*lib)->element(0x1002).label, "TAPE002");
    EXPECT_TRUE((*lib)->element(0x0011).open);
    EXPECT_TRUE((*lib)->removalPrevented());
    EXPECT_EQ((*lib)->element(0x0013).label, "IMP001");
    // The queue of unit attentions is part of the saved state, so the one waiting when the first
    // library ended is still waiting here.
    EXPECT_EQ((*lib)->pendingAttentions(), 1u);
    // This command only draws the waiting attention, and its report is overwritten below. The
    // command is sent again once TEST UNIT READY has shown that nothing else is pending.
    auto report = parseReport(send(**lib, readElementStatusCdb(3, 0x13, 1, 512, true), 512));
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "good");  // the earlier command took the attention
    report = parseReport(send(**lib, readElementStatusCdb(3, 0x13, 1, 512, true), 512));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].flags & 0x02, 0x02);  // IMPEXP: put there by the operator
}

TEST(StateFile, LabelsWithQuotesAndBackslashesReadBack) {
    TempDir dir;
    // The quote and the backslash must be escaped in JSON, while the braces and the space stand as
    // they are. A writer that missed an escape would produce a file that does not parse, or a
    // different label.
    const std::string label = R"(A"B\C {x})";
    {
        auto lib = sim::Library::open(dir / "lib.json");
        ASSERT_TRUE(lib.ok());
        ASSERT_TRUE((*lib)->importCartridge(0, label).ok());
    }
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    EXPECT_EQ((*lib)->element(0x0010).label, label);
}

TEST(StateFile, ReadOnlyCommandsDoNotRewriteTheFile) {
    TempDir dir;
    const auto path = dir / "lib.json";
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok());
    // The time and the text are both compared: a rewrite with the same text would show only in the
    // time, and a rewrite within one tick of the file clock only in the text.
    const auto before = std::filesystem::last_write_time(path);
    const std::string text = readFile(path);
    send(**lib, readElementStatusCdb(0, 0, 100, 8192, true, true), 8192);
    send(**lib, inquiryCdb(0, 0, 96), 96);
    send(**lib, {0x1A, 0x08, 0x3F, 0, 255, 0}, 255);
    // Byte 4 is 0, which allows removal. A new library allows it already, so the command succeeds
    // without changing any state and must not cause a save.
    send(**lib, {0x1E, 0, 0, 0, 0, 0});  // already allowed
    // Slot 0x1001 holds TAPE002, so the move has no free destination. A refused move must leave
    // the file alone just as a query does.
    send(**lib, moveCdb(0, 0x1000, 0x1001));  // refused
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(readFile(path), text);
}

TEST(StateFile, OneRunAtATime) {
    TempDir dir;
    auto first = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(first.ok());
    // With a wait of zero the second open gives up at once instead of waiting for a lock that this
    // same thread would have to release.
    auto second = sim::Library::open(dir / "lib.json", {.lockWaitMilliseconds = 0});
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("in use by another run"), std::string::npos);
    // Resetting the pointer ends the library and with it the lock, although the result object that
    // held it is still in scope.
    first.value().reset();
    EXPECT_TRUE(sim::Library::open(dir / "lib.json", {.lockWaitMilliseconds = 0}).ok());
}

TEST(StateFile, ASecondRunWaitsForTheFirstAndSeesItsMove) {
    TempDir dir;
    const auto path = dir / "lib.json";
    // The first library has the lock before the thread starts, so the second cannot get in early,
    // whichever way the two threads are scheduled.
    auto first = sim::Library::open(path);
    ASSERT_TRUE(first.ok());
    std::thread second([&] {
        // The long wait only sets how long a stuck lock may hold up the test. Normally the open
        // returns soon after the first library is reset.
        auto lib = sim::Library::open(path, {.lockWaitMilliseconds = 60000});
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        // The move made by the first run shows here only if the second reads the file after it
        // gets the lock. A state read before waiting would still have TAPE001 in its slot.
        EXPECT_EQ((*lib)->element(0x0100).label, "TAPE001");
        EXPECT_TRUE(send(**lib, moveCdb(0, 0x0100, 0x1000)).good());
    });
    ASSERT_TRUE(send(**first, moveCdb(0, 0x1000, 0x0100)).good());
    // The reset must come before the join: the thread is waiting for this lock, so joining first
    // would block until its wait ran out.
    first.value().reset();
    second.join();
    // The thread's library ended with its lambda, so after the join the lock is free and both
    // moves are on disk: TAPE001 went to the drive and came back.
    auto last = sim::Library::open(path);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ((*last)->element(0x1000).label, "TAPE001");
    EXPECT_FALSE((*last)->element(0x0100).full);
}

// What a library let go by unlock() finds when it takes the lock again:
// its own state while the file is the one it saved, else the file.
TEST(StateFile, RelockReadsTheFileAgainUnlessItIsTheOneSaved) {
    // Each case changes the file while the library is unlocked, then states what the relocked
    // library must hold. The two expectations tell apart a state kept in memory, a file read again
    // and a fresh default library.
    struct Case {
        const char* change;
        std::function<void(const std::filesystem::path&)> make;
        std::string at1000;  // the label in the first slot after relock ("" empty)
        bool ownMoveKept;    // the slot this library filled before unlock is full
    };
    // This returns the changed text and writes nothing, so that each case can choose how the text
    // reaches the file: by a rename, which brings a new inode, or in place.
    auto relabelled = [](const std::filesystem::path& path) {
        std::string text = readFile(path);
        const auto at = text.find("TAPE001");
        text.replace(at, 7, "TAPE0X1");  // the same length: only the contents tell
        return text;
    };
    auto sameModificationTime = [](const std::filesystem::path& path, timespec when) {
        // The first entry is the access time, which UTIME_OMIT leaves alone. Only the modification
        // time is set.
        const timespec times[2] = {{0, UTIME_OMIT}, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The time is taken as a timespec, with its nanoseconds, since a value rounded to seconds and
    // put back would no longer match the one the library noted.
    auto modifiedAt = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mtim;
    };
    // The label expected at 0x1000 shows whose state won. TAPE0X1 means the changed file was read,
    // while TAPE001 means either that the library kept its memory or, where the file was removed,
    // that a default library took its place. In that case the slot filled before unlock is empty
    // again.
    const std::vector<Case> cases{
        {"another run's move",
         [](const std::filesystem::path& path) {
             auto other = sim::Library::open(path, {.lockWaitMilliseconds = 0});  // the lock is free
             ASSERT_TRUE(other.ok()) << other.error().message;
             // This run starts from the saved file, which already has the first library's move, so
             // both moves are in what it writes. Its lock goes when the lambda returns, before
             // relock is called.
             ASSERT_TRUE(send(**other, moveCdb(0, 0x1000, 0x0100)).good());
         },
         "", true},
        {"a new file of the same size renamed over it",
         [&](const std::filesystem::path& path) {
             writeFile(path.string() + ".new", relabelled(path));
             // The rename puts another inode under the same name. Size alone would not give the
             // change away, because the new label is as long as the old one.
             std::filesystem::rename(path.string() + ".new", path);
         },
         "TAPE0X1", true},
        {"the same file rewritten with the same size, at another time",
         [&](const std::filesystem::path& path) {
             const std::string text = relabelled(path);
             writeFile(path, text);
             // A fixed time far in the past is certain to differ from the time of the library's
             // own save, even if the save and this rewrite fall within one tick of the file clock.
             sameModificationTime(path, {1'000'000'000, 1});
         },
         "TAPE0X1", true},
        {"the file removed", [](const std::filesystem::path& path) { std::filesystem::remove(path); }, "TAPE001",
         false},
        // Device, inode, size and modification time are what tell a file;
        // chgr never writes a state file in place.
        {"the same file, device, inode, size and time",
         [&](const std::filesystem::path& path) {
             // The time is read before the rewrite and put back after it, so nothing the library
             // compares has changed. It then keeps its own state, and TAPE001 is expected although
             // the file on disk says TAPE0X1.
             const timespec before = modifiedAt(path);
             writeFile(path, relabelled(path));
             sameModificationTime(path, before);
         },
         "TAPE001", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / "lib.json";
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        // This moves TAPE002 to the last slot, which is empty in a default library. A full 0x1027
        // after the relock therefore proves that this move survived.
        ASSERT_TRUE(send(**lib, moveCdb(0, 0x1001, 0x1027)).good()) << c.change;
        (*lib)->unlock();
        // The change must come between unlock and relock. The case of another run's move opens the
        // file with no wait, which succeeds only while the lock is free.
        c.make(path);
        auto relocked = (*lib)->relock();
        ASSERT_TRUE(relocked.ok()) << c.change << ": " << relocked.error().message;
        EXPECT_EQ((*lib)->element(0x1000).label, c.at1000) << c.change;
        EXPECT_EQ((*lib)->element(0x1027).full, c.ownMoveKept) << c.change;
        // Held again: the next run waits, and sees this library's changes.
        EXPECT_FALSE(sim::Library::open(path, {.lockWaitMilliseconds = 0}).ok()) << c.change;
        // A move after the relock must save on top of whatever state was chosen. TAPE003 goes to
        // 0x1026, which none of the cases touches.
        ASSERT_TRUE(send(**lib, moveCdb(0, 0x1002, 0x1026)).good()) << c.change;
        lib.value().reset();
        auto next = sim::Library::open(path);
        ASSERT_TRUE(next.ok()) << c.change;
        EXPECT_EQ((*next)->element(0x1026).label, "TAPE003") << c.change;
        // The file now agrees with the library's memory. In the last case that means the save has
        // put TAPE001 back over the TAPE0X1 written behind its back.
        EXPECT_EQ((*next)->element(0x1000).label, c.at1000) << c.change;
    }
}

TEST(StateFile, UnlockedLibraryAnswersBusyAndRelockStartsItsCountsAgain) {
    TempDir dir;
    const auto path = dir / "lib.json";
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok());
    // The rule fails the first command with operation code A5h, MOVE MEDIUM, with sense key 2 and
    // codes 04/12. The same move sent a second time goes through, which shows that the rule counts
    // commands.
    auto rule = sim::parseFaultRule("fail:A5@1:02/04/12");
    ASSERT_TRUE(rule.ok());
    ASSERT_TRUE((*lib)->addFault(rule.value()).ok());
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 0x1000, 0x0100))), "2/04/12");
    EXPECT_TRUE(send(**lib, moveCdb(0, 0x1000, 0x0100)).good());
    (*lib)->unlock();
    // While unlocked, the library answers busy instead of acting, because another run may own the
    // file by now and a save would overwrite that run's work.
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 0x0100, 0x1000))), "busy");
    EXPECT_FALSE((*lib)->importCartridge(0, "NEW001").ok());
    // No other run touched the file, yet relock still starts the fault counts again. The rule
    // itself is kept, so the next move fails as the first one did.
    ASSERT_TRUE((*lib)->relock().ok());
    // What was refused left nothing behind, in the file or in memory.
    EXPECT_FALSE((*lib)->element(0x0010).full);
    EXPECT_EQ((*lib)->pendingAttentions(), 0u);
    // As after a fresh open: the first move is the rule's first again.
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 0x0100, 0x1000))), "2/04/12");
    EXPECT_TRUE(send(**lib, moveCdb(0, 0x0100, 0x1000)).good());
}

TEST(StateFile, ABadFileAtRelockIsRefusedUntilAGoodOneReplacesIt) {
    TempDir dir;
    const auto path = dir / "lib.json";
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok());
    (*lib)->unlock();
    // The text stops in the middle of the layout, so it cannot be parsed and no part of a library
    // can be taken from it.
    writeFile(path, "{\"version\": 1, \"layout\": ");
    auto refused = (*lib)->relock();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("lib.json"), std::string::npos) << refused.error().message;
    // After a refused relock the library stays unlocked and goes on answering busy. It does not
    // fall back to the state it had before.
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "busy");
    // Refused, it holds nothing: another run can mend the file.
    sim::Shape shape = sim::defaultShape();
    // Five cartridges fill 0x1000 to 0x1004, where the default has thirty. A full 0x1004 beside an
    // empty 0x1005 can thus come only from the mended file.
    shape.fill = 5;
    // The wait of zero proves that the refused relock let go of the lock. The library returned
    // here is a temporary that ends with the statement, which frees the lock for the relock that
    // follows.
    ASSERT_TRUE(sim::Library::create(path, shape, sim::Overwrite::Replace, {.lockWaitMilliseconds = 0}).ok());
    ASSERT_TRUE((*lib)->relock().ok());
    EXPECT_TRUE((*lib)->element(0x1004).full);
    EXPECT_FALSE((*lib)->element(0x1005).full);
}

TEST(StateFile, CreateRefusesAnExistingFileUnlessAskedToReplaceIt) {
    TempDir dir;
    const auto path = dir / "lib.json";
    sim::Shape shape;
    // This shape differs from the default in its slot count, 500 against 40, so the final check
    // can tell which of the two the file holds.
    shape.layout = {.transport = {0, 1}, .slot = {100, 500}, .iePort = {10, 0}, .drive = {1, 4}};
    shape.fill = 450;
    shape.labelPattern = "A%05dL8";
    ASSERT_TRUE(sim::Library::create(path, shape).ok());
    const std::string text = readFile(path);
    // The refusal is about the file that exists, not about a lock: the library made by the first
    // create was a temporary and is gone already.
    auto again = sim::Library::create(path, sim::defaultShape());
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("exists already"), std::string::npos);
    EXPECT_EQ(readFile(path), text);

    auto replaced = sim::Library::create(path, sim::defaultShape(), sim::Overwrite::Replace);
    ASSERT_TRUE(replaced.ok());
    // A created library holds its lock like an opened one, so it must end before the same path is
    // opened again.
    replaced.value().reset();
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ((*lib)->layout().slot.count, 40);
}

TEST(StateFile, CreatedShapeHasItsLabelsAndCounts) {
    TempDir dir;
    sim::Shape shape;
    shape.layout = {.transport = {0, 2}, .slot = {100, 500}, .iePort = {10, 0}, .drive = {4, 4}};
    shape.fill = 450;
    shape.labelPattern = "A%05dL8";
    shape.identity.product = "QEN8120";
    auto lib = sim::Library::create(dir / "lib.json", shape);
    ASSERT_TRUE(lib.ok()) << lib.error().message;
    // Cartridges are numbered from 1 and placed from the first slot up. Slot 100 gets number 1,
    // and slot 549, which is 100 + 449, gets number 450, printed with five digits as A00450L8.
    // Slot 550 is the first one past the fill of 450.
    EXPECT_EQ((*lib)->element(100).label, "A00001L8");
    EXPECT_EQ((*lib)->element(549).label, "A00450L8");
    EXPECT_FALSE((*lib)->element(550).full);
    // Bytes 16 to 31 of the INQUIRY data are the product field, padded with spaces to its 16
    // bytes: seven letters and digits, then nine spaces.
    EXPECT_EQ(send(**lib, inquiryCdb(0, 0, 36), 36).text(16, 16), "QEN8120         ");
}

TEST(StateFile, BadShapesAreRefused) {
    struct Case {
        const char* what;
        sim::Shape shape;
        const char* message;
    };
    // Each case starts from a plain Shape and changes only what it is about, so the refusal can be
    // traced to that change.
    auto shapeWith = [](auto change) {
        sim::Shape s;
        change(s);
        return s;
    };
    // The numbers sit just past their limits where they can. One transport and 65535 slots make
    // 65536 elements, one more than allowed; 41 cartridges do not fit in 40 slots; thirty letters
    // and three digits make a label of 33 bytes. Slots from 65000, a thousand of them, would end
    // at 65999, beyond FFFFh. The pattern A%% prints a percent sign and no number, so two
    // cartridges would share one label.
    const Case cases[] = {
        {"overlap", shapeWith([](sim::Shape& s) { s.layout.drive = {0x1010, 2}; }), "overlap"},
        {"too many", shapeWith([](sim::Shape& s) { s.layout = {{0, 1}, {1, 65535}, {0, 0}, {0, 0}}; }), "at most 65535"},
        {"past FFFFh", shapeWith([](sim::Shape& s) { s.layout.slot = {65000, 1000}; }), "FFFFh"},
        {"fill", shapeWith([](sim::Shape& s) { s.fill = 41; }), "cannot fill"},
        {"pattern", shapeWith([](sim::Shape& s) { s.labelPattern = "T%s"; }), "label pattern"},
        {"two numbers", shapeWith([](sim::Shape& s) { s.labelPattern = "%d-%d"; }), "more than one"},
        {"long labels", shapeWith([](sim::Shape& s) { s.labelPattern = std::string(30, 'X') + "%03d"; }), "33 bytes"},
        {"vendor", shapeWith([](sim::Shape& s) { s.identity.vendor = "TOOLONGVENDOR"; }), "vendor"},
        {"one label for all", shapeWith([](sim::Shape& s) { s.labelPattern = "FIXED"; s.fill = 3; }), "same label"},
        {"only a percent sign", shapeWith([](sim::Shape& s) { s.labelPattern = "A%%"; s.fill = 2; }), "same label"},
    };
    TempDir dir;
    // The cases share one path. A file left behind by a refused shape would make the next create
    // fail for another reason, so its absence is checked each time.
    for (const Case& c : cases) {
        auto lib = sim::Library::create(dir / "lib.json", c.shape);
        ASSERT_FALSE(lib.ok()) << c.what;
        EXPECT_NE(lib.error().message.find(c.message), std::string::npos) << c.what << ": " << lib.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir / "lib.json")) << c.what;
    }
}

TEST(StateFile, PatternsFormatLikePrintf) {
    TempDir dir;
    sim::Shape shape;
    shape.layout.slot.count = 12;
    shape.fill = 12;
    // The first two signs print one percent sign and %d prints the number, so cartridge 1 is
    // labelled %1 and cartridge 12, at 0x100B, is labelled %12.
    shape.labelPattern = "%%%d";
    auto lib = sim::Library::inMemory(shape);
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ((*lib)->element(0x1000).label, "%1");
    EXPECT_EQ((*lib)->element(0x100B).label, "%12");
    shape.labelPattern = "";
    auto unlabelled = sim::Library::inMemory(shape);
    ASSERT_TRUE(unlabelled.ok());
    EXPECT_TRUE((*unlabelled)->element(0x1000).full);
    EXPECT_EQ((*unlabelled)->element(0x1000).label, "");
}

// One state file that must be refused. The message is matched as a fragment, so the wording around
// it can change without touching the table.
struct BadFile {
    const char* what;
    std::string text;
    const char* message;  // a piece of the one-line refusal
};

// Wraps a fragment of members into a document with ten slots from 4096 to 4105 and two drives at
// 256 and 257. The layout is valid, so the fragment alone is to blame for a refusal. The fragment
// "storage": 16, for example, follows the layout after a comma.
std::string withLayout(const std::string& rest) {
    return R"({"layout": {"slot": {"first": 4096, "count": 10}, "drive": {"first": 256, "count": 2}})" +
           (rest.empty() ? std::string() : ", " + rest) + "}";
}

// Twenty labelled slots, then two ports: the second port repeats the fourth
// slot's label, more cartridges apart than the repeat check reads ahead.
std::string aLabelRepeatedFarApartOnAPort() {
    std::string cartridges;
    // Slot 4096 + i gets label L(100 + i), so the fourth slot, i = 3, holds L103. Each entry ends
    // in a comma because the two ports always follow.
    for (int i = 0; i < 20; ++i) {
        const std::string at = std::to_string(4096 + i), label = "L" + std::to_string(100 + i);
        cartridges += R"({"at": )" + at + R"(, "label": ")" + label + R"("}, )";
    }
    // The second port is the 22nd cartridge, index 21, and repeats the label of index 3. The table
    // expects the refusal to name cartridges[21], the later of the two.
    cartridges += R"({"at": 8192, "label": "P0"}, {"at": 8193, "label": "L103"})";
    return R"({"layout": {"slot": {"first": 4096, "count": 20}, "ieport": {"first": 8192, "count": 2}}, )"
           R"("cartridges": [)" + cartridges + "]}";
}

// Where a text has two faults, the expected message fixes which one is reported: the fault of the
// earlier cartridge, or, for unknown keys, the first by name, so beta before zeta. Entries with
// members ahead of the layout make sure those are still checked against it: port 7 is refused when
// the ports start at 8. Ranges meet at their last element, as slots 10 to 19 do with a drive at
// 19.
const BadFile kBadFiles[] = {
    {"empty", "", "not valid JSON"},
    {"cut short", R"({"layout": {)", "not valid JSON"},
    {"not an object", "[]", "must be an object"},
    {"no layout", R"({"rotate": false})", "no \"layout\""},
    {"unknown key", withLayout(R"("colour": "red")"), "unknown key \"colour\""},
    {"two unknown keys: the first by name", withLayout(R"("zeta": 1, "beta": 2)"), "unknown key \"beta\""},
    {"unknown nested key", R"({"layout": {"slot": {"first": 1, "count": 2, "last": 3}}})", "unknown key \"last\""},
    {"wrong type", withLayout(R"("rotate": "yes")"), "rotate must be true or false"},
    {"negative number", R"({"layout": {"slot": {"first": -1, "count": 2}}})", "whole number"},
    {"fraction", R"({"layout": {"slot": {"first": 1.5, "count": 2}}})", "whole number"},
    {"address too big", R"({"layout": {"slot": {"first": 65536, "count": 2}}})", "whole number"},
    {"range past FFFFh", R"({"layout": {"slot": {"first": 65000, "count": 1000}}})", "FFFFh"},
    {"overlapping ranges", R"({"layout": {"slot": {"first": 10, "count": 10}, "drive": {"first": 19, "count": 1}}})",
     "overlap"},
    {"more than 65535 elements",
     R"({"layout": {"slot": {"first": 0, "count": 65535}, "drive": {"first": 65535, "count": 1}}})", "at most 65535"},
    {"version", withLayout(R"("version": 2)"), "version must be 1"},
    {"vendor too long", withLayout(R"("identity": {"vendor": "ABCDEFGHI"})"), "identity.vendor"},
    {"storage bits", withLayout(R"("storage": 16)"), "storage"},
    {"three move bytes", withLayout(R"("move": [1, 2, 3])"), "four bytes"},
    {"drive count", withLayout(R"("drives": [{"serial": "0123456789"}])"), "lists 1 drives"},
    {"drive serial", withLayout(R"("drives": [{"serial": "0123456789"}, {"serial": "01234567890"}])"),
     "10 or 12"},
    {"label longer than 32 bytes", withLayout(R"("cartridges": [{"at": 4096, "label": ")" + std::string(33, 'L') + R"("}])"),
     "33 bytes long"},
    {"label not printable", withLayout(R"("cartridges": [{"at": 4096, "label": "A\tB"}])"), "printable"},
    {"label not a string", withLayout(R"("cartridges": [{"at": 4096, "label": 7}])"), "must be a string"},
    {"cartridge without address", withLayout(R"("cartridges": [{"label": "A"}])"), "no \"at\""},
    {"cartridge at no element", withLayout(R"("cartridges": [{"at": 5}])"), "not the address of an element"},
    {"two cartridges at one address", withLayout(R"("cartridges": [{"at": 4096}, {"at": 4096}])"),
     "second cartridge"},
    {"source that is a drive", withLayout(R"("cartridges": [{"at": 4096, "source": 257}])"), "slot or an ieport"},
    {"one label twice", withLayout(R"("cartridges": [{"at": 4096, "label": "A"}, {"at": 4097, "label": "A"}])"),
     "already on another"},
    {"one label twice, then a cartridge at no element",
     withLayout(R"("cartridges": [{"at": 4096, "label": "A"}, {"at": 4097, "label": "A"}, {"at": 5}])"),
     "cartridges[1].label \"A\" is already on another"},
    {"one label twice on a cartridge with a bad source",
     withLayout(R"("cartridges": [{"at": 4096, "label": "A"}, {"at": 4097, "label": "A", "source": 257}])"),
     "cartridges[1].label \"A\" is already on another"},
    {"one label twice, far apart, on a slot and a port", aLabelRepeatedFarApartOnAPort(),
     "cartridges[21].label \"L103\" is already on another"},
    {"a bad source before one label twice",
     withLayout(R"("cartridges": [{"at": 4096, "label": "A", "source": 257}, {"at": 4097, "label": "A"}])"),
     "cartridges[0].source must be a slot"},
    {"imported into a slot", withLayout(R"("cartridges": [{"at": 4096, "imported": true}])"), "only for ieports"},
    {"open slot", withLayout(R"("openPorts": [4096])"), "ieport element"},
    {"exception twice", withLayout(R"("exceptions": [{"at": 4096}, {"at": 4096}])"), "second exception"},
    {"attention byte", withLayout(R"("attentions": [{"asc": 256}])"), "attentions[0].asc"},
    {"fault rule", withLayout(R"("faults": ["explode"])"), "faults[0]"},
    {"fault not text", withLayout(R"("faults": [1])"), "faults[0] must be a string"},
    {"exponent", R"({"layout": {"slot": {"first": 1e3, "count": 2}}})", "whole number"},
    {"a key twice", withLayout(R"("cartridges": [{"at": 4096}], "cartridges": [])"),
     "the document has the key \"cartridges\" twice (the second at byte"},
    {"a cartridge's key twice", withLayout(R"("cartridges": [{"at": 4096, "label": "A", "label": "B"}])"),
     "cartridges[0] has the key \"label\" twice"},
    {"a key twice before the layout", R"({"cartridges": [{"at": 4096, "at": 4097}], "layout": {"slot": {"count": 1}}})",
     "cartridges[0] has the key \"at\" twice"},
    {"the layout twice", withLayout(R"("layout": {})"), "the document has the key \"layout\" twice"},
    {"bytes after a zero byte", withLayout("") + std::string(1, '\0') + "garbage", "has more after the end of the document"},
    {"a second document", withLayout("") + withLayout(""), "has more after the end of the document"},
    {"nested too deep", withLayout(R"("faults": )" + std::string(5000, '[') + std::string(5000, ']')),
     "nests values more than 1024 levels deep"},
    {"open too deep", std::string(1 << 20, '['), "nests values more than 1024 levels deep"},
    {"before the layout, an address of no element", R"({"openPorts": [7], "layout": {"ieport": {"first": 8, "count": 1}}})",
     "openPorts[0] 7 is not the address of an ieport element"},
    {"before the layout, not an array", R"({"cartridges": {}, "layout": {"slot": {"count": 1}}})",
     "cartridges must be an array"},
};

TEST(StateFile, BadFilesAreRefusedInOneLineAndLeftUntouched) {
    TempDir dir;
    const auto path = dir / "lib.json";
    for (const BadFile& bad : kBadFiles) {
        writeFile(path, bad.text);
        auto lib = sim::Library::open(path);
        ASSERT_FALSE(lib.ok()) << bad.what;
        const std::string& message = lib.error().message;
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the message to begin with the quoted path.
        EXPECT_EQ(message.rfind("'" + path.string() + "': ", 0), 0u) << bad.what << ": " << message;
        EXPECT_NE(message.find(bad.message), std::string::npos) << bad.what << ": " << message;
        // Parser errors can span lines or quote the input. The refusal must stay on one line
        // whatever the bad text holds.
        EXPECT_EQ(message.find('\n'), std::string::npos) << bad.what;
        // A refused file may be a hand edit worth mending, so open must not replace it with a
        // default library or rewrite any part of it.
        EXPECT_EQ(readFile(path), bad.text) << bad.what;
        EXPECT_FALSE(std::filesystem::exists(dir / "lib.json.tmp")) << bad.what;
    }
}

// Labels are checked eight bytes at a time: every byte value at every place
// of labels of every length is judged as it stands.
TEST(StateFile, EveryByteOfALabelIsCheckedForPrintableAscii) {
    // Going through every length also covers labels that are not a multiple of eight bytes, where
    // the last bytes do not fill a whole group.
    for (std::size_t length = 1; length <= sim::kMaxLabelLength; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                // The neighbours are 7Eh or 20h, the last and first values allowed. If the
                // arithmetic on one byte spilled into the next one of its group, these are the
                // values most easily misjudged.
                std::string label(length, at % 2 == 0 ? '~' : ' ');  // printable neighbours at both ends of the range
                // The cast lets values from 128 up become negative where char is signed. They must
                // be refused all the same.
                label[at] = static_cast<char>(byte);
                const bool printable = byte >= 0x20 && byte <= 0x7E;
                // labelProblem returns a value only when something is wrong, so an empty result
                // stands for a label that is accepted.
                EXPECT_EQ(!sim::labelProblem(label).has_value(), printable)
                    << "byte " << byte << " at " << at << " of " << length;
            }
        }
    }
}

// What a save writes reads back the same, whatever order a hand edit gives
// the members and with the byte order mark an editor adds.
TEST(StateFile, MembersInAnyOrderReadAsWritten) {
    TempDir dir;
    const auto path = dir / "lib.json";
    {
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok());
        // These steps put something into several members of the file: a moved cartridge, an open
        // port, a label with escapes and a fault rule. Members left empty would prove little about
        // reading them out of order.
        ASSERT_TRUE(send(**lib, moveCdb(0, 0x1000, 0x0100)).good());
        ASSERT_TRUE(send(**lib, {0x1B, 0, 0x00, 0x11, 0, 0}).good());  // open port 0011h
        ASSERT_TRUE((*lib)->importCartridge(0, R"(Q"\X)").ok());
        ASSERT_TRUE((*lib)->addFault(sim::parseFaultRule("fail:A5@2:04/15/01").value()).ok());
    }
    const std::string saved = readFile(path);
    // The ordered form keeps the members as they stand in the file. Plain json sorts its keys by
    // name, which would lose both the saved order and the reversed one.
    const auto doc = nlohmann::ordered_json::parse(saved);
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    std::vector<std::string> keys;
    // Each key is inserted at the front, so the list ends up in the reverse of the file's order.
    for (const auto& [key, value] : doc.items()) keys.insert(keys.begin(), key);
    for (const std::string& key : keys) reversed[key] = doc[key];
    // This makes sure the reversal tests the hard case: the cartridges now come before the layout,
    // so their addresses cannot be judged until the layout has been read.
    ASSERT_EQ(reversed.begin().key(), "cartridges");
    // dump() also writes the text without line breaks or indentation, so the first variant changes
    // the white space as well as the order. The second is the saved text behind a UTF-8 byte order
    // mark.
    for (const std::string& text : {reversed.dump(), "\xEF\xBB\xBF" + saved}) {
        writeFile(path, text);
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        const auto state = sim::parseState(text);
        ASSERT_TRUE(state.ok()) << state.error().message;
        // Comparing with the saved text byte for byte shows that no member was lost and that the
        // next save returns the file to its usual order.
        EXPECT_EQ(sim::serializeState(state.value()), saved);
    }
}

// A cartridge in the form chgr writes is taken without the rules' machinery;
// any other is read by the rules alone. Either way a file reads the same: the
// same library, or the same one-line refusal.
TEST(StateFile, CartridgesReadTheSameInTheCommonFormAndByEveryRule) {
    // The entries range from the plain form to ones that need a full JSON reading: escapes in a
    // label or even in a key, doubled keys, wrong types, and numbers out of range. One label has
    // no closing quote, so its string runs on into whatever text follows it. The lengths 32 and 33
    // stand on either side of the label limit.
    const std::vector<std::string> cartridges{
        R"({"at": 4096, "label": "TAPE01"})",
        R"({"label": "TAPE01", "at": 4096, "source": 4097})",
        R"({"at": 4096, "label": ""})",
        R"({"at": 4096})",
        R"({"at": 256, "label": "T", "source": 16})",
        R"({"at": 0, "label": "PICKED"})",
        R"({"at": 4096, "label": "TA\"PE"})",
        R"({"at": 4096, "label": "TA\\PE"})",
        R"({"at": 4096, "label": "TA\u0050E"})",
        R"({"at": 4096, "label": "TA\"PE)",
        R"({"\u0061t": 4096})",
        R"({"at": 4096, "label": "A", "inverted": true})",
        R"({"at": 16, "imported": true})",
        R"({"at": 4096, "imported": true})",
        R"({"at": 4096, "at": 4097})",
        R"({"at": 4096, "label": "A", "label": "B"})",
        R"({"at": 4096, "source": 4097, "source": 4098})",
        R"({"at": 4096, "colour": "red"})",
        R"({"at": 4096.0})",
        R"({"at": -1})",
        R"({"at": 65536})",
        R"({"at": 5})",
        R"({"at": "4096"})",
        R"({"at": 4096, "source": 256})",
        R"({"at": 4096, "source": 70000})",
        R"({"at": 4096, "source": -3})",
        R"({"at": 4096, "label": 7})",
        R"({"at": 4096, "label": null})",
        R"({"at": 4096, "label": ")" + std::string(33, 'L') + R"("})",
        R"({"at": 4096, "label": ")" + std::string(32, 'L') + R"("})",
        R"({"at": 4096, "label": "A\tB"})",
        R"({"at": 4096, "label": "caf\u00e9"})",
        "{\"at\": 4096, \"label\": \"caf\xC3\xA9\"}",
        R"({"at": 4096, "label": ["A"]})",
        R"({"at": 4096, "label": {"x": 1}})",
        R"({"label": "A"})",
        R"({})",
        R"([4096])",
        R"(4096)",
    };
    std::size_t read = 0;
    for (const std::string& cartridge : cartridges) {
        // The cartridge alone, then before one more cartridge, then before
        // one at its own first slot.
        for (const std::string& list : {cartridge, cartridge + R"(, {"at": 4097, "label": "TAPE02"})",
                                        cartridge + R"(, {"at": 4096})"}) {
            // The addresses in the table are judged against this layout: slots 4096 to 4105, ports
            // 16 and 17, one drive at 256 and one transport at 0. Address 5 is thus no element,
            // and 256 is a valid place for a cartridge but not a valid source.
            const std::string text =
                R"({"layout": {"slot": {"first": 4096, "count": 10}, "ieport": {"first": 16, "count": 2}, )"
                R"("drive": {"first": 256, "count": 1}, "transport": {"first": 0, "count": 1}}, )"
                R"("drives": [{"serial": "0123456789"}], "cartridges": [)" +
                list + "]}";
            // The text is added to any failure below, since the line number alone would not tell
            // which of the many combinations failed.
            SCOPED_TRACE(text);
            const auto common = sim::parseState(text, sim::CartridgeReading::CommonFormFirst);
            const auto rules = sim::parseState(text, sim::CartridgeReading::RulesOnly);
            // Whichever reading refused supplies the explanation, because only a failed result has
            // an error to print.
            ASSERT_EQ(common.ok(), rules.ok()) << (common.ok() ? rules.error().message : common.error().message);
            if (common.ok()) {
                ++read;
                // The serialized states are compared because that text covers all that a save
                // would keep, without a comparison written for each field.
                EXPECT_EQ(sim::serializeState(common.value()), sim::serializeState(rules.value()));
            } else {
                EXPECT_EQ(common.error().message, rules.error().message);
            }
        }
    }
    EXPECT_GE(read, 20u);  // the table holds libraries, not only refusals
}

// The cap on a state file's size must hold the largest library this build
// writes: every element full, each label 32 bytes that JSON doubles, every
// flag, list and queue at its most.
TEST(StateFile, TheLargestLibraryFitsUnderTheSizeCap) {
    sim::LibraryState s;
    // One transport, one slot, 65532 ports and one drive make 65535 elements, the most allowed, at
    // addresses 0 to 65534. Nearly all are ports because a port can also be marked imported and
    // open, which makes its entry the longest.
    s.layout = {.transport = {0, 1}, .slot = {1, 1}, .iePort = {2, 65532}, .drive = {65534, 1}};
    // The state is built by hand, so the cells of each kind must be given the size that the layout
    // states for that kind.
    for (sim::ElementKind kind : sim::kAllKinds) s.cells[sim::kindIndex(kind)].resize(s.layout.of(kind).count);
    s.drives.push_back(sim::defaultDrive(0));
    std::size_t n = 0;
    for (auto& cells : s.cells) {
        for (sim::Cell& c : cells) {
            std::string label(32, '"');
            // Labels must differ or the text would be refused when read back. The number n is
            // written in binary over the first 17 characters, backslash for 1 and quote for 0,
            // lowest bit first: n = 5 gives backslash, quote, backslash, then quotes. Seventeen
            // bits allow 131072 labels, enough for all the elements, and both characters take two
            // bytes in JSON.
            for (std::size_t bit = 0; bit < 17; ++bit) label[bit] = (n >> bit & 1) != 0 ? '\\' : '"';
            ++n;
            c.full = true;
            s.setLabel(c, label);
            c.hasSource = true;
            // Address 65533 is the last port, so it is a valid source, and it has five digits, the
            // longest an address can be.
            c.source = 65533;
            c.inverted = true;
            c.except = true;
            c.asc = 0xFF;
            c.ascq = 0xFF;
            c.accessible = false;
        }
    }
    // These two flags are set for ports alone, since a file that marks a slot as imported or open
    // is refused.
    for (sim::Cell& c : s.cells[sim::kindIndex(sim::ElementKind::IePort)]) c.imported = c.open = true;
    s.attentions.assign(64, sim::Attention{0xFF, 0xFF});
    // The count 4294967295 is the largest that 32 bits hold and so the longest to write, at ten
    // digits.
    s.faults.assign(256, sim::parseFaultRule("fail:A5@4294967295:0F/FF/FF").value());
    const std::string text = sim::serializeState(s);
    EXPECT_LT(text.size(), sim::kMaxStateFileBytes);
    // Reading the text back shows that this library is one the rules accept. A size worked out
    // from a state that could never be loaded would say nothing about the cap.
    const auto read = sim::parseState(text);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(sim::serializeState(read.value()), text);
}

TEST(StateFile, AFileLargerThanTheCapIsRefusedUnread) {
    TempDir dir;
    const auto path = dir / "lib.json";
    // The brace followed by zero bytes is not valid JSON either. Getting the message about size
    // shows that the size is checked before any parsing.
    writeFile(path, "{");
    std::filesystem::resize_file(path, sim::kMaxStateFileBytes + 1);  // sparse: no disk is used
    auto lib = sim::Library::open(path);
    ASSERT_FALSE(lib.ok());
    // The whole message is compared, including both byte counts: the file is one byte over the
    // cap, so a limit that was off by one would show.
    EXPECT_EQ(lib.error().message, "'" + path.string() + "': is larger than any library's state file (" +
                                       std::to_string(sim::kMaxStateFileBytes + 1) + " bytes, the most is " +
                                       std::to_string(sim::kMaxStateFileBytes) + "); name the right file");
}

TEST(StateFile, ADirectoryOrAnUnreadableNameIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "lib.json");
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_FALSE(lib.ok());
    EXPECT_NE(lib.error().message.find("not a regular file"), std::string::npos);
    // Opening a missing file creates it, but a missing directory on the way is refused, not
    // created.
    auto missingDir = sim::Library::open(dir / "nowhere" / "lib.json");
    ASSERT_FALSE(missingDir.ok());
    EXPECT_NE(missingDir.error().message.find("directory exists"), std::string::npos);
}

// Every name in the directory, to show that a save leaves nothing behind
// and removes nothing it did not make.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to make them comparable with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateFile, AFailedSaveStopsTheLibraryAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir / "lib.json";
    auto lib = sim::Library::open(path);
    ASSERT_TRUE(lib.ok());
    // This file has the name a save might pick for its temporary file but belongs to someone else.
    // The save must neither write to it nor clean it up.
    writeFile(dir / "lib.json.tmp", "notes\n");
    // The rename cannot replace a directory that holds something.
    std::filesystem::remove(path);
    // Making the subdirectory also makes a directory at the state file's own path. With something
    // inside it, a rename over it fails even for root, so the test does not depend on permissions.
    std::filesystem::create_directories(path / "x");
    EXPECT_FALSE((*lib)->lastSaveError());
    // The move is refused with sense key 4, a hardware error, and 44/00, internal target failure.
    // Answering good would promise a change that is not on disk.
    EXPECT_EQ(senseOf(send(**lib, moveCdb(0, 0x1000, 0x0100))), "4/44/00");
    EXPECT_EQ((*lib)->lastSaveError().value_or(""),
              "cannot write the library state '" + path.string() + "' (Is a directory)");
    // The failure sticks: even a command that changes nothing now gets the same error, and an
    // import is refused too.
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "4/44/00");
    EXPECT_FALSE((*lib)->importCartridge(0, "X").ok());
    // The directory standing in for the state file, the lock file and the notes are all that
    // remains, so the failed save removed its own temporary file.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"lib.json", "lib.json.lock", "lib.json.tmp"}));
    EXPECT_EQ(readFile(dir / "lib.json.tmp"), "notes\n");
}

TEST(StateFile, ASaveKeepsOtherFilesAndTheFilesModeOwnerAndGroup) {
    TempDir dir;
    const auto path = dir / "lib.json";
    // The library is a temporary, so the default file is written and its lock released before the
    // mode and the owner are changed.
    ASSERT_TRUE(sim::Library::open(path).ok());
    writeFile(dir / "lib.json.tmp", "notes\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Another owner can be given only by root; a group of one's own by anyone.
    const bool root = ::geteuid() == 0;
    // Without root, the chown below sets the ids the file should have already, which is permitted.
    // Only a run as root tests a change of owner.
    const uid_t owner = root ? 4242 : ::geteuid();
    const gid_t group = root ? 4343 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    {
        auto lib = sim::Library::open(path);
        ASSERT_TRUE(lib.ok()) << lib.error().message;
        // The move causes a save, which puts a new file in place of the old one. That file would
        // carry the process's own mode and owner unless the save copied them over.
        ASSERT_TRUE(send(**lib, moveCdb(0, 0x1000, 0x0100)).good());
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(readFile(dir / "lib.json.tmp"), "notes\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"lib.json", "lib.json.lock", "lib.json.tmp"}));
}

// A library reached by several names is one library: one lock, one file.
TEST(StateFile, LinksLeadToTheRealFileAndItsLock) {
    TempDir dir;
    const auto real = dir / "real.json";
    ASSERT_TRUE(sim::Library::open(real).ok());
    // The target is relative, so it is resolved from the directory that holds the link.
    std::filesystem::create_symlink("real.json", dir / "link.json");
    // The link points back at the directory it stands in, so again/real.json is the same file
    // reached by another path.
    std::filesystem::create_directory_symlink(dir.path(), dir / "again");
    struct Name {
        const char* what;
        std::filesystem::path name;
    };
    const Name names[] = {{"a link to the file", dir / "link.json"}, {"a linked directory", dir / "again" / "real.json"}};
    std::uint16_t slot = 0x1000;
    for (const Name& n : names) {
        auto lib = sim::Library::open(n.name);
        ASSERT_TRUE(lib.ok()) << n.what << ": " << lib.error().message;
        // The description keeps the name the caller gave, although the lock and the saves go to
        // the real file.
        EXPECT_EQ((*lib)->describe(), "sim:" + n.name.string()) << n.what;
        // The library is open under its other name, and the real name must find it locked. A lock
        // placed beside the link would let both runs in.
        auto other = sim::Library::open(real, {.lockWaitMilliseconds = 0});
        ASSERT_FALSE(other.ok()) << n.what;
        EXPECT_NE(other.error().message.find("in use by another run"), std::string::npos) << n.what;
        // The two cases use different cartridges, since they share one file: 0x1000 goes to 0x1027
        // in the first, and 0x1001 goes to 0x1026 in the second.
        ASSERT_TRUE(send(**lib, moveCdb(0, slot, 0x1027 - (slot - 0x1000))).good()) << n.what;  // to an empty slot
        lib.value().reset();
        auto check = sim::Library::open(real);
        ASSERT_TRUE(check.ok()) << n.what;
        EXPECT_FALSE((*check)->element(slot).full) << n.what;
        ++slot;
    }
    // A save that renamed its new file over the name it was given would have turned the link into
    // a regular file and left real.json with the old state.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    // There is a single lock file, named after the real file. The listing does not descend, so the
    // linked directory appears as one name.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"again", "link.json", "real.json", "real.json.lock"}));
}

TEST(StateFile, AHardLinkedOrDanglingNameIsRefused) {
    TempDir dir;
    const auto real = dir / "real.json";
    ASSERT_TRUE(sim::Library::open(real).ok());
    const std::string text = readFile(real);
    // Both names now report two links, so the library is refused by its first name as well. A save
    // by rename would replace one name and leave the other with the old contents.
    std::filesystem::create_hard_link(real, dir / "hard.json");
    std::filesystem::create_symlink("missing.json", dir / "dangling.json");
    struct Case {
        std::filesystem::path name;
        const char* message;
    };
    const Case cases[] = {{real, "has 2 hard links"}, {dir / "hard.json", "has 2 hard links"},
                          {dir / "dangling.json", "symbolic link that leads nowhere"}};
    for (const Case& c : cases) {
        auto lib = sim::Library::open(c.name);
        ASSERT_FALSE(lib.ok()) << c.name;
        EXPECT_NE(lib.error().message.find(c.message), std::string::npos) << lib.error().message;
        // Replace permits overwriting an existing library, but it does not lift the refusal of
        // these names.
        auto created = sim::Library::create(c.name, sim::defaultShape(), sim::Overwrite::Replace);
        ASSERT_FALSE(created.ok()) << c.name;
        EXPECT_NE(created.error().message.find(c.message), std::string::npos) << created.error().message;
    }
    EXPECT_EQ(readFile(real), text);
    // Creating through the dangling link must not make the file it points to.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.json"));
}

}  // namespace
}  // namespace simtest
