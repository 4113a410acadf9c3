// chgr's own streams as a caller may hand them over: closed at start, full,
// or with too little memory to finish. Whatever they are, the output goes
// where it belongs or the run says it could not, in one line, exit 1.
#include <filesystem>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

class StreamsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        createLibrary("lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
    }
    // Whether any file in the run's directory holds TEXT (the runner's own
    // captures of the streams aside).
    bool aFileHolds(const std::string& text) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir())) {
            if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
            if (readFile(entry.path()).find(text) != std::string::npos) return true;
        }
        return false;
    }
    static Launch closedAt(std::vector<int> fds) {
        Launch launch;
        launch.closed = std::move(fds);
        return launch;
    }
    static Launch toFull() {
        Launch launch;
        launch.out = "/dev/full";
        return launch;
    }
    static Launch limitedTo(unsigned long bytes) {
        Launch launch;
        launch.addressSpace = bytes;
        return launch;
    }
    std::string drive0() {
        Outcome status = on("lib.json", {"status"});
        return lines(status.out).size() > 1 ? lines(status.out)[1] : status.err;
    }
};

// A descriptor left closed would go to the first file chgr opens (the state
// file's lock, the iSCSI socket) and its lines would be written there.
TEST_F(StreamsTest, ClosedStandardDescriptorsTakeNoFileOfTheRun) {
    struct Case {
        std::vector<int> closed;
        std::vector<std::string> args;
        const char* drive0After;
    };
    const Case cases[] = {
        {{1}, {"load", "1", "0"}, "Data Transfer Element 0:Full (Storage Element 1 Loaded)"},
        {{2}, {"--trace", "unload"}, "Data Transfer Element 0:Empty"},
        {{0, 1, 2}, {"--trace", "load", "2", "0", "status"}, "Data Transfer Element 0:Full (Storage Element 2 Loaded)"},
        {{1, 2}, {"--trace", "unload", "load", "99"}, "Data Transfer Element 0:Empty"},
    };
    for (const Case& c : cases) {
        std::string closed;
        for (int fd : c.closed) closed += std::to_string(fd) + " ";
        SCOPED_TRACE("closed " + closed + "for " + c.args[1]);
        std::vector<std::string> args{"-f", "sim:lib.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = chgrLaunched(args, closedAt(c.closed));
        EXPECT_EQ(r.exitCode, c.args.back() == "99" ? 1 : 0) << r.err;
        for (const char* printed : {"Loading media", "Unloading drive", "chgr: ", "Storage Changer"}) {
            EXPECT_FALSE(aFileHolds(printed)) << "a file of the run holds '" << printed << "'";
        }
        EXPECT_TRUE(drive0().starts_with(c.drive0After)) << drive0();
    }
}

TEST_F(StreamsTest, OutputThatCannotBeWrittenIsOneLineAndExitOne) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const std::string lost = "chgr: cannot write the output (No space left on device); check the disk or the pipe "
                             "it goes to, then run the command again\n";
    const std::vector<std::vector<std::string>> printing{
        {"status"}, {"--json", "status", "params"}, {"inquiry"}, {"sim", "show"}, {"--help"}, {"help", "load"},
    };
    for (const auto& args : printing) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> all{"-f", "sim:lib.json"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = chgrLaunched(all, toFull());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, lost);
    }
    // No command runs after the output was lost; a command that prints
    // nothing has lost nothing.
    const Outcome stopped = chgrLaunched({"-f", "sim:lib.json", "status", "load", "1", "0"}, toFull());
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(stopped.err, lost);
    EXPECT_EQ(drive0(), "Data Transfer Element 0:Empty");
    const Outcome quiet = chgrLaunched({"-f", "sim:lib.json", "transfer", "1", "5", "inventory"}, toFull());
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

// Too little memory ends in one line at whatever allocation it meets, never
// in an abort. Below some limit the program cannot even be loaded (exit 127,
// the loader's own words); above it, chgr runs to the end.
TEST_F(StreamsTest, RunningOutOfMemoryIsOneLineAndExitOne) {
#ifdef CHGR_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit tried here";
#endif
    createLibrary("big.json", {"--slots", "60000", "--drives", "4", "--ie", "4", "--fill", "60000"});
    int outOfMemory = 0;
    for (unsigned long mib : {4ul, 8ul, 12ul, 16ul, 24ul, 32ul, 48ul, 64ul, 128ul, 256ul}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const Outcome r = chgrLaunched({"-f", "sim:big.json", "status"}, limitedTo(mib << 20));
        if (r.exitCode == 127) continue;
        if (r.exitCode == 0) {
            EXPECT_EQ(lines(r.out).size(), 1u + 4u + 60004u);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // Out of memory in the state file's reader, which names the file, or anywhere else.
        const std::string advice = "out of memory; close other programs or raise the memory limit (ulimit -v), then retry\n";
        const std::string whileReading =
            "out of memory while reading it; close other programs or raise the memory limit (ulimit -v), then retry\n";
        EXPECT_TRUE(r.err == "chgr: " + advice || r.err == "chgr: 'big.json': " + whileReading) << r.err;
        ++outOfMemory;
    }
    EXPECT_GT(outOfMemory, 0) << "no limit tried ran out of memory in chgr";
}

}  // namespace
}  // namespace chgr_test
