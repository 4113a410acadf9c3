// The SG_IO device against the simulated library behind the fake node
// (this binary runs with fake_sg preloaded): the same commands give the
// same answers as the library gives directly, and every refusal is one line.
#include <gtest/gtest.h>
#include <miniport.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/sense.h"
#include "devices/sg_device.h"
#include "devices/transport.h"
#include "host/class_driver.h"
#include "sim/library.h"

namespace transports_test {

// Looks for the library's name anywhere in LD_PRELOAD, so a full path to it counts as well.
bool fakeNodeLoaded() {
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "fake_sg") != nullptr;
}

namespace {

namespace fs = std::filesystem;
constexpr const char* kNode = "/dev/sg-fake0";

bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

// Gives each test its own temporary directory with two libraries of the same default shape:
// behind-sg.json, which the fake node is pointed at, and direct.json, which a test can open itself
// to compare. They start equal and share no state file.
class SgDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakeNodeLoaded()) GTEST_SKIP() << "the fake /dev/sg node (fake_sg) could not be preloaded";
        std::string pattern = (fs::temp_directory_path() / "chgr-sg-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The knobs are environment variables of the whole process and outlast a test, so one left
        // set by an earlier test must not reach this one.
        for (const char* knob : {"CHGR_FAKE_SG_DENY", "CHGR_FAKE_SG_VERSION", "CHGR_FAKE_SG_DEVICE_TYPE",
                                 "CHGR_FAKE_SG_POWER_ON", "CHGR_FAKE_SG_HOST_STATUS", "CHGR_FAKE_SG_DRIVER_STATUS"}) {
            unsetenv(knob);
        }
        setenv("CHGR_FAKE_SG_PATH", kNode, 1);
        setenv("CHGR_FAKE_SG_STATE", (dir / "behind-sg.json").c_str(), 1);
        createLibrary(dir / "behind-sg.json");
        createLibrary(dir / "direct.json");
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Replaces a file that is already there, so a test can swap the library made by SetUp for one
    // with faults. Do this before openNode, as the tests here do.
    void createLibrary(const fs::path& file, const std::vector<sim::FaultRule>& faults = {}) {
        auto library = sim::Library::create(file, sim::defaultShape(), sim::Overwrite::Replace);
        ASSERT_TRUE(library.ok()) << library.error().message;
        for (const auto& rule : faults) ASSERT_TRUE((*library)->addFault(rule).ok());
    }
    // Fatal gtest assertions cannot be used in a function that returns a value, so a failed open
    // is recorded with EXPECT and null comes back; callers must check the pointer before using it.
    std::unique_ptr<devices::SgDevice> openNode() {
        auto device = devices::SgDevice::open(kNode);
        EXPECT_TRUE(device.ok()) << device.error().message;
        return device.ok() ? std::move(device).value() : nullptr;
    }

    fs::path dir;
};

struct Exchange {
    base::ScsiReply reply;
    std::vector<std::uint8_t> data;
};

Exchange exchange(base::ScsiDevice& device, const std::vector<std::uint8_t>& cdb, std::size_t dataIn,
                  std::vector<std::uint8_t> dataOut = {}) {
    Exchange result;
    // The buffer starts zeroed for a read, so bytes that the device did not write have a known
    // value and two buffers can be compared whole.
    result.data = dataOut.empty() ? std::vector<std::uint8_t>(dataIn) : std::move(dataOut);
    // A non-zero dataIn decides for In; otherwise the buffer decides. A call with dataIn 96 reads,
    // one with 0 and no dataOut is None, and one with 0 and ten bytes of dataOut is Out.
    const auto direction = !dataIn ? (result.data.empty() ? base::DataDirection::None : base::DataDirection::Out)
                                   : base::DataDirection::In;
    result.reply = device.execute({cdb, result.data, direction, 30});
    return result;
}

