// The yardsticks of scripts/bench write exactly what chgr writes for the
// same state file, so that every ratio the benchmark prints stands against
// the same work: the least a program must do to read the state and write
// that output.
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
