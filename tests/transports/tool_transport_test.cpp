// chgr itself on a tgt library over iSCSI (the SG_IO side is in
// tool_sg_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iscsi_proxy.h"
#include "process.h"
#include "tgt_fixture.h"

namespace transports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// A failure as the tool reports it: exit 1, and one line of its own (a
// sense report before it is the mtx way and allowed), last on stderr.
void expectOneLineFailure(const RunResult& result, const std::string& what) {
    EXPECT_FALSE(result.timedOut) << what << ": chgr did not end";
    EXPECT_EQ(result.exitCode, 1) << what << "\n" << result.all();
    int ownLines = 0;
    for (const auto& line : lines(result.err)) ownLines += line.starts_with("chgr:") ? 1 : 0;
    EXPECT_EQ(ownLines, 1) << what << "\n" << result.err;
    const auto errLines = lines(result.err);
    ASSERT_FALSE(errLines.empty()) << what;
    EXPECT_TRUE(errLines.back().starts_with("chgr: ")) << what << "\n" << result.err;
}

std::string padded(const std::string& label) { return label + std::string(32 - label.size(), ' '); }

class ToolOverIscsiTest : public TgtTest {
protected:
    RunResult chgr(const std::vector<std::string>& args, RunOptions options = {}) {
        std::vector<std::string> argv{CHGR_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The caller's settings win; the rest of this environment is left out.
        options.timeout = 30s;
        options.env.emplace("HOME", home());
        options.env.emplace("XDG_STATE_HOME", home());
        options.unsetEnv = {"CHANGER", "TAPE", "CHGR_INITIATOR", "CHGR_ISCSI_PASSWORD",
                            "LIBISCSI_CHAP_USERNAME", "LIBISCSI_CHAP_PASSWORD"};
        return run(argv, options);
    }
    RunResult onTarget(const std::vector<std::string>& args) {
        std::vector<std::string> all{"-f", target->changerUrl()};
        all.insert(all.end(), args.begin(), args.end());
        return chgr(all);
    }
    // COMMAND on the changer, reached through PROXY.
    RunResult throughProxy(const IscsiProxy& proxy, const std::vector<std::string>& command) {
        std::vector<std::string> args{"-f", "iscsi://" + proxy.portal() + "/" + TgtTarget::kTargetName + "/" +
                                                std::to_string(target->changerLun())};
        args.insert(args.end(), command.begin(), command.end());
        return chgr(args);
    }
    std::string home() {
        if (home_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "chgr-home-XXXXXX").string();
            home_ = mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
        }
        return home_;
    }
    void TearDown() override {
        if (!home_.empty() && home_ != "/tmp") fs::remove_all(home_);
        TgtTest::TearDown();
    }
    std::string home_;
};

TgtLibraryShape loadedLibrary() {
    auto shape = standardLibrary();
    shape.moves = {{1004, 501}};  // T005 into the second drive
    return shape;
}

TEST_F(ToolOverIscsiTest, StatusShowsTheConfiguredLibraryLineForLine) {
    ASSERT_NO_FATAL_FAILURE(startTarget(loadedLibrary()));
    if (!target) return;
    const auto result = onTarget({"status"});
    ASSERT_EQ(result.exitCode, 0) << result.all();
    std::vector<std::string> expected{
        "  Storage Changer " + target->changerUrl() + ":2 Drives, 24 Slots ( 4 Import/Export )",
        "Data Transfer Element 0:Empty",
        "Data Transfer Element 1:Full (Storage Element 5 Loaded):VolumeTag = " + padded("T005"),
    };
    const std::map<int, std::string> slots{{1, "T001"}, {2, "T002"}, {3, "T003"}, {4, "T004"}, {10, "CLN001"}};
    for (int slot = 1; slot <= 20; ++slot) {
        const auto found = slots.find(slot);
        expected.push_back("      Storage Element " + std::to_string(slot) +
                           (found != slots.end() ? ":Full :VolumeTag=" + padded(found->second) : ":Empty"));
    }
    expected.push_back("      Storage Element 21 IMPORT/EXPORT:Full :VolumeTag=" + padded("IE001"));
    for (int port = 22; port <= 24; ++port) {
        expected.push_back("      Storage Element " + std::to_string(port) + " IMPORT/EXPORT:Empty");
    }
    const auto got = lines(result.out);
    ASSERT_EQ(got.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
}

// tgt answers READ ELEMENT STATUS with every element from the starting one
// to the end, whatever NUMBER OF ELEMENTS says: a status of more than 4,096
// slots still costs the start, the parameters, and one size probe and one
// full read per element type, and shows every slot once.
TEST_F(ToolOverIscsiTest, StatusOfALargeLibrarySendsOneProbeAndOneReadPerElementType) {
    auto shape = standardLibrary();
    shape.slots.count = 5000;
    ASSERT_NO_FATAL_FAILURE(startTarget(shape));
    if (!target) return;
    const auto result = onTarget({"--trace", "status"});
    ASSERT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
    std::vector<std::string> sent;
    bool attentionBefore = false;
    for (const auto& line : lines(result.err)) {
        if (line.starts_with("chgr: trace:   > ")) {
            // A command is sent again only where the library asked for it.
            if (line.find("attempt 1,") == std::string::npos) {
                EXPECT_TRUE(attentionBefore) << line;
            } else {
                sent.push_back(line.substr(17, 2));
            }
            attentionBefore = false;
        }
        if (line.find("(Unit Attention") != std::string::npos) attentionBefore = true;
    }
    const std::vector<std::string> expected{"1A", "12",                                // the start
                                            "1A", "1A", "1A",                          // the parameters
                                            "B8", "B8", "B8", "B8", "B8", "B8"};       // drives, slots, ports
    EXPECT_EQ(sent, expected) << result.err.substr(0, 4000);
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 1u + 2u + 5000u + 4u) << result.out.substr(0, 400);
    for (int slot = 1; slot <= 5000; ++slot) {
        ASSERT_TRUE(out[2 + slot].starts_with("      Storage Element " + std::to_string(slot) + ":")) << out[2 + slot];
    }
}