// A session's worth of commands: the answers through SG_IO must be those of
// the library itself, byte for byte, state changes included.
TEST_F(SgDeviceTest, AnswersAreTheLibrarysOwn) {
    auto node = openNode();
    ASSERT_TRUE(node);
    auto direct = sim::Library::open(dir / "direct.json");
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    struct Step {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::size_t dataIn;
    };
    // The order matters, as later steps depend on the state left by earlier ones: the first move
    // takes the cartridge from element 0x1001 to 0x0100, the second finds that slot empty, and the
    // drive status then shows the result. dataIn repeats the allocation length in the CDB, such as
    // bytes 7-9 = 00 10 00 for 4096.
    const Step steps[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0},
        {"INQUIRY", {0x12, 0, 0, 0, 104, 0}, 104},
        {"INQUIRY serial number page", {0x12, 0x01, 0x80, 0, 64, 0}, 64},
        {"MODE SENSE 1Dh", {0x1A, 0x08, 0x1D, 0, 24, 0}, 24},
        {"MODE SENSE 1Fh", {0x1A, 0x08, 0x1F, 0, 20, 0}, 20},
        {"READ ELEMENT STATUS slots", {0xB8, 0x12, 0x10, 0x00, 0, 5, 0, 0, 0x10, 0, 0, 0}, 4096},
        {"READ ELEMENT STATUS header only", {0xB8, 0x12, 0x10, 0x00, 0, 5, 0, 0, 0, 8, 0, 0}, 8},
        {"MOVE MEDIUM slot to drive", {0xA5, 0, 0, 0, 0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0}, 0},
        {"MOVE MEDIUM from the same slot again", {0xA5, 0, 0, 0, 0x10, 0x01, 0x01, 0x01, 0, 0, 0, 0}, 0},
        {"READ ELEMENT STATUS drives with DVCID", {0xB8, 0x14, 0x01, 0x00, 0, 2, 0x01, 0, 0x10, 0, 0, 0}, 4096},
        {"an unknown opcode", {0xE7, 0, 0, 0, 0, 0}, 0},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18},
    };
    for (const auto& step : steps) {
        const auto throughSg = exchange(*node, step.cdb, step.dataIn);
        const auto itself = exchange(**direct, step.cdb, step.dataIn);
        EXPECT_EQ(throughSg.reply.outcome, itself.reply.outcome) << step.name;
        EXPECT_EQ(throughSg.reply.status, itself.reply.status) << step.name;
        EXPECT_EQ(throughSg.reply.bytesMoved, itself.reply.bytesMoved) << step.name;
        // Compares the buffers past bytesMoved as well, so a stray write behind the transferred
        // data shows up.
        EXPECT_EQ(throughSg.data, itself.data) << step.name;
        EXPECT_EQ(throughSg.reply.senseLength, itself.reply.senseLength) << step.name;
        EXPECT_EQ(throughSg.reply.sense, itself.reply.sense) << step.name;
    }
}

