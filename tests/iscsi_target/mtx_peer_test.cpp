// mtx, the reference, through the SG_IO bridge on two libraries built alike:
// one served by tgt, one by chgr serve. Every command prints the same lines
// and ends with the same status on both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "serve_log.h"
#include "tgt_fixture.h"

namespace transports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBridgeNode = "/dev/sgBRIDGE";

class MtxPeerTest : public TgtTest {
protected:
    void SetUp() override {
        mtx_ = findProgram("mtx");
        if (mtx_.empty()) GTEST_SKIP() << "mtx is not installed (Debian: mtx)";
        ASSERT_NO_FATAL_FAILURE(startTarget());
        if (!target) return;
        std::string pattern = (fs::temp_directory_path() / "chgr-mtx-peer-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_NO_FATAL_FAILURE(buildLikeTgt());
        ASSERT_NO_FATAL_FAILURE(serve());
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            endProcess(server_, 5000ms);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
        TgtTest::TearDown();
    }

    RunResult chgr(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CHGR_PATH, "-f", "sim:" + (dir_ / "lib.json").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // The standard tgt library: T001-T005 in the first five slots, CLN001 in
    // the tenth, IE001 in the first port.
    void buildLikeTgt() {
        auto made = run({CHGR_PATH, "sim", "create", (dir_ / "lib.json").string(), "--slots", "20", "--first-slot",
                         "1000", "--drives", "2", "--first-drive", "500", "--ie", "4", "--first-ie", "10",
                         "--first-transport", "1", "--fill", "5", "--labels", "T%03d"});
        ASSERT_EQ(made.exitCode, 0) << made.all();
        auto placed = chgr({"sim", "import", "21", "CLN001", "transfer", "21", "10", "sim", "import", "21", "IE001"});
        ASSERT_EQ(placed.exitCode, 0) << placed.all();
    }
    void serve() {
        const fs::path log = dir_ / "serve.log";
        server_ = spawn({CHGR_PATH, "-f", "sim:" + (dir_ / "lib.json").string(), "serve", "--listen", "127.0.0.1:0"},
                        log.string());
        port_ = target_test::waitForListeningPort(log);
        ASSERT_NE(port_, 0);
    }
    RunResult mtx(const std::string& url, const std::vector<std::string>& args) {
        std::vector<std::string> argv{mtx_, "-f", kBridgeNode};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.timeout = 30s;
        options.env["LD_PRELOAD"] = SG_ISCSI_BRIDGE;
        options.env["SGBRIDGE_PATH"] = kBridgeNode;
        options.env["SGBRIDGE_URL"] = url;
        return run(argv, options);
    }
    std::string servedUrl() const {
        return "iscsi://127.0.0.1:" + std::to_string(port_) + "/iqn.2026-12.org.chgr:library/0";
    }

    std::string mtx_;
    fs::path dir_;
    pid_t server_ = 0;
    int port_ = 0;
};

// tgt marks the volume tag of an empty element valid (PVOLTAG) and sends it
// blank, so mtx prints "Empty:VolumeTag=" and spaces where a library that
// reports no tag for an empty element, as SMC has it, gets "Empty".
std::string withoutTgtsBlankTags(std::string text) {
    const std::string blank = ":Empty:VolumeTag=";
    for (auto at = text.find(blank); at != std::string::npos; at = text.find(blank, at)) {
        auto end = text.find('\n', at);
        text.erase(at + 6, end - (at + 6));
    }
    return text;
}

TEST_F(MtxPeerTest, MtxPrintsTheSameOnTgtAndOnChgrServe) {
    if (!target) return;
    const std::vector<std::vector<std::string>> steps{
        {"status"},          {"load", "2", "0"},     {"status"},        {"unload", "2", "0"},
        {"transfer", "1", "22"}, {"load", "10", "1"}, {"load", "6", "0"}, {"transfer", "3", "21"},
        {"status"},
    };
    for (const auto& step : steps) {
        const RunResult onTgt = mtx(target->changerUrl(), step);
        const RunResult onServe = mtx(servedUrl(), step);
        EXPECT_EQ(onServe.exitCode, onTgt.exitCode) << step[0] << "\ntgt:\n" << onTgt.all() << "serve:\n" << onServe.all();
        EXPECT_EQ(onServe.out, withoutTgtsBlankTags(onTgt.out)) << step[0];
        EXPECT_EQ(onServe.err, onTgt.err) << step[0];
    }
}

}  // namespace
}  // namespace transports_test
