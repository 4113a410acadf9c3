// chgr on the fake /dev/sg node: every case gives, through SG_IO, exactly
// what it gives on the same simulated library opened directly.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace transports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the chgr binary against a simulated library twice, once on its state file through a sim:
// address and once through a preloaded fake SG node backed by a second copy of that file, and
// compares the results. The fixture gives each test a fresh directory holding both state files,
// and builds the environment for either route. Commands that move cartridges change those files,
// so both copies must receive the same commands in the same order to stay comparable. Tests of
// node names, defaults and access errors check the fake node's output against fixed text or a
// single direct run.
constexpr const char* kNode = "/dev/sg-fake0";

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, since an empty string matches
// at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ToolOverSgTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "chgr-sgtool-XXXXXX").string();
        // mkdtemp writes the real name into pattern in place. dir is set only after it succeeds,
        // so after a failure TearDown finds dir empty and removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::permissions(dir, fs::perms::all, fs::perm_options::add);  // for the run as another user
        direct = dir / "direct.json";
        behind = dir / "behind-sg.json";
        const auto created = run({CHGR_PATH, "sim", "create", direct.string()}, base());
        ASSERT_EQ(created.exitCode, 0) << created.all();
        // Copying the created file, rather than creating a second library, gives both routes an
        // identical starting state.
        fs::copy_file(direct, behind);
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Keeps the caller's environment out of the run: no inherited device choice or preloaded
    // library, and any state chgr keeps under its home lands in the test's own directory.
    RunOptions base() const {
        RunOptions options;
        options.timeout = 30s;
        options.env["HOME"] = dir.string();
        options.env["XDG_STATE_HOME"] = dir.string();
        options.unsetEnv = {"CHANGER", "TAPE", "LD_PRELOAD"};
        return options;
    }
    RunOptions throughSg() const {
        auto options = base();
        // Replaces the list from base() so that LD_PRELOAD is no longer in it, because the next
        // line sets that variable.
        options.unsetEnv = {"CHANGER", "TAPE"};
        options.env["LD_PRELOAD"] = FAKE_SG_LIBRARY;
        options.env["CHGR_FAKE_SG_PATH"] = kNode;
        options.env["CHGR_FAKE_SG_STATE"] = behind.string();
        // An AddressSanitizer build stops at startup when another library is loaded ahead of its
        // runtime, as the preloaded one is; this turns that check off.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        return options;
    }
    // Puts DEVICE in place of the device name in both streams, so that runs on differently named
    // devices can be compared as text: "sim:" plus the path on one side and /dev/sg-fake0 on the
    // other read the same.
    RunResult chgr(const std::string& device, const std::vector<std::string>& args, const RunOptions& options) {
        std::vector<std::string> argv{CHGR_PATH, "-f", device};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run(argv, options);
        result.out = replaceAll(result.out, device, "DEVICE");
        result.err = replaceAll(result.err, device, "DEVICE");
        return result;
    }
    // The same command on both; both libraries change alike.
    void expectSame(const std::vector<std::string>& args) {
        std::string what;
        for (const auto& word : args) what += word + " ";
        // Each run works on its own state file, so a load here is repeated on the other copy by
        // the next line. If the two ever diverge, later commands of the same test may differ as
        // well.
        const auto itself = chgr("sim:" + direct.string(), args, base());
        const auto viaSg = chgr(kNode, args, throughSg());
        EXPECT_FALSE(viaSg.timedOut) << what;
        EXPECT_EQ(viaSg.exitCode, itself.exitCode) << what << "\n" << viaSg.all();
        EXPECT_EQ(viaSg.out, itself.out) << what;
        EXPECT_EQ(viaSg.err, itself.err) << what;
    }
    void addFaultToBoth(const std::string& rule) {
        // The rule is written through the sim: address for both files, so setting a fault never
        // passes through the fake node. A failed assertion leaves only this helper, not the test
        // that called it.
        for (const auto& file : {direct, behind}) {
            const auto added = run({CHGR_PATH, "-f", "sim:" + file.string(), "sim", "fault", rule}, base());
            ASSERT_EQ(added.exitCode, 0) << added.all();
        }
    }

    fs::path dir;
    fs::path direct;
    fs::path behind;
};

TEST_F(ToolOverSgTest, EveryCommandAnswersAsOnTheLibraryItself) {
    // The order matters, because each command starts from the state the earlier ones left: the two
    // loads come before the unloads that empty the drives. Only equality is checked, so a command
    // that is refused belongs here as much as one that works.
    const std::vector<std::vector<std::string>> session{
        {"status"},
        {"inquiry"},
        {"params"},
        {"product"},
        {"ready"},
        {"elements", "slot", "1", "5"},
        {"elements", "drive"},
        {"--json", "status"},
        {"load", "3", "0"},
        {"load", "4", "1"},
        {"status"},
        {"unload"},
        {"unload", "10", "1"},
        {"transfer", "1", "35"},
        {"exchange", "2", "5"},
        {"exchange", "6", "7", "8"},
        {"position", "4"},
        {"inventory"},
        {"lock"},
        {"unlock"},
        {"open"},
        {"close"},
        {"selftest"},
        {"first", "1"},
        {"next", "1"},
        {"previous", "1"},
        {"last", "1"},
        {"unload", "1"},
        {"load", "36", "0"},  // an empty slot
        {"transfer", "99", "1"},
        {"nobarcode", "status"},
        {"--trace", "ready", "elements", "ie"},
        {"--json", "params"},
    };
    for (const auto& command : session) expectSame(command);
}