TEST_F(SgDeviceTest, FaultsMapToTheReplyOutcomes) {
    // The data is cut to 10 of the 24 bytes asked for, so the residual is 14 and bytesMoved must
    // be 24 - 14 = 10.
    createLibrary(dir / "behind-sg.json", {{.kind = sim::FaultRule::Kind::TruncateDataIn, .count = 10}});
    auto truncating = openNode();
    ASSERT_TRUE(truncating);
    const auto shortRead = exchange(*truncating, {0x1A, 0x08, 0x1D, 0, 24, 0}, 24);
    EXPECT_EQ(shortRead.reply.status, base::kScsiGood);
    EXPECT_EQ(shortRead.reply.bytesMoved, 10u) << "the residual count must shorten the transfer";
    // The device is closed before the state file under it is replaced; the next openNode then
    // starts on the new library.
    truncating.reset();

    createLibrary(dir / "behind-sg.json", {{.kind = sim::FaultRule::Kind::FailCommand, .opcode = 0xA5, .nth = 0,
                                            .senseKey = 0x04, .asc = 0x15, .ascq = 0x01}});
    auto failing = openNode();
    ASSERT_TRUE(failing);
    const auto move = exchange(*failing, {0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0}, 0);
    ASSERT_EQ(move.reply.status, base::kScsiCheckCondition);
    EXPECT_EQ(move.reply.sense[2] & 0x0f, 0x04);
    EXPECT_EQ(move.reply.sense[12], 0x15);
    EXPECT_EQ(move.reply.sense[13], 0x01);
    failing.reset();

    createLibrary(dir / "behind-sg.json", {{.kind = sim::FaultRule::Kind::Busy, .count = 2}});
    auto busy = openNode();  // the open's INQUIRY waits out a short BUSY
    ASSERT_TRUE(busy);
    EXPECT_EQ(exchange(*busy, {0x00, 0, 0, 0, 0, 0}, 0).reply.status, base::kScsiGood);
    busy.reset();

    // One command is let through, which the open's INQUIRY uses; the TEST UNIT READY after it is
    // the first to find the device gone.
    createLibrary(dir / "behind-sg.json", {{.kind = sim::FaultRule::Kind::UnreachableAfter, .count = 1}});
    auto vanishing = openNode();
    ASSERT_TRUE(vanishing);
    const auto gone = exchange(*vanishing, {0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(gone.reply.outcome, base::ScsiReply::Outcome::Unreachable);
    EXPECT_TRUE(oneLine(vanishing->lastError())) << vanishing->lastError();
    EXPECT_NE(vanishing->lastError().find(kNode), std::string::npos) << vanishing->lastError();
}

// The sg driver's verdicts on the way to the device (host and driver bytes).
TEST_F(SgDeviceTest, HostAndDriverStatusMapToTheReplyOutcomes) {
    // Opened before a knob is set, so the open's own commands succeed and the status hits the
    // exchange in the loop.
    auto node = openNode();
    ASSERT_TRUE(node);
    using Outcome = base::ScsiReply::Outcome;
    struct Case {
        const char* knob;
        const char* value;
        Outcome outcome;
        std::uint8_t status;
    };
    // Three groups: a device that cannot be reached, a command that ran out of time, and passing
    // conditions of the bus, which are reported as a completed command with status BUSY so that a
    // caller can treat them like a busy device.
    const Case cases[] = {
        {"CHGR_FAKE_SG_HOST_STATUS", "0x01", Outcome::Unreachable, 0},        // DID_NO_CONNECT
        {"CHGR_FAKE_SG_HOST_STATUS", "0x04", Outcome::Unreachable, 0},        // DID_BAD_TARGET
        {"CHGR_FAKE_SG_HOST_STATUS", "0x07", Outcome::Unreachable, 0},        // DID_ERROR
        {"CHGR_FAKE_SG_HOST_STATUS", "0x03", Outcome::TimedOut, 0},           // DID_TIME_OUT
        {"CHGR_FAKE_SG_DRIVER_STATUS", "0x06", Outcome::TimedOut, 0},         // DRIVER_TIMEOUT
        {"CHGR_FAKE_SG_HOST_STATUS", "0x02", Outcome::Completed, base::kScsiBusy},  // DID_BUS_BUSY
        {"CHGR_FAKE_SG_HOST_STATUS", "0x08", Outcome::Completed, base::kScsiBusy},  // DID_RESET
        {"CHGR_FAKE_SG_HOST_STATUS", "0x0d", Outcome::Completed, base::kScsiBusy},  // DID_REQUEUE
    };
    for (const auto& c : cases) {
        setenv(c.knob, c.value, 1);
        // The INQUIRY asks for 36 bytes, so the check for bytesMoved 0 below means something: a
        // command that failed on the way must not claim data.
        const auto answer = exchange(*node, {0x12, 0, 0, 0, 36, 0}, 36);
        unsetenv(c.knob);
        EXPECT_EQ(answer.reply.outcome, c.outcome) << c.knob << "=" << c.value;
        EXPECT_EQ(answer.reply.status, c.status) << c.knob << "=" << c.value;
        EXPECT_EQ(answer.reply.bytesMoved, 0u) << c.knob << "=" << c.value;
        if (c.outcome != Outcome::Completed) {
            EXPECT_TRUE(oneLine(node->lastError())) << node->lastError();
            EXPECT_NE(node->lastError().find(kNode), std::string::npos) << node->lastError();
        }
    }
    EXPECT_EQ(exchange(*node, {0x00, 0, 0, 0, 0, 0}, 0).reply.status, base::kScsiGood);
}

TEST(SenseFormatTest, FixedIsKeptAndDescriptorIsRewrittenAsFixed) {
    base::ScsiReply reply;
    const std::vector<std::uint8_t> fixed{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0xC0, 0x00, 0x02};
    ASSERT_TRUE(devices::storeSense(fixed, reply));
    EXPECT_EQ(reply.senseLength, fixed.size());
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), reply.sense.begin()));

    // Descriptor format has key, ASC and ASCQ in bytes 1, 2 and 3; the rewritten form has them in
    // bytes 2, 12 and 13. Eight bytes go in and 18 come out. The reply still holds the sense
    // stored above, so the old 0x05 and 0x24 must be overwritten.
    const std::vector<std::uint8_t> descriptor{0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0};
    ASSERT_TRUE(devices::storeSense(descriptor, reply));
    EXPECT_EQ(reply.sense[0], 0x70);
    EXPECT_EQ(reply.sense[2], 0x06);
    EXPECT_EQ(reply.sense[12], 0x29);
    EXPECT_EQ(reply.sense[13], 0x00);
    EXPECT_EQ(reply.senseLength, 18);

    const std::vector<std::uint8_t> tooLong(40, 0x70);
    ASSERT_TRUE(devices::storeSense(tooLong, reply));
    EXPECT_EQ(reply.senseLength, reply.sense.size());

    // 0x00 is neither a fixed nor a descriptor response code, and the second input is empty. A
    // fresh reply shows that a refusal leaves senseLength at 0.
    base::ScsiReply untouched;
    EXPECT_FALSE(devices::storeSense(std::vector<std::uint8_t>{0x00, 0x05, 0x24}, untouched));
    EXPECT_FALSE(devices::storeSense({}, untouched));
    EXPECT_EQ(untouched.senseLength, 0);
}