// The LUN is judged from the start's own INQUIRY: the first command of the
// session is the start's MODE SENSE, not an INQUIRY of the transport's. A
// relay that drops the session at the first INQUIRY shows which came first.
TEST_F(ToolOverIscsiTest, TheSessionBeginsWithTheStartNotAnInquiryOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto proxy = IscsiProxy::start(target->port(), 0x12, IscsiProxy::Cut::Drop);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    const auto result = throughProxy(**proxy, {"--trace", "status"});
    EXPECT_TRUE((*proxy)->cut()) << result.err;
    EXPECT_EQ(result.exitCode, 1) << result.all();
    const auto modeSense = result.err.find("> 1A 08 1D 00 18 00  MODE SENSE(6)");
    const auto inquiry = result.err.find("> 12 00 00 00 68 00  INQUIRY");
    ASSERT_NE(modeSense, std::string::npos) << result.err;
    EXPECT_LT(modeSense, inquiry) << result.err;
}

TEST_F(ToolOverIscsiTest, LoadUnloadAndTransferChangeWhatTgtReports) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const auto load = onTarget({"load", "2", "0"});
    ASSERT_EQ(load.exitCode, 0) << load.all();
    EXPECT_EQ(load.out, "Loading media from Storage Element 2 into drive 0...done\n");
    {
        auto device = connectReady();
        ASSERT_TRUE(device);
        const auto drives = readElements(*device, 4, 500, 1);
        ASSERT_FALSE(drives.elements.empty());
        EXPECT_TRUE(drives.elements[0].full);
        EXPECT_EQ(drives.elements[0].label, "T002");
    }
    const auto unload = onTarget({"unload"});
    ASSERT_EQ(unload.exitCode, 0) << unload.all();
    EXPECT_EQ(unload.out, "Unloading drive 0 into Storage Element 2...done\n");
    const auto transfer = onTarget({"transfer", "1", "6"});
    ASSERT_EQ(transfer.exitCode, 0) << transfer.all();

    auto device = connectReady();
    ASSERT_TRUE(device);
    const auto drives = readElements(*device, 4, 500, 1);
    ASSERT_FALSE(drives.elements.empty());
    EXPECT_FALSE(drives.elements[0].full);
    const auto slots = readElements(*device, 2, 1000, 6);
    ASSERT_GE(slots.elements.size(), 6u);
    EXPECT_FALSE(slots.elements[0].full);
    EXPECT_EQ(slots.elements[1].label, "T002");
    EXPECT_TRUE(slots.elements[5].full);
    EXPECT_EQ(slots.elements[5].label, "T001");
}

