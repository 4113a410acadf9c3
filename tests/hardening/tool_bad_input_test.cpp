// Bad input to chgr beyond its own command-line table: device names,
// environment values and state files that are wrong in every way a user can
// get them wrong. Each is refused with one line on standard error that starts
// "chgr: " and never shows a password, exit status 1, nothing on standard
// output, and no file in the run's directory changed (lock files aside).
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "chgr_runner.h"
#include "sim/library.h"

namespace hardening {
namespace {

using chgr_test::Environment;
using chgr_test::Outcome;

constexpr const char* kTarget = "iqn.2000-01.org.example:none";

class ToolBadInputTest : public chgr_test::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        createLibrary("lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
        std::filesystem::create_directories(dir() / "folder");
    }

    // Every regular file under dir(), with its bytes; lock files and the
    // runner's captures of the output (.stdout, .stderr) aside.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (std::filesystem::is_regular_file(entry.symlink_status()) && entry.path().extension() != ".lock" &&
                name.front() != '.') {
                out[entry.path().lexically_relative(dir()).string()] = readFile(entry.path());
            }
        }
        return out;
    }

    void expectRefused(const std::vector<std::string>& args, const Environment& env, const std::string& message) {
        const auto before = files();
        const Outcome r = chgr(args, env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto errLines = chgr_test::lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_EQ(errLines[0].rfind("chgr: ", 0), 0u) << r.err;
        EXPECT_NE(errLines[0].find(message), std::string::npos) << "wanted \"" << message << "\" in: " << r.err;
        EXPECT_EQ(errLines[0].find("secret"), std::string::npos) << "a password shown: " << r.err;
        EXPECT_EQ(files(), before) << "a file changed";
        ++cases_;
    }

    // The same bad state file given to a command that only reads and to one
    // that would change the library.
    void expectStateFileRefused(const std::string& name, const std::string& message) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"status"},
                                                        std::vector<std::string>{"load", "1", "0"}}) {
            std::vector<std::string> args{"-f", "sim:" + name};
            args.insert(args.end(), command.begin(), command.end());
            SCOPED_TRACE(name + " with " + command[0]);
            expectRefused(args, {}, message);
        }
    }

    void TearDown() override {
        std::printf("%d bad-input cases\n", cases_);
        ToolTest::TearDown();
    }

    int cases_ = 0;
};