TEST_F(SgDeviceTest, NodesThatCannotServeAreRefusedWithOneLine) {
    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        const char* path;
        const char* mustSay;
    };
    const Case cases[] = {
        {"permission denied", "CHGR_FAKE_SG_DENY", "1", kNode, "group tape"},
        {"an old sg driver", "CHGR_FAKE_SG_VERSION", "20000", kNode, "sg driver version 20000"},
        {"a tape drive", "CHGR_FAKE_SG_DEVICE_TYPE", "1", kNode, "not a medium changer"},
        {"a disk", "CHGR_FAKE_SG_DEVICE_TYPE", "0", kNode, "not a medium changer"},
        {"no such node", "CHGR_FAKE_SG_DENY", "0", "/dev/sg-not-here", "no such device"},
    };
    for (const auto& c : cases) {
        setenv(c.knob, c.value, 1);
        auto device = devices::openTransport(c.path);
        // Cleared before the ASSERT, which leaves the test when it fails.
        unsetenv(c.knob);
        ASSERT_FALSE(device.ok()) << c.name;
        EXPECT_TRUE(oneLine(device.error().message)) << c.name << ": " << device.error().message;
        EXPECT_NE(device.error().message.find(c.mustSay), std::string::npos) << c.name << ": " << device.error().message;
        EXPECT_NE(device.error().message.find(c.path), std::string::npos) << c.name << ": " << device.error().message;
    }
    // A real character device that is not an SG node; the whole message is compared, since it has
    // to tell the user which nodes to name instead.
    auto notGeneric = devices::SgDevice::open("/dev/null");
    ASSERT_FALSE(notGeneric.ok());
    EXPECT_EQ(notGeneric.error().message,
              "/dev/null is a character device that does not answer SG_IO (neither a SCSI generic node nor the "
              "changer driver's); name the changer's /dev/sgN or /dev/schN (see lsscsi -g)");
}