TEST_F(ToolOverIscsiTest, RefusedCommandsEndWithOneLineAndExitOne) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    // tgt refuses what it lacks by the operation code (ASC 20h): that is what
    // the line says, not that chgr params would tell what the library supports.
    const std::string lacking = "the library does not support this command";
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"exchange", "1", "2"}, lacking},
        {{"position", "3"}, lacking},
        {{"lock"}, lacking},
        {{"unlock"}, lacking},
        {{"selftest"}, lacking},
        {{"open"}, "see chgr params"},  // not announced, so never sent
        {{"close"}, "see chgr params"},
        // mtx's line for the same library, with its device address (slots from 1000).
        {{"load", "6", "0"}, "chgr: Source Element Address 1005 is Empty"},
        {{"load", "1", "7"}, "there is no drive 7"},
    };
    for (const auto& [command, says] : refused) {
        std::string what;
        for (const auto& word : command) what += word + " ";
        const auto result = onTarget(command);
        expectOneLineFailure(result, what);
        EXPECT_NE(lines(result.err).back().find(says), std::string::npos) << what << "\n" << result.err;
    }
}

// A library may hold two cartridges with one label (the simulated library
// refuses that, tgt does not): a label that names two slots names none.
TEST_F(ToolOverIscsiTest, ALabelOnTwoCartridgesNamesNoSlot) {
    auto shape = standardLibrary();
    shape.cartridges.push_back({1007, "T002"});
    ASSERT_NO_FATAL_FAILURE(startTarget(shape));
    if (!target) return;
    const auto twice = onTarget({"load", "T002", "0"});
    expectOneLineFailure(twice, "load T002 0");
    EXPECT_EQ(lines(twice.err).back(), "chgr: load T002 0: 2 cartridges are labelled 'T002' (Storage Elements 2 and "
                                       "8); name the slot by its number");
    const auto once = onTarget({"load", "T003", "0"});
    EXPECT_EQ(once.exitCode, 0) << once.all();
    EXPECT_EQ(once.out, "Loading media from Storage Element 3 into drive 0...done\n");
}

TEST_F(ToolOverIscsiTest, AQenR4FamilyProductReportsExchangeAndPortOpen) {
    auto shape = standardLibrary();
    shape.product = "QEN R4 Family";
    ASSERT_NO_FATAL_FAILURE(startTarget(shape));
    if (!target) return;
    const auto params = onTarget({"params"});
    ASSERT_EQ(params.exitCode, 0) << params.all();
    std::string features;
    for (const auto& line : lines(params.out)) {
        if (line.starts_with("Features0:")) features = line;
    }
    EXPECT_NE(features.find(" EXCHANGE_MEDIA"), std::string::npos) << features;
    EXPECT_NE(features.find(" OPEN_IEPORT"), std::string::npos) << features;
    // What the product class announces, tgt still lacks.
    for (const char* command : {"open", "close"}) {
        const auto refused = onTarget({command});
        expectOneLineFailure(refused, command);
        EXPECT_NE(refused.err.find("the library does not support this command"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("chgr params"), std::string::npos) << refused.err;
    }
}

TEST_F(ToolOverIscsiTest, AnUnknownProductReportsNeither) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const auto params = onTarget({"params"});
    ASSERT_EQ(params.exitCode, 0) << params.all();
    EXPECT_EQ(params.out.find("EXCHANGE_MEDIA"), std::string::npos) << params.out;
    EXPECT_EQ(params.out.find("OPEN_IEPORT"), std::string::npos) << params.out;
}

TEST_F(ToolOverIscsiTest, UnreachablePortalWrongTargetAndMissingLunEndWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const std::string base = "iscsi://" + target->portal() + "/";
    const std::string closedPortal = "127.0.0.1:" + std::to_string(closedPort());
    const std::vector<std::pair<std::string, std::string>> urls{
        {"iscsi://" + closedPortal + "/" + TgtTarget::kTargetName + "/3", closedPortal},
        {base + "iqn.2026-12.org.chgr.test:elsewhere/3", target->portal()},
        {base + TgtTarget::kTargetName + "/12", "LUN 12"},
        {base + TgtTarget::kTargetName + "/1", "is not a medium changer (device type 1)"},
    };
    for (const auto& [url, mention] : urls) {
        const auto result = chgr({"-f", url, "status"});
        expectOneLineFailure(result, url);
        EXPECT_TRUE(result.out.empty()) << url << "\n" << result.out;
        EXPECT_NE(result.err.find(mention), std::string::npos) << url << "\n" << result.err;
    }
}

// A target that takes the connection and then says nothing: chgr gives up
// at its connect timeout instead of hanging.
TEST_F(ToolOverIscsiTest, AStalledTargetEndsWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    ASSERT_EQ(kill(target->pid(), SIGSTOP), 0);
    const auto result = onTarget({"status"});
    kill(target->pid(), SIGCONT);
    expectOneLineFailure(result, "a stalled target");
    EXPECT_NE(result.err.find(target->portal()), std::string::npos) << result.err;
}