TEST_F(ToolBadInputTest, DeviceNamesThatNameNoLibrary) {
    const std::string fifo = (dir() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("loop.json", dir() / "loop.json");
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {"", "empty device name"},
        {"sim:", "is not a library chgr can open"},
        {"sim:missing/lib.json", "there is no simulated library there"},
        {"sim:folder", "is not a regular file"},
        // Used to wait for a writer for ever.
        {"sim:fifo.json", "is not a regular file"},
        {"sim:loop.json", "loop.json"},
        {"/dev/null", "is a character device that does not answer SG_IO"},
        {"/dev/sg", "no such device"},
        {"/dev/sg9999", "no such device"},
        {"iscsi://", "not an iSCSI device name"},
        {"iscsi://127.0.0.1", "not an iSCSI device name"},
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/lun", "not an iSCSI device name"},
        {"iscsi://127.0.0.1:99999/" + std::string(kTarget) + "/0", "127.0.0.1:99999"},
        {"iscsi://user%secret@127.0.0.1:9/" + std::string(kTarget) + "/0", "127.0.0.1:9"},
        // Every number of an iSCSI name read strictly: libiscsi wrapped the LUN
        // modulo 2^32 (4294967299 reached LUN 3) and took a sign, leading
        // zeros and text after the digits.
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/4294967299", "the LUN '4294967299' is not a decimal"},
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/+3", "the LUN '+3' is not"},
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/003", "the LUN '003' is not"},
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/3?x=1", "the LUN '3?x=1' is not"},
        {"iscsi://127.0.0.1:3260/" + std::string(kTarget) + "/16384", "from 0 to 16383"},
        {"iscsi://127.0.0.1:0/" + std::string(kTarget) + "/0", "the port '0' is not a decimal number from 1 to 65535"},
        {"iscsi://127.0.0.1:65536/" + std::string(kTarget) + "/0", "the port '65536' is not"},
        {"iscsi://127.0.0.1:+80/" + std::string(kTarget) + "/0", "the port '+80' is not"},
        {"iscsi://127.0.0.1:03260/" + std::string(kTarget) + "/0", "the port '03260' is not"},
        {"iscsi://127.0.0.1:/" + std::string(kTarget) + "/0", "the port '' is not"},
        {"iscsi://[::1]:3260x/" + std::string(kTarget) + "/0", "the port '3260x' is not"},
        {"iscsi://127.0.0.1\x1b/" + std::string(kTarget) + "/0", "the host '127.0.0.1\\x1B' is not"},
        {"iscsi://127.0.0.1/iqn with spaces/0", "the target 'iqn with spaces' is not an iSCSI name"},
        // Used to show the password twice, as part of the user name.
        {"iscsi://user:secret@127.0.0.1:9/" + std::string(kTarget) + "/0", "the CHAP password follows '%'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("-f '" + c.name + "'");
        expectRefused({"-f", c.name, "status"}, {}, c.message);
    }
}

TEST_F(ToolBadInputTest, EnvironmentValuesThatNameNoLibrary) {
    const std::string unreachable = "iscsi://user@127.0.0.1:9/" + std::string(kTarget) + "/0";
    struct Case {
        const char* what;
        Environment env;
        std::string message;
    };
    const Case cases[] = {
        {"CHANGER names nothing", {{"CHANGER", "bogus"}}, "(from $CHANGER)"},
        {"CHANGER is sim: alone", {{"CHANGER", "sim:"}}, "(from $CHANGER)"},
        {"CHANGER names a folder", {{"CHANGER", "sim:folder"}}, "is not a regular file"},
        {"TAPE names a tape drive", {{"CHANGER", std::nullopt}, {"TAPE", "/dev/st0"}}, "(from $TAPE)"},
        {"CHANGER holds a password after ':'",
         {{"CHANGER", "iscsi://user:secret@127.0.0.1:9/" + std::string(kTarget) + "/0"}},
         "the CHAP password follows '%'"},
        {"CHGR_ISCSI_PASSWORD for a portal that is not there",
         {{"CHANGER", unreachable}, {"CHGR_ISCSI_PASSWORD", "secret"}}, "127.0.0.1:9"},
        {"CHGR_INITIATOR is no initiator name", {{"CHANGER", unreachable}, {"CHGR_INITIATOR", "not an iqn"}},
         "the initiator name 'not an iqn' is not an iSCSI name"},
        {"HOME is relative, no XDG_STATE_HOME", {{"XDG_STATE_HOME", std::nullopt}, {"HOME", "home"}},
         "there is no state directory"},
        {"XDG_STATE_HOME is relative, no HOME", {{"XDG_STATE_HOME", "state"}, {"HOME", std::nullopt}},
         "there is no state directory"},
        {"XDG_STATE_HOME is a file", {{"XDG_STATE_HOME", (dir() / "lib.json").string()}},
         "cannot create the state directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused({"status"}, c.env, c.message);
    }
}

TEST_F(ToolBadInputTest, StateFilesThatAreNoLibrary) {
    const std::string good = readFile(dir() / "lib.json");
    const nlohmann::json library = nlohmann::json::parse(good);
    using Edit = std::function<void(nlohmann::json&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
    };
    const Case edits[] = {
        {"an array", [](nlohmann::json& d) { d = nlohmann::json::array(); }, "must be an object"},
        {"another version", [](nlohmann::json& d) { d["version"] = 2; }, "version must be 1"},
        {"version as text", [](nlohmann::json& d) { d["version"] = "1"; }, "version must be 1"},
        {"no layout", [](nlohmann::json& d) { d.erase("layout"); }, "layout"},
        {"a count as text", [](nlohmann::json& d) { d["layout"]["slot"]["count"] = "six"; }, "layout.slot.count"},
        {"a negative count", [](nlohmann::json& d) { d["layout"]["slot"]["count"] = -1; }, "layout.slot.count"},
        {"a count too large", [](nlohmann::json& d) { d["layout"]["slot"]["count"] = 70000; }, "layout.slot.count"},
        {"overlapping ranges", [](nlohmann::json& d) { d["layout"]["ieport"]["first"] = 4097; }, "overlap"},
        {"a label twice", [](nlohmann::json& d) { d["cartridges"][1]["label"] = "TAPE001"; }, "already on another"},
        {"two cartridges in one slot", [](nlohmann::json& d) { d["cartridges"][1]["at"] = 4096; }, "second cartridge"},
        {"a cartridge nowhere", [](nlohmann::json& d) { d["cartridges"][1]["at"] = 9999; }, "not the address"},
        {"a label too long", [](nlohmann::json& d) { d["cartridges"][1]["label"] = std::string(40, 'X'); }, "at most 32"},
        {"an unknown key", [](nlohmann::json& d) { d["surprise"] = 1; }, "unknown key \"surprise\""},
        {"an unknown fault rule", [](nlohmann::json& d) { d["faults"] = {"nonsense"}; }, "fault rule \"nonsense\""},
        {"a vendor too long", [](nlohmann::json& d) { d["identity"]["vendor"] = "VENDORTOOLONG"; }, "identity.vendor"},
        {"drives missing", [](nlohmann::json& d) { d["drives"].erase(1); }, "drives lists 1"},
        {"move capabilities cut short", [](nlohmann::json& d) { d["move"] = {14, 14}; }, "move must hold four"},
        {"an attention of the wrong kind", [](nlohmann::json& d) { d["attentions"] = {"bogus"}; }, "attentions[0]"},
    };
    int n = 0;
    for (const Case& c : edits) {
        SCOPED_TRACE(c.what);
        nlohmann::json edited = library;
        c.edit(edited);
        const std::string name = "edited" + std::to_string(n++) + ".json";
        writeFile(dir() / name, edited.dump(2));
        expectStateFileRefused(name, c.message);
    }

    struct Bytes {
        const char* what;
        std::string bytes;
        std::string message;
    };
    std::string binary;
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
    const Bytes raw[] = {
        {"binary bytes", binary, "is not valid JSON"},
        {"cut in half", good.substr(0, good.size() / 2), "is not valid JSON"},
        {"trailing garbage", good + "garbage", "has more after the end of the document"},
        {"a second document after a zero byte", good + std::string(1, '\0') + good, "has more after the end of the document"},
        {"only spaces", std::string(100, ' '), "is not valid JSON"},
    };
    for (const Bytes& c : raw) {
        SCOPED_TRACE(c.what);
        const std::string name = "raw" + std::to_string(n++) + ".json";
        writeFile(dir() / name, c.bytes);
        expectStateFileRefused(name, c.message);
    }

    // Larger than any library's file (sparse: no disk is used).
    const std::filesystem::path huge = dir() / "huge.json";
    writeFile(huge, "{");
    std::filesystem::resize_file(huge, std::uintmax_t{257} << 20);
    {
        SCOPED_TRACE("a file too large");
        const Outcome r = chgr({"-f", "sim:huge.json", "status"});
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(chgr_test::lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("is larger than any library's state file"), std::string::npos) << r.err;
        EXPECT_EQ(std::filesystem::file_size(huge), std::uintmax_t{257} << 20);
        ++cases_;
    }
    std::filesystem::remove(huge);
}

// Wherever a password comes from and however the name that holds it is
// spelled, no output of the run shows it: standard output, standard error,
// the trace, JSON.
TEST_F(ToolBadInputTest, NoPasswordReachesAnyOutput) {
    const std::string portal = "127.0.0.1:9/iqn.x:y/0";
    const std::string fromEnvironment = "Env-S3cret-pw";
    createLibrary("u%S3cretPW@lib.json", {"--slots", "4", "--drives", "1", "--ie", "1", "--fill", "2"});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Environment env;
        int exitCode;
    };
    const Case cases[] = {
        {"iscsi:/", {"-f", "iscsi:/u%S3cretPW@" + portal, "status"}, {}, 1},
        {"iscsi: alone", {"-f", "iscsi:u%S3cretPW@" + portal, "status"}, {}, 1},
        {"iscsi//", {"-f", "iscsi//u%S3cretPW@" + portal, "status"}, {}, 1},
        {"no scheme", {"-f", "u%S3cretPW@" + portal, "status"}, {}, 1},
        {"another spelling and ':'", {"-f", "ISCSI://u:S3cretPW@" + portal, "status"}, {}, 1},
        {"a space in the password", {"-f", "iscsi://u%S3cret PW@" + portal, "status"}, {}, 1},
        {"a well-formed URL, traced", {"--trace", "-f", "iscsi://u%S3cretPW@" + portal, "status"}, {}, 1},
        {"$CHANGER", {"status"}, {{"CHANGER", "iscsi:/u%S3cretPW@" + portal}}, 1},
        {"$TAPE", {"status"}, {{"CHANGER", std::nullopt}, {"TAPE", "u%S3cretPW@" + portal}}, 1},
        {"a URL as a command", {"iscsi://u%S3cretPW@127.0.0.1/iqn.x/0", "status"}, {}, 1},
        {"a URL for a number", {"-f", "sim:lib.json", "load", "iscsi://u%S3cretPW@h/iqn.x/0"}, {}, 1},
        {"a URL for an option's number", {"sim", "create", "x.json", "--slots", "u%S3cretPW@h"}, {}, 1},
        {"a URL for a fault rule", {"-f", "sim:lib.json", "sim", "fault", "u:S3cretPW@h"}, {}, 1},
        {"a state file's name", {"-f", "sim:u%S3cretPW@lib.json", "--trace", "status", "--json", "status"}, {}, 0},
        {"$CHGR_ISCSI_PASSWORD for a number", {"-f", "sim:lib.json", "load", fromEnvironment},
         {{"CHGR_ISCSI_PASSWORD", fromEnvironment}}, 1},
        {"$CHGR_ISCSI_PASSWORD as the device", {"status"},
         {{"CHANGER", fromEnvironment + "\n"}, {"CHGR_ISCSI_PASSWORD", fromEnvironment + "\n"}}, 1},
        {"$CHGR_ISCSI_PASSWORD inside a long word", {"-f", "sim:lib.json", "sim", "fault",
                                                     std::string(190, 'x') + fromEnvironment},
         {{"CHGR_ISCSI_PASSWORD", fromEnvironment}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = chgr(c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        for (const std::string& secret : {std::string("S3cret"), fromEnvironment, std::string("Env-S3")}) {
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "shown: " << r.out << r.err;
        }
        if (c.exitCode == 1) {
            ASSERT_EQ(chgr_test::lines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("chgr: ", 0), 0u) << r.err;
        }
        ++cases_;
    }
}

// A secret is masked at any length: one shorter than any rule of thumb
// (here a cartridge's label, which the status report and the trace show)
// shows nowhere either, whichever variable holds it.
TEST_F(ToolBadInputTest, AShortPasswordShowsNowhere) {
    createLibrary("labels.json", {"--slots", "4", "--drives", "1", "--ie", "1", "--fill", "3"});
    for (const char* variable : {"CHGR_ISCSI_PASSWORD", "CHGR_SERVE_PASSWORD"}) {
        for (const std::string password : {"TAPE002", "E00"}) {
            SCOPED_TRACE(std::string(variable) + "=" + password);
            const Outcome r = chgr({"-f", "sim:labels.json", "--trace", "status", "--json", "status"},
                                   {{variable, password}});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << "shown: " << r.out << r.err;
            EXPECT_NE(r.out.find("***"), std::string::npos) << r.out;
            ++cases_;
        }
    }
}

// The state file reader quotes an unknown key and cuts it short: the run's
// secrets are masked before the cut, so that no part of the password is left
// behind.
TEST_F(ToolBadInputTest, TheStateFileReaderMasksTheRunsSecretsBeforeItCuts) {
    createLibrary("keyed.json", {"--slots", "4", "--drives", "1"});
    const std::string password = "Env-S3cret-pw";
    std::string text = readFile(dir() / "keyed.json");
    text.insert(text.find('{') + 1, "\"" + std::string(190, 'x') + password + "\": 1,");
    writeFile(dir() / "keyed.json", text);
    const Outcome r = chgr({"-f", "sim:keyed.json", "status"}, {{"CHGR_ISCSI_PASSWORD", password}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("unknown key"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("Env-S3"), std::string::npos) << "shown: " << r.err;
    ++cases_;
}

// Text from outside in a message is quoted, with its control characters
// escaped and its length bounded: it cannot add a spoofed "chgr: " line,
// drive the terminal or make a line as long as itself.
TEST_F(ToolBadInputTest, TextFromOutsideIsQuotedEscapedAndCut) {
    const std::string longWord(100000, 'w');
    const auto expectShownSafely = [&](const Outcome& r) {
        ASSERT_FALSE(r.err.empty());
        const std::string line = r.err.substr(0, r.err.size() - 1);
        EXPECT_LE(line.size(), 1000u) << "a line as long as its input";
        for (char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control character " << int(byte) << " in " << line;
        }
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Environment env;
        std::string message;
    };
    const Case cases[] = {
        {"a command", {"frobnicate\nchgr: fake"}, {}, "unknown command 'frobnicate\\nchgr: fake'"},
        {"a number", {"-f", "sim:lib.json", "load", "1\x1b[2J"}, {}, "'1\\x1B[2J' is not a slot number"},
        {"an option", {"status", "--bogus\x1b]0;x\x07"}, {}, "unknown option '--bogus\\x1B]0;x\\x07'"},
        {"a command's option", {"sim", "create", "x.json", "--bogus\r"}, {}, "unknown option '--bogus\\r'"},
        {"an option's value", {"sim", "create", "x.json", "--slots", "1\n2"}, {}, "not '1\\n2'"},
        {"a vendor string", {"sim", "create", "x.json", "--vendor", "\x1b[31mRED\x1b[0m"}, {}, "\"\\x1B[31mRED\\x1B[0m\""},
        {"a label pattern", {"sim", "create", "x.json", "--labels", "T%d%d\n"}, {}, "label pattern \"T%d%d\\n\""},
        {"a fault rule", {"-f", "sim:lib.json", "sim", "fault", "x\nchgr: fake"}, {}, "fault rule \"x\\nchgr: fake\""},
        {"a device name", {"-f", "sim:a\nb.json", "status"}, {}, "'sim:a\\nb.json'"},
        {"$CHANGER", {"status"}, {{"CHANGER", "bogus\nchgr: fake"}}, "'bogus\\nchgr: fake' (from $CHANGER)"},
        {"a long command", {longWord}, {}, "unknown command 'www"},
        {"a long number", {"-f", "sim:lib.json", "load", std::string(100000, '9')}, {}, "...' is too large"},
        {"a long device name", {"-f", "sim:" + longWord, "status"}, {}, "(File name too long)"},
        {"a long fault rule", {"-f", "sim:lib.json", "sim", "fault", longWord}, {}, "www...\" is not one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.args, c.env, c.message);
        expectShownSafely(chgr(c.args, c.env));
    }

    // The name of a state file, as the simulated library's own lines quote it.
    writeFile(dir() / "bad\x1b[31m.json", "{");
    expectStateFileRefused("bad\x1b[31m.json", "'bad\\x1B[31m.json': is not valid JSON");

    const nlohmann::json library = nlohmann::json::parse(readFile(dir() / "lib.json"));
    using Edit = std::function<void(nlohmann::json&)>;
    struct StateCase {
        const char* what;
        Edit edit;
        std::string message;
    };
    const StateCase edits[] = {
        {"a key", [](nlohmann::json& d) { d["surprise\nchgr: fake"] = 1; }, "unknown key \"surprise\\nchgr: fake\""},
        {"a long key", [&](nlohmann::json& d) { d[longWord] = 1; }, "unknown key \"www"},
        {"a long label", [](nlohmann::json& d) { d["cartridges"][1]["label"] = "\x1b[2J" + std::string(40, 'X'); },
         "label \"\\x1B[2JXXX"},
        {"a fault rule", [](nlohmann::json& d) { d["faults"] = {"nonsense\n\x1b[2J"}; },
         "fault rule \"nonsense\\n\\x1B[2J\""},
    };
    int n = 0;
    for (const StateCase& c : edits) {
        SCOPED_TRACE(c.what);
        nlohmann::json edited = library;
        c.edit(edited);
        const std::string name = "shown" + std::to_string(n++) + ".json";
        writeFile(dir() / name, edited.dump(2));
        expectStateFileRefused(name, c.message);
        expectShownSafely(chgr({"-f", "sim:" + name, "status"}));
    }
}

TEST_F(ToolBadInputTest, AStateFileInUseByAnotherRun) {
    auto held = sim::Library::open(dir() / "lib.json");
    ASSERT_TRUE(held.ok()) << held.error().message;
    // The tool waits a few seconds for the other run before it gives up:
    // one command is enough.
    expectRefused({"-f", "sim:lib.json", "load", "1", "0"}, {}, "is in use by another run");
}

}  // namespace
}  // namespace hardening