TEST(SgPermissionAdviceTest, NamesTheMissingPermissionOrGroup) {
    struct Case {
        const char* name;
        devices::NodeAccess access;
        const char* mustSay;
    };
    // The three flags stand for being root, owner and group member, as the case names show. With
    // 0460 the owner may just read, and the kernel applies the owner's bits even to an owner who
    // is also in the group, so chmod u+rw is the advice although the group may write. Mode bits do
    // not stop root, so a refusal there points elsewhere.
    const Case cases[] = {
        {"not in the group", {"root", "tape", 0660, false, false, false}, "add this user to group tape"},
        {"group may not write", {"root", "tape", 0640, false, false, true}, "chmod g+rw /dev/sg3"},
        {"neither", {"root", "disk", 0600, false, false, false}, "chmod g+rw /dev/sg3, and add this user to group disk"},
        {"owner without write", {"backup", "tape", 0460, false, true, true}, "chmod u+rw /dev/sg3"},
        {"root refused", {"root", "tape", 0660, true, true, false}, "security policy"},
    };
    for (const auto& c : cases) {
        const auto advice = devices::permissionAdvice("/dev/sg3", c.access);
        EXPECT_TRUE(oneLine(advice)) << c.name;
        EXPECT_NE(advice.find(c.mustSay), std::string::npos) << c.name << ": " << advice;
        EXPECT_NE(advice.find("mode 0"), std::string::npos) << c.name << ": " << advice;
    }
}

// The miniport over SG_IO: the start takes the power-on attention in its
// stride, and an inventory and a move go through.
TEST_F(SgDeviceTest, TheMiniportRunsOverSgIo) {
    setenv("CHGR_FAKE_SG_POWER_ON", "1", 1);
    // Declared before the driver and the changer, so it is destroyed after them.
    auto node = openNode();
    unsetenv("CHGR_FAKE_SG_POWER_ON");
    ASSERT_TRUE(node);
    auto driver = host::ClassDriver::load();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    auto changer = (*driver)->startDevice(*node);
    ASSERT_EQ(changer->startStatus(), STATUS_SUCCESS);

    CHANGER_MOVE_MEDIUM move{};
    // Elements are named by type and zero-based index: slot 2 is the third slot, which holds
    // TAPE003, and drive 1 is the second drive.
    move.Transport = {ChangerTransport, 0};
    move.Source = {ChangerSlot, 2};
    move.Destination = {ChangerDrive, 1};
    EXPECT_EQ(changer->deviceControl(IOCTL_CHANGER_MOVE_MEDIUM, move, sizeof move).status, STATUS_SUCCESS);

    CHANGER_READ_ELEMENT_STATUS read{};
    read.ElementList.Element = {ChangerDrive, 0};
    read.ElementList.NumberOfElements = 2;
    read.VolumeTagInfo = TRUE;
    const auto drives = changer->deviceControl(IOCTL_CHANGER_GET_ELEMENT_STATUS, read,
                                               2 * sizeof(CHANGER_ELEMENT_STATUS_EX));
    ASSERT_EQ(drives.status, STATUS_SUCCESS);
    ASSERT_EQ(drives.information, 2 * sizeof(CHANGER_ELEMENT_STATUS_EX));
    CHANGER_ELEMENT_STATUS_EX second{};
    // The second entry starts one structure size into the output; memcpy is used because a byte
    // buffer promises no alignment for the structure.
    std::memcpy(&second, drives.output.data() + sizeof second, sizeof second);
    EXPECT_TRUE(second.Flags & ELEMENT_STATUS_FULL);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.PrimaryVolumeID), 7), "TAPE003");
}

}  // namespace
}  // namespace transports_test

// The fake node must be loaded before anything else: without it in
// LD_PRELOAD this binary runs itself again with it (and tells ASan, when
// built with it, that its runtime is not the first library).
int main(int argc, char** argv) {
    if (!transports_test::fakeNodeLoaded()) {
        // The dynamic linker reads LD_PRELOAD when a program starts, so setting it here has no
        // effect on the running process, and the binary must be executed again.
        setenv("LD_PRELOAD", FAKE_SG_LIBRARY, 1);
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        // /proc/self/exe is the running binary whatever argv[0] says; argv is passed on, so test
        // filters survive. A successful execv does not return.
        execv("/proc/self/exe", argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
