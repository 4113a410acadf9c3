// chgr beside Debian's mtx, each on its own tgt library built alike: mtx
// reaches its library through the SG_IO-to-iSCSI bridge, chgr over iSCSI.
// Command by command they must move the same cartridges, end with the same
// exit status and print the same lines; a refusal's line starts with mtx's
// words, and chgr's advice may follow on it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tgt_fixture.h"
#include "tgt_target.h"

namespace transports_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBridgeNode = "/dev/sgBRIDGE";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> words(const std::string& command) {
    std::vector<std::string> result;
    std::istringstream in(command);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// What both print, in one form: the library's name, the padding mtx leaves
// after labels, and the empty volume tag it prints for an empty element, go.
// mtx starts a load's line before it checks the slot and leaves it
// unfinished when it refuses; it says "loading...done." where the drive holds
// the cartridge already.
std::string comparable(const std::string& out, const std::string& device) {
    std::string result;
    for (std::string line : lines(out)) {
        if (auto at = line.find(device); at != std::string::npos) line.replace(at, device.size(), "DEVICE");
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.ends_with(":VolumeTag=")) line.resize(line.size() - 11);
        if (line.ends_with("...")) continue;
        if (line == "loading...done." || (line.starts_with("Drive ") && line.find(" already holds ") != std::string::npos)) {
            line = "(already loaded)...done";
        }
        result += line + "\n";
    }
    return result;
}

class MtxSideBySideTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = TgtTarget::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        mtx_ = findProgram("mtx");
        if (mtx_.empty()) GTEST_SKIP() << "mtx is not installed (Debian: mtx)";
        for (auto* target : {&forMtx_, &forChgr_}) {
            auto started = TgtTarget::start(standardLibrary());
            ASSERT_TRUE(started.ok()) << started.error().message;
            *target = std::move(started).value();
        }
    }

    RunResult mtx(const std::string& command) {
        std::vector<std::string> argv{mtx_, "-f", kBridgeNode};
        for (auto& word : words(command)) argv.push_back(word);
        RunOptions options;
        options.timeout = 30s;
        options.env["LD_PRELOAD"] = SG_ISCSI_BRIDGE;
        options.env["SGBRIDGE_PATH"] = kBridgeNode;
        options.env["SGBRIDGE_URL"] = forMtx_->changerUrl();
        return run(argv, options);
    }

    RunResult chgr(const std::string& command) {
        std::vector<std::string> argv{CHGR_PATH, "-f", forChgr_->changerUrl()};
        for (auto& word : words(command)) argv.push_back(word);
        RunOptions options;
        options.timeout = 30s;
        options.unsetEnv = {"CHANGER", "TAPE", "LD_PRELOAD"};
        return run(argv, options);
    }

    void expectAlike(const std::string& command) {
        SCOPED_TRACE(command);
        const auto reference = mtx(command);
        const auto ours = chgr(command);
        ASSERT_FALSE(reference.timedOut || ours.timedOut);
        EXPECT_EQ(ours.exitCode, reference.exitCode) << "mtx:\n" << reference.all() << "chgr:\n" << ours.all();
        EXPECT_EQ(comparable(ours.out, forChgr_->changerUrl()), comparable(reference.out, kBridgeNode));
        if (reference.exitCode == 0) {
            EXPECT_EQ(ours.err, "");
            return;
        }
        const auto mtxLines = lines(reference.err);
        const auto chgrLines = lines(ours.err);
        ASSERT_FALSE(mtxLines.empty());
        ASSERT_EQ(chgrLines.size(), 1u) << ours.err;
        EXPECT_EQ(chgrLines.front().rfind("chgr: " + mtxLines.back(), 0), 0u)
            << "mtx: " << mtxLines.back() << "\nchgr: " << chgrLines.front();
    }

    std::string mtx_;
    std::unique_ptr<TgtTarget> forMtx_;
    std::unique_ptr<TgtTarget> forChgr_;
};

// The library: slots 1-20 (T001-T005 in 1-5, CLN001 in 10), ports 21-24
// (IE001 in 21), drives 0 and 1.
TEST_F(MtxSideBySideTest, EveryMoveAndRefusalAsMtx) {
    const char* session[] = {
        "status",
        "first",               // slot 1 into drive 0
        "first",               // the drive holds slot 1's cartridge: nothing moves
        "previous",            // nothing before slot 1: No More Media, still loaded
        "next",                // back to 1, then 2
        "last",                // slot 20 is empty: unloaded, then refused
        "next",                // from an empty drive: the first full slot
        "unload",
        "load 10",
        "next",                // no full slot after 10 (ports are not slots): unloaded, No More Media
        "load 5",
        "previous",            // back to 5, then 4
        "unload",
        "load 1",
        "transfer 2 1",        // slot 1, where the drive's cartridge came from, is full again
        "unload",              // so it goes to the first empty slot, 2
        "status",
        "load 6",              // an empty slot
        "load 99",
        "transfer 7 8",        // from an empty slot
        "transfer 3 4",        // into a full one
        "unload 3 0",          // an empty drive
        "load 3 0",
        "load 4 0",            // a full drive
        "unload 4 0",          // into a full slot
        "load 1 5",            // no drive 5
        "unload 1 5",
        "noattach status",
        "eepos 0 transfer 21 20",
        "nobarcode status",
    };
    for (const char* command : session) expectAlike(command);
}

}  // namespace
}  // namespace transports_test
