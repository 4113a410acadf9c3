// What a Linux host's own SCSI tools see of a medium changer, on two
// libraries built alike: one served by tgt, one by chgr serve. sg3_utils,
// udev's scsi_id and mtx's loaderinfo and tapeinfo reach each through the
// SG_IO bridge (an sg node that is an iSCSI session underneath). The answers
// that matter must agree; vendor strings, LUNs and what tgt gets wrong may
// differ. scsi_id's ID must survive a restart and differ between libraries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "serve_log.h"
#include "tgt_fixture.h"

namespace transports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBridgeNode = "/dev/sgBRIDGE";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines that start with `prefix` (leading spaces ignored).
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> result;
    for (const std::string& line : lines(text)) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) result.push_back(line);
    }
    return result;
}

// KEY=VALUE lines, as scsi_id --export prints them.
std::string exported(const std::string& text, const std::string& key) {
    for (const std::string& line : lines(text)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// The lines after `heading` up to the next line that starts with ">>" (a
// page of sg_modes' output).
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& line : lines(text)) {
        if (line.rfind(">>", 0) == 0) inside = line.rfind(heading, 0) == 0;
        else if (inside) result.push_back(line);
    }
    return result;
}

// "designator type: ..." and the lines of a part of sg_vpd's device
// identification page ("Addressed logical unit:", "Target port:", ...).
std::string vpdPart(const std::string& text, const std::string& heading) {
    std::string result;
    bool inside = false;
    for (const std::string& line : lines(text)) {
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') inside = line == "  " + heading;
        else if (line.empty() || line[0] != ' ') inside = false;
        else if (inside) result += line + "\n";
    }
    return result;
}

class HostToolsPeerTest : public TgtTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startTarget());
        if (!target) return;
        for (const char* tool : {"sg_inq", "sg_vpd", "sg_luns", "sg_turs", "sg_requests", "sg_opcodes", "sg_modes",
                                 "loaderinfo", "tapeinfo"}) {
            ASSERT_FALSE(findProgram(tool).empty()) << tool << " is missing: install Debian's sg3-utils and mtx";
        }
        scsiId_ = fs::exists("/lib/udev/scsi_id") ? "/lib/udev/scsi_id" : "/usr/lib/udev/scsi_id";
        ASSERT_TRUE(fs::exists(scsiId_)) << "scsi_id is missing: install Debian's udev";
        std::string pattern = (fs::temp_directory_path() / "chgr-host-tools-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_NO_FATAL_FAILURE(buildLikeTgt("lib.json"));
        ASSERT_NO_FATAL_FAILURE(serve("lib.json"));
    }
    void TearDown() override {
        stopServing();
        if (!dir_.empty()) fs::remove_all(dir_);
        TgtTest::TearDown();
    }

    // The standard tgt library: two drives at 500, four ports at 10, twenty
    // slots at 1000 with T001-T005 in the first five.
    void buildLikeTgt(const std::string& name) {
        auto made = run({CHGR_PATH, "sim", "create", (dir_ / name).string(), "--slots", "20", "--first-slot", "1000",
                         "--drives", "2", "--first-drive", "500", "--ie", "4", "--first-ie", "10",
                         "--first-transport", "1", "--fill", "5", "--labels", "T%03d"});
        ASSERT_EQ(made.exitCode, 0) << made.all();
    }
    void serve(const std::string& name) {
        const fs::path log = dir_ / (name + ".serve.log");
        fs::remove(log);
        server_ = spawn({CHGR_PATH, "-f", "sim:" + (dir_ / name).string(), "serve", "--listen", "127.0.0.1:0"},
                        log.string());
        port_ = target_test::waitForListeningPort(log);
        ASSERT_NE(port_, 0);
    }
    void stopServing() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            endProcess(server_, 5000ms);
            server_ = 0;
        }
    }
    std::string servedUrl() const {
        return "iscsi://127.0.0.1:" + std::to_string(port_) + "/iqn.2026-12.org.chgr:library/0";
    }

    // A tool on the bridge's node, which leads to `url`.
    RunResult tool(const std::string& url, std::vector<std::string> argv) {
        for (auto& word : argv) {
            if (word == "NODE") word = kBridgeNode;
        }
        RunOptions options;
        options.timeout = 30s;
        options.env["LD_PRELOAD"] = SG_ISCSI_BRIDGE;
        options.env["SGBRIDGE_PATH"] = kBridgeNode;
        options.env["SGBRIDGE_URL"] = url;
        return run(argv, options);
    }
    // The same tool on both; each must succeed.
    std::pair<RunResult, RunResult> onBoth(const std::vector<std::string>& argv) {
        RunResult onTgt = tool(target->changerUrl(), argv);
        RunResult onServe = tool(servedUrl(), argv);
        EXPECT_EQ(onTgt.exitCode, 0) << argv[0] << " on tgt:\n" << onTgt.all();
        EXPECT_EQ(onServe.exitCode, 0) << argv[0] << " on chgr serve:\n" << onServe.all();
        return {std::move(onTgt), std::move(onServe)};
    }
    std::string scsiId(const std::string& url) {
        const RunResult r = tool(url, {scsiId_, "--whitelisted", "--export", std::string("--device=") + kBridgeNode});
        EXPECT_EQ(r.exitCode, 0) << r.all();
        return r.out;
    }
    std::string serialOf(const std::string& name) {
        const RunResult shown = run({CHGR_PATH, "-f", "sim:" + (dir_ / name).string(), "product"});
        const std::string marker = "Serial number:  '";
        const auto at = shown.out.find(marker);
        if (at == std::string::npos) return {};
        const auto start = at + marker.size();
        return shown.out.substr(start, shown.out.find('\'', start) - start);
    }

    std::string scsiId_;
    fs::path dir_;
    pid_t server_ = 0;
    int port_ = 0;
};