TEST_F(ToolOverSgTest, LibraryFaultsAnswerAsOnTheLibraryItself) {
    struct Case {
        const char* rule;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases{
        {"fail:A5:04/15/01", {"load", "1", "0"}},
        {"refuse-dvcid", {"status"}},
        {"busy:2", {"status"}},
        {"truncate:40", {"elements", "slot", "1", "3"}},
        {"selftest-fail", {"selftest"}},
        {"magazine-removed", {"ready"}},
        {"offline", {"status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        addFaultToBoth(c.rule);
        expectSame(c.command);
        // Clears both copies before the next case, so that each rule is tried without the one
        // before it.
        for (const auto& file : {direct, behind}) {
            (void)run({CHGR_PATH, "-f", "sim:" + file.string(), "sim", "fault", "clear"}, base());
        }
    }
}

// Whatever a configuration calls the changer's node: the Linux changer
// driver's name, mtx's default, udev's stable links (absolute, and relative
// through another link) all open the node through SG_IO.
TEST_F(ToolOverSgTest, EveryNameThatLeadsToTheNodeOpensIt) {
    fs::create_directories(dir / "tape" / "by-id");
    fs::create_directories(dir / "tape" / "by-path");
    const auto byId = dir / "tape" / "by-id" / "scsi-35000e11156ac3005-changer";
    const auto byPath = dir / "tape" / "by-path" / "pci-0000:00:10.0-sas-phy0-lun-1-changer";
    fs::create_symlink(kNode, byId);
    // A relative target is resolved from the link's own directory, so this one goes from by-path
    // to by-id and from there to the node, two links in all.
    fs::create_symlink("../by-id/" + byId.filename().string(), byPath);
    // One reference run serves all the cases, since status moves no cartridge.
    const auto itself = chgr("sim:" + direct.string(), {"status"}, base());
    struct Case {
        std::string node;  // where the fake node answers
        std::string name;  // what -f says
    };
    const Case cases[] = {
        {"/dev/sch0", "/dev/sch0"},
        {"/dev/changer", "/dev/changer"},
        {kNode, byId.string()},
        {kNode, byPath.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = throughSg();
        options.env["CHGR_FAKE_SG_PATH"] = c.node;
        // Only the name given to -f is replaced by DEVICE. For the links, output that showed the
        // resolved node instead would therefore not match the reference.
        const auto viaName = chgr(c.name, {"status"}, options);
        EXPECT_EQ(viaName.exitCode, 0) << viaName.all();
        EXPECT_EQ(viaName.out, itself.out);
        EXPECT_EQ(viaName.err, "");
    }
}

// mtx's order: -f, $CHANGER, $TAPE, then /dev/changer when it exists; a run
// that finds /dev/changer uses it and announces no simulated library.
TEST_F(ToolOverSgTest, DevChangerIsTheLibraryWhenNoneIsNamed) {
    auto options = throughSg();
    options.env["CHGR_FAKE_SG_PATH"] = "/dev/changer";
    // Calls run directly because chgr() would add -f, and the point here is that no device is
    // named.
    const auto plain = run({CHGR_PATH, "load", "3", "0", "status"}, options);
    EXPECT_EQ(plain.exitCode, 0) << plain.all();
    EXPECT_EQ(plain.err, "");
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text.
    EXPECT_EQ(plain.out.rfind("Loading media from Storage Element 3 into drive 0...done\n"
                              "  Storage Changer /dev/changer:2 Drives,",
                              0),
              0u)
        << plain.out;
    EXPECT_FALSE(fs::exists(dir / "chgr" / "library.json"));  // the default library was never made

    auto named = options;
    // The fake node still answers at /dev/changer in this run, so the output shows that $TAPE is
    // preferred to it.
    named.env["TAPE"] = "sim:" + direct.string();
    const auto fromTape = run({CHGR_PATH, "status"}, named);
    EXPECT_EQ(fromTape.exitCode, 0) << fromTape.all();
    EXPECT_NE(fromTape.out.find("Storage Changer sim:" + direct.string()), std::string::npos) << fromTape.out;
}

// The one difference: a library that cannot be reached any more is named by
// its node, in the SG device's own line.
TEST_F(ToolOverSgTest, AnUnreachableLibraryIsNamedByItsNode) {
    // Only the copy behind the node gets this fault, and the result is compared with fixed text
    // instead of a direct run.
    const auto added = run({CHGR_PATH, "-f", "sim:" + behind.string(), "sim", "fault", "unreachable-after:3"}, base());
    ASSERT_EQ(added.exitCode, 0) << added.all();
    const auto result = chgr(kNode, {"status"}, throughSg());
    EXPECT_EQ(result.exitCode, 1) << result.all();
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err, "chgr: status: DEVICE: the device cannot be reached (host status 1); check the cabling and "
                          "that the library is on (status 0xC000009D)\n");
}

TEST_F(ToolOverSgTest, AUserOutsideTheNodesGroupIsToldWhichGroupToJoin) {
    if (geteuid() != 0) GTEST_SKIP() << "running chgr as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    auto options = throughSg();
    options.env["CHGR_FAKE_SG_DENY"] = "1";
    // The run takes both the user and group of nobody; it can still enter the test directory
    // because SetUp opened its permissions.
    options.user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    const auto result = chgr(kNode, {"status"}, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1) << result.all();
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err, "chgr: DEVICE: permission denied (owner root, group tape, mode 0660); add this user to "
                          "group tape (then log in again), or run as root\n");
}

}  // namespace
}  // namespace transports_test