// A session that goes away under a command, and a command that is never
// answered (it ends at the miniport's own timeout for it): one line that
// names the portal, not the generic advice to check a cable.
TEST_F(ToolOverIscsiTest, ALostOrUnansweredSessionEndsWithOneLineNamingThePortal) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::uint8_t opcode;
        IscsiProxy::Cut cut;
        const char* says;
    };
    const Case cases[] = {
        {"dropped at READ ELEMENT STATUS", {"status"}, 0xB8, IscsiProxy::Cut::Drop, "lost the connection"},
        {"unanswered PREVENT ALLOW MEDIUM REMOVAL", {"lock"}, 0x1E, IscsiProxy::Cut::Stall, "did not answer within 10 s"},
    };
    for (const auto& c : cases) {
        auto proxy = IscsiProxy::start(target->port(), c.opcode, c.cut);
        ASSERT_TRUE(proxy.ok()) << proxy.error().message;
        const auto result = throughProxy(**proxy, c.command);
        EXPECT_TRUE((*proxy)->cut()) << c.name << ": the command never came";
        expectOneLineFailure(result, c.name);
        EXPECT_EQ(lines(result.err).size(), 1u) << c.name << "\n" << result.err;
        EXPECT_NE(result.err.find("iSCSI portal " + (*proxy)->portal()), std::string::npos) << c.name << "\n" << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.name << "\n" << result.err;
        // libiscsi's text of an earlier command (the login's unit attention) is not the reason.
        EXPECT_EQ(result.err.find("SENSE KEY"), std::string::npos) << c.name << "\n" << result.err;
    }
}

// A move whose answer never came may have been carried out: the run says
// the outcome is unknown rather than that the move failed, whose retry
// would then fail or move another cartridge. Here tgt does move it when the
// command is passed on, and does not when the connection drops first; the
// tool cannot tell the two apart, and says so in both.
TEST_F(ToolOverIscsiTest, AMoveWhoseAnswerWasLostHasAnUnknownOutcome) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    struct Case {
        const char* name;
        std::vector<std::string> command;
        IscsiProxy::Cut cut;
        bool moved;
    };
    const Case cases[] = {
        {"the answer to a load dropped", {"load", "2", "0"}, IscsiProxy::Cut::DropAnswer, true},
        {"the connection dropped at a transfer", {"transfer", "3", "6"}, IscsiProxy::Cut::Drop, false},
    };
    for (const auto& c : cases) {
        auto proxy = IscsiProxy::start(target->port(), 0xA5, c.cut);
        ASSERT_TRUE(proxy.ok()) << proxy.error().message;
        const auto result = throughProxy(**proxy, c.command);
        EXPECT_TRUE((*proxy)->cut()) << c.name << ": the move never came";
        expectOneLineFailure(result, c.name);
        EXPECT_EQ(lines(result.err).size(), 1u) << c.name << "\n" << result.err;
        EXPECT_NE(result.err.find("MOVE MEDIUM from element address "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("iSCSI portal " + (*proxy)->portal()), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("the library may have moved it; check with chgr status before retrying"),
                  std::string::npos)
            << c.name << "\n" << result.err;
        EXPECT_EQ(result.err.find("Failed"), std::string::npos) << c.name << "\n" << result.err;
        EXPECT_EQ(result.err.find("then retry"), std::string::npos) << c.name << "\n" << result.err;
    }
    auto device = connectReady();
    ASSERT_TRUE(device);
    const auto drives = readElements(*device, 4, 500, 1);
    ASSERT_FALSE(drives.elements.empty());
    EXPECT_TRUE(drives.elements[0].full) << "tgt carried out the load whose answer was lost";
    const auto slots = readElements(*device, 2, 1000, 6);
    ASSERT_GE(slots.elements.size(), 6u);
    EXPECT_TRUE(slots.elements[2].full) << "the transfer never reached tgt";
    EXPECT_FALSE(slots.elements[5].full);
}

// A connection that ends or goes wrong during the login is no refusal by
// the target: the line says what happened, not to check the target name or
// the initiator's access.
TEST_F(ToolOverIscsiTest, ALoginCutShortIsNotReportedAsARefusal) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    struct Case {
        IscsiProxy::Cut cut;
        const char* says;
    };
    const Case cases[] = {
        {IscsiProxy::Cut::LoginClosed, "closed the connection during the login"},
        {IscsiProxy::Cut::LoginReset, "reset the connection during the login"},
        {IscsiProxy::Cut::LoginGarbage, "answered the login with something that is not iSCSI"},
    };
    for (const auto& c : cases) {
        auto proxy = IscsiProxy::start(target->port(), 0, c.cut);
        ASSERT_TRUE(proxy.ok()) << proxy.error().message;
        const auto result = throughProxy(**proxy, {"status"});
        EXPECT_TRUE((*proxy)->cut()) << c.says << ": no login came";
        expectOneLineFailure(result, c.says);
        EXPECT_NE(result.err.find("iSCSI portal " + (*proxy)->portal() + " " + c.says), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("refused"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("--initiator"), std::string::npos) << result.err;
    }
}