// sg_inq: the standard data's flags are the same (SPC-3, HiSup, CmdQue,
// response data format 2, no TPGS); so are the version descriptors (SMC-3,
// SPC-3, iSCSI); the unit serial number is shown.
TEST_F(HostToolsPeerTest, SgInqShowsTheSameStandardData) {
    if (!target) return;
    const auto [onTgt, onServe] = onBoth({"sg_inq", "-d", "NODE"});
    for (const char* flagLine : {"PQual=", "[AERC=", "SCCS=", "EncServ=", "[RelAdr="}) {
        EXPECT_EQ(linesStarting(onServe.out, flagLine), linesStarting(onTgt.out, flagLine)) << flagLine;
    }
    EXPECT_TRUE(has(onServe.out, "PDT=8") && has(onServe.out, "[SPC-3]") && has(onServe.out, "HiSUP=1") &&
                has(onServe.out, "CmdQue=1"))
        << onServe.out;
    auto descriptors = [](const std::string& text) {
        std::set<std::string> names;
        for (const std::string& line : linesStarting(text, "S")) names.insert(line.substr(line.find_first_not_of(' ')));
        for (const std::string& line : linesStarting(text, "iSCSI")) names.insert(line.substr(line.find_first_not_of(' ')));
        return names;
    };
    EXPECT_EQ(descriptors(onServe.out), descriptors(onTgt.out)) << onServe.out << onTgt.out;
    EXPECT_TRUE(has(onServe.out, "Unit serial number: " + serialOf("lib.json"))) << onServe.out;
}

