// The miniport's requests beyond mtx, through the tool.
#include "chgr_runner.h"

#include <fstream>

namespace chgr_test {
namespace {

// Drives the tool from the command line against a simulated library and checks exit code, standard
// output and standard error. Each test starts from a new lib.json with 6 slots, 2 drives, 2 ports
// and 4 cartridges. One call of `on` is one run, and its argument list may hold several commands,
// carried out in order until one fails. The library's state lives in its JSON file between runs,
// so a load, fault or import made in one call is seen by the next, and the order of calls within a
// test matters.
class MiniportCommandsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        createLibrary("lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
    }
    // A plain, case-sensitive substring search. A part that ends in a newline also pins the end of
    // its line, so extra text after a count or message fails the test.
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(MiniportCommandsTest, ParamsNamesCountsFeaturesAndCapabilities) {
    Outcome r = on("lib.json", {"params"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Storage slots:        6 (first number 1)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Import/export ports:  2 (first number 1)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Drives:               2 (first number 1)\n")) << r.out;
    // The default product identification is a class whose features include
    // exchange and port open/close by the user.
    EXPECT_TRUE(has(r.out, "EXCHANGE_MEDIA")) << r.out;
    EXPECT_TRUE(has(r.out, "BAR_CODE_SCANNER_INSTALLED")) << r.out;
    EXPECT_TRUE(has(r.out, "CLEANER_OPS_NOT_SUPPORTED")) << r.out;
    EXPECT_TRUE(has(r.out, "move from slot")) << r.out;
}

TEST_F(MiniportCommandsTest, ProductReadyAccessAndSelftestSucceed) {
    // The order counts: `unlock` has to stand between `lock` and `open`, because a locked port
    // refuses to open and the run would end there.
    Outcome r = on("lib.json", {"product", "ready", "lock", "unlock", "open", "close", "selftest"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The vendor field has a fixed width of 8, so the three letters are followed by five spaces
    // inside the quotes.
    EXPECT_TRUE(has(r.out, "Vendor ID:      'QEN     '\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Device type:    8 (medium changer)\n")) << r.out;
    // Searched as one string, so the six reports must come in command order with nothing printed
    // between them.
    EXPECT_TRUE(has(r.out,
                    "Unit ready\nImport/export port locked\nImport/export port unlocked\n"
                    "Import/export port opened\nImport/export port closed\nSelf-test passed\n"))
        << r.out;
}

TEST_F(MiniportCommandsTest, AFailedSelftestIsAHardwareError) {
    // The fault is set in a run of its own and reaches the self-test below through the library's
    // saved state.
    ASSERT_EQ(on("lib.json", {"sim", "fault", "selftest-fail"}).exitCode, 0);
    Outcome r = on("lib.json", {"selftest"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Sense Key=Hardware Error\n")) << r.err;
    EXPECT_TRUE(has(lines(r.err).back(), "selftest: the library reported a hardware error")) << r.err;
}

// The product class announces port open/close; a device that still lacks
// the command (ILLEGAL REQUEST, ASC 20h) is not sent back to chgr params.
TEST_F(MiniportCommandsTest, ACommandTheLibraryLacksIsNamedAsSuch) {
    // The two rules differ only in the middle byte, 20 against 24. The sense key 05 is the same in
    // both, so the wording has to be chosen by the additional sense code, not by the key alone.
    for (const auto& [rule, says] : {std::pair{"fail:1B:05/20/00", "open: the library does not support this command"},
                                     std::pair{"fail:1B:05/24/00", "open: the device refused the request"}}) {
        // Clearing first drops the rule of the previous round; otherwise two rules for the same
        // command would be in force in the second round.
        ASSERT_EQ(on("lib.json", {"sim", "fault", "clear", "sim", "fault", rule}).exitCode, 0);
        Outcome r = on("lib.json", {"open"});
        EXPECT_EQ(r.exitCode, 1) << rule;
        EXPECT_TRUE(has(lines(r.err).back(), says)) << rule << "\n" << r.err;
    }
}

TEST_F(MiniportCommandsTest, ALockedPortCannotBeOpened) {
    // Both commands share a run: the lock succeeds and its line stays on standard output, although
    // the failed open makes the exit code 1.
    Outcome r = on("lib.json", {"lock", "open"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Import/export port locked\n");
    EXPECT_TRUE(has(lines(r.err).back(), "open: the import/export port is locked (medium removal is prevented); "
                                         "unlock it first with chgr unlock"))
        << r.err;
}

TEST_F(MiniportCommandsTest, PortRequestsOnALibraryWithoutPortsSaySo) {
    createLibrary("noport.json", {"--slots", "4", "--drives", "1", "--ie", "0"});
    for (const char* command : {"lock", "unlock", "open", "close"}) {
        Outcome r = on("noport.json", {command});
        EXPECT_EQ(r.exitCode, 1);
        // Exactly one line: no sense data line goes before the message, unlike after a failed
        // self-test.
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(has(r.err, std::string("chgr: ") + command + ": the library has no import/export port")) << r.err;
    }
    // With 4 slots, 5 is the number the first port would have had, so the import is refused for
    // want of ports.
    Outcome r = on("noport.json", {"sim", "import", "5", "X"});
    EXPECT_TRUE(has(r.err, "the library has no import/export port; give it some with chgr sim layout --ie N"));
}

TEST_F(MiniportCommandsTest, ElementsShowsEveryFieldOfTheEntries) {
    // `load` counts slots from 1 and drives from 0, while `elements` counts both from 0. The
    // cartridge TAPE002 from slot 2 therefore shows up below in drive 1 with source slot 1.
    ASSERT_EQ(on("lib.json", {"load", "2", "1"}).exitCode, 0);
    Outcome drives = on("lib.json", {"elements", "drive"});
    ASSERT_EQ(drives.exitCode, 0) << drives.err;
    auto l = lines(drives.out);
    ASSERT_EQ(l.size(), 2u) << drives.out;
    // `rfind` with position 0 can match only at the start of the line, which makes this a prefix
    // test.
    EXPECT_EQ(l[0].rfind("drive 0: flags 0x", 0), 0u) << l[0];
    EXPECT_TRUE(has(l[1], "FULL")) << l[1];
    EXPECT_TRUE(has(l[1], "SVALID")) << l[1];
    EXPECT_TRUE(has(l[1], "source slot 1")) << l[1];
    EXPECT_TRUE(has(l[1], "primary tag 'TAPE002")) << l[1];
    EXPECT_TRUE(has(l[1], "vendor '")) << l[1];

    // The arguments are FIRST, counted from 0, and a count: 2 and 3 give slots 2, 3 and 4.
    Outcome slots = on("lib.json", {"elements", "slot", "2", "3"});
    ASSERT_EQ(slots.exitCode, 0) << slots.err;
    l = lines(slots.out);
    ASSERT_EQ(l.size(), 3u) << slots.out;
    EXPECT_EQ(l[0].rfind("slot 2: ", 0), 0u) << l[0];
    EXPECT_EQ(l[2].rfind("slot 4: ", 0), 0u) << l[2];

    Outcome all = on("lib.json", {"elements", "all"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(lines(all.out).size(), 11u) << all.out;  // 1 transport, 6 slots, 2 ports, 2 drives
}

// A library of more than 4,096 elements whose element types lie apart in
// the address space (transport at 0, ports at 10h, drives at 100h, slots at
// 1000h): every element once, in address order, and FIRST counts every type.
TEST_F(MiniportCommandsTest, ElementsAllShowsEachElementOnceAndCountsFirstOverEveryType) {
    createLibrary("big.json", {"--slots", "5000", "--drives", "2", "--ie", "3", "--fill", "10"});
    Outcome all = on("big.json", {"elements", "all"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    std::vector<std::string> names;
    // Keeps only the text before the colon, so the comparison covers which elements are listed and
    // in what order, not their fields.
    for (const std::string& line : lines(all.out)) names.push_back(line.substr(0, line.find(':')));
    std::vector<std::string> expected{"transport 0", "ie 0", "ie 1", "ie 2", "drive 0", "drive 1"};
    for (int slot = 0; slot < 5000; ++slot) expected.push_back("slot " + std::to_string(slot));
    EXPECT_EQ(names, expected);

    struct Slice {
        const char* first;
        const char* count;
        std::vector<std::string> names;
    };
    // The transport is index 0, the ports 1 to 3, the drives 4 and 5, and the slots start at 6. So
    // 5 with count 3 crosses from the last drive into the slots, 4100 is slot 4094 (4100 - 6), and
    // 5005 is slot 4999, the last of 5006 elements.
    for (const Slice& slice : {Slice{"5", "3", {"drive 1", "slot 0", "slot 1"}},
                               Slice{"4100", "2", {"slot 4094", "slot 4095"}},
                               Slice{"5005", "1", {"slot 4999"}}}) {
        Outcome part = on("big.json", {"elements", "all", slice.first, slice.count});
        ASSERT_EQ(part.exitCode, 0) << part.err;
        std::vector<std::string> got;
        for (const std::string& line : lines(part.out)) got.push_back(line.substr(0, line.find(':')));
        EXPECT_EQ(got, slice.names) << "elements all " << slice.first << " " << slice.count;
    }
}

// Each library made without --serial has a serial number of its own, kept
// in its state; a state file that has one, or has none (the old default),
// keeps it.
TEST_F(MiniportCommandsTest, EachNewLibraryHasASerialNumberOfItsOwn) {
    // Returns the text between the quotes after the marker, or an empty string when the marker is
    // absent, so a changed output format shows as a failed comparison.
    auto serialOf = [&](const std::string& name) {
        Outcome r = on(name, {"product"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string marker = "Serial number:  '";
        const auto from = r.out.find(marker);
        if (from == std::string::npos) return std::string();
        const auto start = from + marker.size();
        return r.out.substr(start, r.out.find('\'', start) - start);
    };
    createLibrary("one.json", {"--slots", "4"});
    createLibrary("two.json", {"--slots", "4"});
    const std::string one = serialOf("one.json");
    EXPECT_EQ(one.size(), 16u) << one;
    EXPECT_EQ(one.rfind("QSIM", 0), 0u) << one;
    EXPECT_NE(one, serialOf("two.json"));
    // A second run on the same file must give the same serial, which shows that it is stored and
    // not drawn anew at each start.
    EXPECT_EQ(serialOf("one.json"), one);
    createLibrary("given.json", {"--slots", "4", "--serial", "LAB0001"});
    EXPECT_EQ(serialOf("given.json"), "LAB0001");
    const std::string layout = R"("layout": {"transport": {"first": 0, "count": 1}, "slot": {"first": 16, "count": 2}})";
    // Hand-written state files with the same layout: the first names its serial, the second has no
    // identity at all and must fall back to that same serial.
    for (const auto& [name, text] : {std::pair{"kept.json", R"({"identity": {"serial": "QSIM000001"}, )" + layout + "}"},
                                     std::pair{"old.json", "{" + layout + "}"}}) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before `serialOf` runs the tool on it.
        std::ofstream(dir() / name) << text;
        EXPECT_EQ(serialOf(name), "QSIM000001") << name;
    }
}

TEST_F(MiniportCommandsTest, SimShowImportAndExport) {
    // With 6 slots, number 7 is the first port. The second import finds it full and fails, but the
    // first is kept, as the status of the next run shows.
    Outcome r = on("lib.json", {"sim", "import", "7", "NEW001L8", "sim", "import", "7", "NEW002L8"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Imported NEW001L8 into Storage Element 7 IMPORT/EXPORT\n");
    Outcome status = on("lib.json", {"status"});
    EXPECT_TRUE(has(status.out, "      Storage Element 7 IMPORT/EXPORT:Full :VolumeTag=NEW001L8")) << status.out;
    Outcome out = on("lib.json", {"sim", "export", "7", "sim", "show"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(lines(out.out).front(), "Exported NEW001L8 from Storage Element 7 IMPORT/EXPORT");
    EXPECT_GT(lines(out.out).size(), 2u);
}

TEST_F(MiniportCommandsTest, SimCommandsLeaveTheOperatorsAttentionToTheNextRequest) {
    // The status at the end of this run already meets the attention left by the import, so the one
    // looked for below comes from the export.
    ASSERT_EQ(on("lib.json", {"sim", "import", "7", "NEW001L8", "--trace", "status"}).exitCode, 0);
    // The operator takes the cartridge out; sim show and sim fault do not start
    // the miniport, so the first request after them meets the attention and retries.
    Outcome r = on("lib.json", {"sim", "export", "7", "sim", "show", "sim", "fault", "clear", "--trace", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto attention = r.err.find("(Unit Attention, ASC 28 ASCQ 01)");
    ASSERT_NE(attention, std::string::npos) << r.err;
    // Searched from the attention onward, so a second attempt traced earlier, for another reason,
    // does not count.
    EXPECT_NE(r.err.find("attempt 2", attention), std::string::npos) << r.err;
    EXPECT_TRUE(has(r.out, "      Storage Element 7 IMPORT/EXPORT:Empty\n")) << r.out;
}

TEST_F(MiniportCommandsTest, SimLayoutAndPowerCycleQueueTheirAttentions) {
    struct Case {
        std::vector<std::string> action;
        std::string attention;  // in the trace of the next request
        std::string header;     // of the status after it
    };
    // The cases build on each other: the power cycle runs on the library the first case left, so
    // both headers show 10 slots and 1 port as 11 slots. Swapping the cases would break the second
    // header.
    const Case cases[] = {
        {{"sim", "layout", "--slots", "10", "--ie", "1"}, "(Unit Attention, ASC 2A ASCQ 01)",
         "  Storage Changer sim:lib.json:2 Drives, 11 Slots ( 1 Import/Export )"},
        {{"sim", "power-cycle"}, "(Unit Attention, ASC 29 ASCQ 00)",
         "  Storage Changer sim:lib.json:2 Drives, 11 Slots ( 1 Import/Export )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action[1]);
        std::vector<std::string> args = c.action;
        args.insert(args.end(), {"--trace", "status"});
        Outcome r = on("lib.json", args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, c.attention)) << r.err;
        EXPECT_EQ(lines(r.out).at(1), c.header) << r.out;
        EXPECT_TRUE(has(r.out, "      Storage Element 4:Full :VolumeTag=TAPE004")) << r.out;  // kept
    }
    // A layout without room for a cartridge, or without a picker, is refused.
    const std::string before = readFile(dir() / "lib.json");
    // Slot 4 still holds TAPE004, so a layout of 3 slots would leave that cartridge without a
    // place.
    for (const auto& [args, message] :
         {std::pair{std::vector<std::string>{"sim", "layout", "--slots", "3"}, "holds a cartridge"},
          std::pair{std::vector<std::string>{"sim", "layout", "--transports", "0"}, "needs a medium transport"}}) {
        Outcome r = on("lib.json", args);
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(has(r.err, message)) << r.err;
    }
    // Compared byte for byte with the copy read before the loop: a refused layout must leave the
    // state file as it was.
    EXPECT_EQ(readFile(dir() / "lib.json"), before);
}

}  // namespace
}  // namespace chgr_test
