// The yardsticks of scripts/bench write exactly what chgr writes for the
// same state file, so that every ratio the benchmark prints stands against
// the same work: the least a program must do to read the state and write
// that output.
#include <algorithm>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

class YardstickTest : public ToolTest {
protected:
    Outcome yardstick(const char* program, const std::string& library) {
        Launch launch;
        launch.program = program;
        return chgrLaunched({library}, launch);
    }
};

TEST_F(YardstickTest, WritesChgrsStatusAndJsonStatusByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::string> create;
        std::vector<std::string> then;  // commands that give the library its state
    };
    const Case cases[] = {
        {"bench.json", {"--slots", "3000", "--fill", "3000", "--labels", "TP%06dL8"}, {}},
        // Drives loaded from slots and from a port, cartridges without
        // labels, labels in ports, empty slots.
        {"mixed.json",
         {"--slots", "6", "--drives", "3", "--ie", "2", "--fill", "4", "--no-labels"},
         {"load", "1", "0", "sim", "import", "7", "CLN001L1", "transfer", "7", "5", "load", "5", "1", "sim", "import",
          "8", "IEP001", "load", "8", "2", "sim", "import", "7", "XYZ999"}},
        {"quotes.json", {"--slots", "3", "--drives", "1", "--ie", "1", "--fill", "3", "--labels", "Q\"\\%d"}, {}},
        {"nodrives.json", {"--slots", "2", "--drives", "0", "--ie", "0", "--fill", "0"}, {}},
    };
    for (const Case& c : cases) {
        createLibrary(c.name, c.create);
        if (!c.then.empty()) {
            ASSERT_EQ(on(c.name, c.then).exitCode, 0) << c.name;
        }
        Outcome text = on(c.name, {"status"});
        Outcome json = on(c.name, {"--json", "status"});
        ASSERT_EQ(text.exitCode, 0) << c.name << ": " << text.err;
        ASSERT_EQ(json.exitCode, 0) << c.name << ": " << json.err;
        Outcome textYardstick = yardstick(TEXT_YARDSTICK_PATH, c.name);
        Outcome jsonYardstick = yardstick(JSON_YARDSTICK_PATH, c.name);
        EXPECT_EQ(textYardstick.exitCode, 0) << textYardstick.err;
        EXPECT_EQ(jsonYardstick.exitCode, 0) << jsonYardstick.err;
        EXPECT_EQ(textYardstick.out, text.out) << c.name;
        EXPECT_EQ(jsonYardstick.out, json.out) << c.name;
    }
}

// The yardstick of a move writes back what chgr's save wrote, byte for
// byte, with the same mode, and leaves nothing else behind.
TEST_F(YardstickTest, RewritesTheStateFileAsChgrSavesIt) {
    createLibrary("moves.json", {"--slots", "3000", "--fill", "2999", "--labels", "TP%06dL8"});
    std::filesystem::permissions(dir() / "moves.json", std::filesystem::perms(0640));
    for (const std::vector<std::string>& move : {std::vector<std::string>{"load", "3", "0"},
                                                 std::vector<std::string>{"unload", "3000", "0"}}) {
        ASSERT_EQ(on("moves.json", move).exitCode, 0) << move[0];
        const std::string saved = readFile(dir() / "moves.json");
        Outcome r = yardstick(REWRITE_YARDSTICK_PATH, "moves.json");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(dir() / "moves.json"), saved) << move[0];
        EXPECT_EQ(std::filesystem::status(dir() / "moves.json").permissions(), std::filesystem::perms(0640));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        if (entry.path().filename().string().starts_with("moves.json")) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"moves.json", "moves.json.lock"}));
}

// A state the yardsticks do not model is refused, never written as
// something chgr would not print.
TEST_F(YardstickTest, RefusesAStateItDoesNotModel) {
    createLibrary("noreader.json", {"--slots", "2", "--fill", "1", "--no-barcode-reader"});
    for (const char* program : {TEXT_YARDSTICK_PATH, JSON_YARDSTICK_PATH}) {
        Outcome r = yardstick(program, "noreader.json");
        EXPECT_EQ(r.exitCode, 1) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_NE(r.err.find("no bar-code reader"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace chgr_test