// Started with standard error closed, the iSCSI socket would become
// descriptor 2: the trace went into the session, and the run died of
// SIGPIPE. Each closed one is /dev/null instead, and the run does its work.
TEST_F(ToolOverIscsiTest, ClosedStandardDescriptorsTakeNoSocket) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        RunOptions options;
        options.closed = closed;
        const auto load = chgr({"-f", target->changerUrl(), "--trace", "status", "load", "2", "0"}, options);
        EXPECT_EQ(load.exitCode, 0) << closed.size() << " closed";
        const auto unload = chgr({"-f", target->changerUrl(), "--trace", "unload"}, options);
        EXPECT_EQ(unload.exitCode, 0) << closed.size() << " closed";
    }
    const auto status = onTarget({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    EXPECT_NE(status.out.find("Data Transfer Element 0:Empty"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Storage Element 2:Full"), std::string::npos) << status.out;
}

TEST_F(ToolOverIscsiTest, AChapPasswordAppearsInNoOutput) {
    ASSERT_NO_FATAL_FAILURE(startTarget(loadedLibrary()));
    if (!target) return;
    const std::string password = "Xq7-chap-secret";
    ASSERT_TRUE(target->requireChap("chgr", password).ok());
    const auto url = target->urlWithCredentials("chgr", password);
    const auto masked = "iscsi://chgr%***@" + target->portal() + "/" + TgtTarget::kTargetName + "/" +
                        std::to_string(target->changerLun());
    const std::vector<std::vector<std::string>> commands{
        {"-f", url, "status"},
        {"-f", url, "--trace", "status"},
        {"-f", url, "--json", "status"},
        {"-f", url, "--trace", "params", "inquiry", "product"},
        {"-f", url, "--trace", "exchange", "1", "2"},
        {"-f", target->urlWithCredentials("chgr", password + "-wrong"), "status"},
        {"-f", url + "/extra", "status"},
    };
    for (const auto& command : commands) {
        const auto result = chgr(command);
        EXPECT_EQ(result.all().find(password), std::string::npos) << command.back() << "\n" << result.all();
    }
    const auto status = chgr({"-f", url, "status"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    EXPECT_TRUE(status.out.starts_with("  Storage Changer " + masked + ":")) << status.out;

    // From the environment, with the user alone in the URL.
    RunOptions fromEnvironment;
    fromEnvironment.env["CHGR_ISCSI_PASSWORD"] = password;
    const std::string userOnly = "iscsi://chgr@" + target->portal() + "/" + TgtTarget::kTargetName + "/" +
                                 std::to_string(target->changerLun());
    const auto viaEnvironment = chgr({"-f", userOnly, "--trace", "status"}, fromEnvironment);
    EXPECT_EQ(viaEnvironment.exitCode, 0) << viaEnvironment.all();
    EXPECT_EQ(viaEnvironment.all().find(password), std::string::npos) << viaEnvironment.all();
}

TEST_F(ToolOverIscsiTest, TheInitiatorNameComesFromTheFlagOrTheEnvironment) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const std::string initiator = "iqn.2026-12.org.chgr.test:backup-host";
    ASSERT_TRUE(target->admin({"--mode", "target", "--op", "unbind", "--tid", "1", "--initiator-address", "ALL"}).ok());
    ASSERT_TRUE(target->admin({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-name", initiator}).ok());

    // The refusal names the initiator that was sent, the built-in default here.
    const auto refused = onTarget({"status"});
    expectOneLineFailure(refused, "the default initiator");
    EXPECT_NE(refused.err.find("refused for initiator iqn.2026-12.org.chgr:initiator: "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("access list or pass --initiator"), std::string::npos) << refused.err;
    RunOptions named;
    named.env["CHGR_INITIATOR"] = initiator;
    const auto ready = chgr({"-f", target->changerUrl(), "ready"}, named);
    EXPECT_EQ(ready.exitCode, 0) << ready.all();

    const auto flagged = chgr({"-f", target->changerUrl(), "--initiator", initiator, "ready"});
    EXPECT_EQ(flagged.exitCode, 0) << flagged.all();
}

}  // namespace
}  // namespace transports_test