// sg_vpd -a: pages 00h, 80h and 83h (tgt also lists block device pages,
// wrongly for a changer); page 83h names the logical unit by NAA, as tgt's
// does, and, unlike tgt's, the iSCSI target port and target.
TEST_F(HostToolsPeerTest, SgVpdReadsTheDeviceIdentificationPage) {
    if (!target) return;
    const auto [onTgt, onServe] = onBoth({"sg_vpd", "-a", "NODE"});
    for (const char* page : {"Supported VPD pages [sv]", "Unit serial number [sn]", "Device identification [di]"}) {
        EXPECT_TRUE(has(onTgt.out, page)) << page << "\n" << onTgt.out;
        EXPECT_TRUE(has(onServe.out, page)) << page << "\n" << onServe.out;
    }
    EXPECT_FALSE(has(onServe.out, "(SBC)")) << onServe.out;
    const std::string tgtUnit = vpdPart(onTgt.out, "Addressed logical unit:");
    const std::string ourUnit = vpdPart(onServe.out, "Addressed logical unit:");
    EXPECT_TRUE(has(tgtUnit, "designator type: NAA,  code set: Binary")) << onTgt.out;
    EXPECT_TRUE(has(ourUnit, "designator type: NAA,  code set: Binary")) << onServe.out;
    EXPECT_TRUE(has(ourUnit, "designator type: T10 vendor identification,  code set: ASCII")) << onServe.out;
    EXPECT_TRUE(has(ourUnit, serialOf("lib.json"))) << onServe.out;
    const std::string port = vpdPart(onServe.out, "Target port:");
    EXPECT_TRUE(has(port, "Relative target port: 0x1")) << onServe.out;
    EXPECT_TRUE(has(port, "iqn.2026-12.org.chgr:library,t,0x0001")) << onServe.out;
    EXPECT_TRUE(has(vpdPart(onServe.out, "Target device that contains addressed lu:"), "iqn.2026-12.org.chgr:library"))
        << onServe.out;
}

// sg_luns lists the changer's LUN on each; sg_turs and sg_requests answer
// alike (the session's power-on attention taken, then no sense).
TEST_F(HostToolsPeerTest, SgLunsTursAndRequestsAnswerAlike) {
    if (!target) return;
    const auto [tgtLuns, ourLuns] = onBoth({"sg_luns", "NODE"});
    char tgtLun[32];
    std::snprintf(tgtLun, sizeof tgtLun, "    %04x000000000000", target->changerLun());
    EXPECT_TRUE(has(tgtLuns.out, tgtLun)) << tgtLuns.out;
    EXPECT_TRUE(has(ourLuns.out, "    0000000000000000")) << ourLuns.out;
    onBoth({"sg_turs", "NODE"});
    const auto [tgtSense, ourSense] = onBoth({"sg_requests", "NODE"});
    EXPECT_EQ(ourSense.out, tgtSense.out);
}

// sg_opcodes: every command tgt reports for its changer is reported here
// too, and every one reported is taken (REPORT SUPPORTED OPERATION CODES'
// own check lives in the library's tests).
TEST_F(HostToolsPeerTest, SgOpcodesListsAtLeastWhatTgtLists) {
    if (!target) return;
    const auto [onTgt, onServe] = onBoth({"sg_opcodes", "-n", "NODE"});
    auto opcodes = [](const std::string& text) {
        std::set<std::string> found;
        for (const std::string& line : lines(text)) {
            if (line.size() > 4 && line[0] == ' ' && std::isxdigit(static_cast<unsigned char>(line[1])) &&
                std::isxdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ') {
                found.insert(line.substr(1, 2));
            }
        }
        return found;
    };
    const auto theirs = opcodes(onTgt.out);
    const auto ours = opcodes(onServe.out);
    EXPECT_FALSE(theirs.empty()) << onTgt.out;
    EXPECT_TRUE(std::includes(ours.begin(), ours.end(), theirs.begin(), theirs.end())) << onServe.out << onTgt.out;
    EXPECT_FALSE(has(onServe.err, "Illegal request")) << onServe.err;
}

