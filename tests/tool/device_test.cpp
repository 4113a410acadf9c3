// Which library a run uses: -f, else CHANGER, else TAPE, else the default
// library in the state directory, created on first use.
#include "chgr_runner.h"

namespace chgr_test {
namespace {

class DeviceTest : public ToolTest {
protected:
    std::string header(const Outcome& r) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto l = lines(r.out);
        return l.empty() ? "" : l.front();
    }
};

TEST_F(DeviceTest, FlagBeatsChangerBeatsTapeBeatsTheDefault) {
    createLibrary("a.json", {"--drives", "1"});
    createLibrary("b.json", {"--drives", "2"});
    createLibrary("c.json", {"--drives", "3"});
    Environment both{{"CHANGER", "sim:a.json"}, {"TAPE", "sim:b.json"}};
    EXPECT_EQ(header(chgr({"-f", "sim:c.json", "status"}, both)).substr(0, 33), "  Storage Changer sim:c.json:3 Dr");
    EXPECT_EQ(header(chgr({"status"}, both)).substr(0, 33), "  Storage Changer sim:a.json:1 Dr");
    EXPECT_EQ(header(chgr({"status"}, {{"TAPE", "sim:b.json"}})).substr(0, 33), "  Storage Changer sim:b.json:2 Dr");
    EXPECT_EQ(header(chgr({"status"}, {{"CHANGER", ""}, {"TAPE", "sim:b.json"}})).substr(0, 33),
              "  Storage Changer sim:b.json:2 Dr");
    EXPECT_FALSE(std::filesystem::exists(defaultLibrary()));
}

TEST_F(DeviceTest, TheDefaultLibraryIsCreatedOnFirstUseAndKept) {
    std::filesystem::remove_all(stateHome());
    Outcome first = chgr({"status"});
    EXPECT_EQ(header(first), "  Storage Changer sim:" + defaultLibrary().string() +
                                 ":2 Drives, 44 Slots ( 4 Import/Export )");
    ASSERT_TRUE(std::filesystem::exists(defaultLibrary()));
    ASSERT_EQ(chgr({"load", "1", "0"}).exitCode, 0);
    Outcome again = chgr({"status"});
    EXPECT_NE(again.out.find("Data Transfer Element 0:Full (Storage Element 1 Loaded)"), std::string::npos);

    // Without XDG_STATE_HOME, the library lives under ~/.local/state.
    Outcome home = chgr({"status"}, {{"XDG_STATE_HOME", std::nullopt}});
    EXPECT_EQ(home.exitCode, 0) << home.err;
    EXPECT_TRUE(std::filesystem::exists(dir() / "home" / ".local" / "state" / "chgr" / "library.json"));
}

TEST_F(DeviceTest, NamesChgrCannotOpenGiveOneLine) {
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {"/dev/nst0", "is not a library chgr can open"},
        {"bogus", "is not a library chgr can open"},
        {"iscsi://127.0.0.1:9/iqn.2000-01.org.example:none/0", "127.0.0.1:9"},  // nothing listens there
        {"/dev/sg-none", "/dev/sg-none"},
    };
    for (const Case& c : cases) {
        Outcome r = chgr({"-f", c.name, "status"});
        EXPECT_EQ(r.exitCode, 1);
        auto errLines = lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_NE(errLines[0].find(c.message), std::string::npos) << r.err;
    }
    Outcome fromTape = chgr({"status"}, {{"TAPE", "/dev/nst0"}});
    EXPECT_NE(fromTape.err.find("(from $TAPE)"), std::string::npos) << fromTape.err;
}

TEST_F(DeviceTest, HelpExplainsEachCommandWithAnExample) {
    Outcome help = chgr({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* command : {"status", "load", "unload", "transfer", "exchange", "position", "inventory",
                                "inquiry", "params", "elements", "sim create"}) {
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
        Outcome one = chgr({"help", command});
        EXPECT_EQ(one.exitCode, 0) << command << one.err;
        EXPECT_NE(one.out.find("example: chgr "), std::string::npos) << command;
    }
    // The flags and the sim group explain themselves too, and COMMAND --help
    // is chgr help COMMAND.
    for (const char* topic : {"nobarcode", "--json", "--trace", "-f", "--initiator", "sim", "sim fault", "layout"}) {
        Outcome one = chgr({"help", topic});
        EXPECT_EQ(one.exitCode, 0) << topic << one.err;
        EXPECT_NE(one.out.find("\nexample: chgr "), std::string::npos) << topic << one.out;
    }
    // How to name an iSCSI library with a CHAP account, and the safer place for its password.
    EXPECT_NE(chgr({"help", "-f"}).out.find("iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN"),
              std::string::npos);
    EXPECT_NE(chgr({"help", "-f"}).out.find("$CHGR_ISCSI_PASSWORD"), std::string::npos);
    for (const char* variable : {"CHGR_ISCSI_PASSWORD", "CHGR_INITIATOR", "(default iqn.2026-12.org.chgr:initiator)"}) {
        EXPECT_NE(help.out.find(variable), std::string::npos) << variable;
    }
    Outcome sim = chgr({"help", "sim"});
    for (const char* sub : {"create", "import", "export", "show", "fault", "layout", "power-cycle"}) {
        EXPECT_NE(sim.out.find(std::string("  sim ") + sub), std::string::npos) << sub;
    }
    EXPECT_NE(chgr({"help", "sim", "fault"}).out.find("count within one chgr run"), std::string::npos);
    EXPECT_EQ(chgr({"load", "--help"}).out, chgr({"help", "load"}).out);
    EXPECT_EQ(chgr({"sim", "layout", "-h"}).out, chgr({"help", "sim", "layout"}).out);
    EXPECT_EQ(chgr({"sim", "--help"}).out, sim.out);
}

}  // namespace
}  // namespace chgr_test