// sg_modes -a (MODE SENSE(10), all pages): the element address assignment
// page is byte for byte tgt's (the same layout); the control page, the
// transport geometry and the device capabilities pages are there on both.
TEST_F(HostToolsPeerTest, SgModesReadsTheSamePages) {
    if (!target) return;
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"sg_modes", "-a", "NODE"},
                                                 std::vector<std::string>{"sg_modes", "-6", "-a", "NODE"}}) {
        SCOPED_TRACE(argv[1]);
        const auto [onTgt, onServe] = onBoth(argv);
        const auto page = section(onServe.out, ">> Element address assignment");
        EXPECT_FALSE(page.empty()) << onServe.out;
        EXPECT_EQ(page, section(onTgt.out, ">> Element address assignment"));
        for (const char* heading : {">> Control,", ">> Transport geometry parameters", ">> Device capabilities"}) {
            EXPECT_TRUE(has(onTgt.out, heading)) << heading << "\n" << onTgt.out;
            EXPECT_TRUE(has(onServe.out, heading)) << heading << "\n" << onServe.out;
        }
        EXPECT_EQ(linesStarting(onServe.out, "Block descriptor length"), linesStarting(onTgt.out, "Block descriptor length"));
    }
}

// mtx's loaderinfo and tapeinfo read the same counts and kind of device.
TEST_F(HostToolsPeerTest, LoaderinfoAndTapeinfoReadTheSameLibrary) {
    if (!target) return;
    const auto [tgtLoader, ourLoader] = onBoth({"loaderinfo", "-f", "NODE"});
    for (const char* field : {"Product Type:", "Number of Medium Transport Elements:", "Number of Storage Elements:",
                              "Number of Import/Export Elements:", "Number of Data Transfer Elements:", "EAAP:",
                              "Transport Geometry Descriptor Page:", "Invertable:", "Device Configuration Page:"}) {
        const auto ours = linesStarting(ourLoader.out, field);
        EXPECT_EQ(ours.size(), 1u) << field << "\n" << ourLoader.out;
        EXPECT_EQ(ours, linesStarting(tgtLoader.out, field)) << field;
    }
    const auto [tgtTape, ourTape] = onBoth({"tapeinfo", "-f", "NODE"});
    for (const char* field : {"Product Type:", "Attached Changer API:", "Ready:"}) {
        EXPECT_EQ(linesStarting(ourTape.out, field), linesStarting(tgtTape.out, field)) << field;
    }
    EXPECT_TRUE(has(ourTape.out, "SerialNumber: '" + serialOf("lib.json") + "'")) << ourTape.out;
}

// udev's scsi_id (the v4 SG_IO header): the ID it makes the by-id name of
// comes from page 83h's NAA designator on both; ours stays the same after a
// restart of the server, and another library built alike gets another.
TEST_F(HostToolsPeerTest, ScsiIdGivesAStableIdOfItsOwnPerLibrary) {
    if (!target) return;
    const std::string theirs = scsiId(target->changerUrl());
    const std::string ours = scsiId(servedUrl());
    for (const char* key : {"ID_SCSI", "ID_TYPE"}) EXPECT_EQ(exported(ours, key), exported(theirs, key)) << key;
    EXPECT_FALSE(exported(theirs, "ID_WWN").empty()) << theirs;
    const std::string id = exported(ours, "ID_SERIAL");
    // NAA 3 (locally assigned), which scsi_id prints behind its own type digit 3.
    EXPECT_EQ(id.rfind("33", 0), 0u) << ours;
    EXPECT_EQ(exported(ours, "ID_WWN"), "0x" + id.substr(1)) << ours;
    EXPECT_EQ(exported(ours, "ID_SCSI_SERIAL"), serialOf("lib.json")) << ours;

    stopServing();
    ASSERT_NO_FATAL_FAILURE(serve("lib.json"));
    EXPECT_EQ(exported(scsiId(servedUrl()), "ID_SERIAL"), id);

    stopServing();
    ASSERT_NO_FATAL_FAILURE(buildLikeTgt("other.json"));
    ASSERT_NO_FATAL_FAILURE(serve("other.json"));
    const std::string other = exported(scsiId(servedUrl()), "ID_SERIAL");
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, id);
}

}  // namespace
}  // namespace transports_test
