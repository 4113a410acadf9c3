// The iSCSI device against tgt: login, unit attentions, sense, short
// transfers, and every way a connection can fail, bounded in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "devices/iscsi_device.h"
#include "devices/transport.h"
#include "tgt_fixture.h"

namespace transports_test {
namespace {

using namespace std::chrono_literals;

// Checks the iSCSI device from the outside, by the text of its errors, by the outcome, status and
// sense of single commands, and by the data they return. The URL tests and the silent portal run
// without a target; the fixture tests call startTarget, return if that left no target, open a
// session and then send commands. Order matters, because a login leaves a unit attention that the
// next command receives, so tests whose first command must succeed open the session with
// connectReady, not connect. oneLine holds error messages to a single line and is false for an
// empty text, so a missing message fails too.
bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

// The password runs from the '%' to the last '@' that still has a portal behind it, so p@ss/w0rd
// is hidden whole although it holds both separators. A '%' with no '@' after it, as in iqn.a%3Ab,
// is part of the target name and stays as it is.
TEST(IscsiUrlTest, PasswordsAreMaskedAndNothingElse) {
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"iscsi://127.0.0.1:3260/iqn.a:b/3", "iscsi://127.0.0.1:3260/iqn.a:b/3"},
        {"iscsi://bob%s3cret@127.0.0.1/iqn.a:b/3", "iscsi://bob%***@127.0.0.1/iqn.a:b/3"},
        {"iscsi://bob@127.0.0.1/iqn.a:b/3", "iscsi://bob@127.0.0.1/iqn.a:b/3"},
        {"iscsi://bob%p@ss/w0rd@127.0.0.1/iqn.a:b/3", "iscsi://bob%***@127.0.0.1/iqn.a:b/3"},
        {"iscsi://127.0.0.1/iqn.a%3Ab/3", "iscsi://127.0.0.1/iqn.a%3Ab/3"},
        {"iscsi://%onlypassword@h/t/1", "iscsi://%***@h/t/1"},
        {"/dev/sg3", "/dev/sg3"},
        // Mistyped schemes still carry a password.
        {"ISCSI://bob%s3cret@h/t/1", "ISCSI://bob%***@h/t/1"},
        {" iscsi://bob%s3cret@h/t/1", " iscsi://bob%***@h/t/1"},
        // An '@' of the password itself, with no portal after it: all of it is masked.
        {"iscsi://bob%S3cr-Pw@9/x", "iscsi://bob%***"},
        {"iscsi://bob%s3cret@", "iscsi://bob%***"},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::maskIscsiUrl(c.url), c.masked) << c.url;
}

TEST(IscsiUrlTest, MalformedUrlsAreRefusedWithoutTheirPassword) {
    for (const char* url : {"iscsi://bob%hunter22@127.0.0.1/iqn.a:b/", "iscsi://bob%hunter22@/x",
                            "iscsi://bob%hunter22@127.0.0.1/iqn.a:b/3/4", "iscsi://bob%hunter22@127.0.0.1/iqn.a:b/x"}) {
        auto device = devices::openTransport(url);
        ASSERT_FALSE(device.ok()) << url;
        EXPECT_TRUE(oneLine(device.error().message)) << device.error().message;
        EXPECT_EQ(device.error().message.find("hunter22"), std::string::npos) << device.error().message;
        EXPECT_NE(device.error().message.find("iscsi://"), std::string::npos) << device.error().message;
    }
}

// Refused before any connection is tried: a password with no user for it.
TEST(IscsiUrlTest, APasswordWithoutAUserIsRefused) {
    // The URL is well formed, so the parser has nothing to object to and the missing user is the
    // one thing wrong. Had a connection to port 1 come first, the message would be about the
    // portal and not about the CHAP user.
    const std::string url = "iscsi://127.0.0.1:1/iqn.2026-12.org.chgr.test:nothing/3";
    devices::IscsiSettings given;
    given.chapPassword = "hunter22";
    auto fromCaller = devices::IscsiDevice::connect(url, given);
    devices::IscsiSettings fromVariable;
    fromVariable.environmentPassword = "hunter22";
    auto fromEnvironment = devices::IscsiDevice::connect(url, fromVariable);
    // Both sources of the password must meet the same refusal. The list holds addresses, so the
    // two results are examined in place and fromEnvironment can still be used after the loop.
    for (const auto* device : {&fromCaller, &fromEnvironment}) {
        ASSERT_FALSE(device->ok());
        const auto& message = device->error().message;
        EXPECT_TRUE(oneLine(message)) << message;
        EXPECT_NE(message.find("names no CHAP user"), std::string::npos) << message;
        EXPECT_EQ(message.find("hunter22"), std::string::npos) << message;
    }
    // Only the password that came as environmentPassword may be blamed on the variable, so the
    // user learns which of the two sources to correct.
    EXPECT_NE(fromEnvironment.error().message.find("CHGR_ISCSI_PASSWORD is set"), std::string::npos);
}

// Adds nothing to TgtTest; the derived name gives these tests a suite of their own.
class IscsiDeviceTest : public TgtTest {};

// TEST UNIT READY goes out twice in each session. The first must fail with the attention that the
// login raised, which shows that connecting did not swallow it; the second must succeed, since an
// attention is reported once. The second session proves that the attention belongs to each login
// and not just to the start of the target.
TEST_F(IscsiDeviceTest, LoginLeavesThePowerOnAttentionForTheFirstCommand) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    // The assertion above stops the test only on a fatal failure. If startTarget came back without
    // one and without a target, the lines below would dereference null.
    if (!target) return;
    for (int session = 0; session < 2; ++session) {
        auto device = connect(target->changerUrl());
        ASSERT_TRUE(device);
        EXPECT_EQ(device->describe(), target->changerUrl());
        const auto first = send(*device, {0x00, 0, 0, 0, 0, 0});
        ASSERT_EQ(first.status, base::kScsiCheckCondition) << "session " << session;
        // Fixed-format sense: bit 7 of byte 0 is a separate validity flag and is masked off,
        // leaving 0x70 for a current error. The low four bits of byte 2 are the key, 6 for UNIT
        // ATTENTION, and bytes 12 and 13 hold 29h/00h, power on or reset.
        EXPECT_EQ(first.sense[0] & 0x7f, 0x70);
        EXPECT_EQ(first.sense[2] & 0x0f, 0x06);
        EXPECT_EQ(first.sense[12], 0x29);
        EXPECT_EQ(first.sense[13], 0x00);
        const auto second = send(*device, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(second.outcome, base::ScsiReply::Outcome::Completed);
        EXPECT_EQ(second.status, base::kScsiGood);
    }
}

// Without its own INQUIRY at connect the device sends nothing before the
// caller's first command, so even a missing LUN connects; the caller's
// standard INQUIRY then tells what the LUN is.
TEST_F(IscsiDeviceTest, TheCallersInquiryJudgesTheLunWhenConnectSendsNone) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const struct {
        int lun;
        std::string verdict;  // what unsuitable() must say; empty: nothing
    } cases[] = {
        {target->changerLun(), ""},
        {9, "LUN 9 of " + std::string(TgtTarget::kTargetName) + " at portal " + target->portal() +
                " does not exist; check the LUN in the URL"},
        {1, "is not a medium changer (device type 1); name the changer's LUN"},
    };
    // Each LUN gets its own session, since the judgement is kept in the device and an earlier
    // answer would otherwise colour the next case.
    for (const auto& c : cases) {
        devices::IscsiSettings settings;
        settings.inquiryAtConnect = false;
        auto device = connect(target->url(c.lun), settings);
        ASSERT_TRUE(device) << "LUN " << c.lun;
        EXPECT_EQ(device->unsuitable(), "") << "LUN " << c.lun << ": judged before any answer";
        // Sends one INQUIRY and drops both reply and data: the test reads the verdict from
        // unsuitable(), which the device forms from the answers passing through execute.
        const auto inquiry = [&](std::array<std::uint8_t, 6> cdb) {
            std::array<std::uint8_t, 96> data{};
            (void)device->execute(
                {.cdb = cdb, .data = data, .direction = base::DataDirection::In, .timeoutSeconds = 10});
        };
        // Bit 0 of byte 1 asks for a product data page, here 0x80, instead of the standard data.
        // LUN 9 is exempt from the check that follows, because a LUN that does not exist may
        // already be recognised by this answer.
        inquiry({0x12, 0x01, 0x80, 0, 36, 0});  // a vital product data page tells nothing
        EXPECT_TRUE(c.lun == 9 || device->unsuitable().empty()) << "LUN " << c.lun << ": " << device->unsuitable();
        inquiry({0x12, 0, 0, 0, 96, 0});
        // An empty verdict needs a comparison of its own: find("") succeeds at position 0 of
        // whatever text it searches, so the other branch would accept a complaint about the
        // changer.
        if (c.verdict.empty()) {
            EXPECT_EQ(device->unsuitable(), "") << "LUN " << c.lun;
        } else {
            EXPECT_NE(device->unsuitable().find(c.verdict), std::string::npos)
                << "LUN " << c.lun << ": " << device->unsuitable();
        }
    }
}

TEST_F(IscsiDeviceTest, InquiryCarriesTheConfiguredIdentity) {
    auto shape = standardLibrary();
    shape.vendor = "ACME";
    shape.product = "QEN R4 Family";
    ASSERT_NO_FATAL_FAILURE(startTarget(shape));
    if (!target) return;
    auto device = connect(target->changerUrl());
    ASSERT_TRUE(device);
    std::array<std::uint8_t, 96> data{};
    const std::array<std::uint8_t, 6> cdb{0x12, 0, 0, 0, 96, 0};
    const auto reply = device->execute({.cdb = cdb, .data = data, .direction = base::DataDirection::In,
                                        .timeoutSeconds = 10});
    ASSERT_EQ(reply.status, base::kScsiGood);
    // Vendor and product take bytes 8 to 31, so at least 36 moved bytes mean that the strings
    // compared below came from the target and not from the zeroed buffer.
    EXPECT_GE(reply.bytesMoved, 36u);
    EXPECT_LE(reply.bytesMoved, data.size());
    // The low five bits of byte 0 are the device type, 8 for a medium changer; the upper three are
    // the peripheral qualifier and are masked off.
    EXPECT_EQ(data[0] & 0x1f, 0x08);
    // The identity fields have a fixed width and are filled with spaces: ACME takes 4 of 8 bytes,
    // and QEN R4 Family 13 of 16, hence the three trailing blanks.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[8]), 8), "ACME    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[16]), 16), "QEN R4 Family   ");
}

// tgt reports every element from the starting address on, and its report
// arrives 8 bytes short of its own byte count: the device says so.
TEST_F(IscsiDeviceTest, ShortDataInIsReportedAsMovedBytes) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto device = connectReady();
    ASSERT_TRUE(device);
    // Asks for three storage elements (type 2) from address 1001 on. The byte count inside the
    // report leaves out its own 8-byte header, so a complete transfer would have moved 8 +
    // reportBytes.
    const auto report = readElements(*device, 2, 1001, 3);
    EXPECT_LT(report.bytesMoved, 8 + report.reportBytes);
    EXPECT_GT(report.elements.size(), 3u);
    // An EXPECT lets the test go on, so this ASSERT repeats the bound before elements[3] is read.
    ASSERT_GE(report.elements.size(), 4u);
    EXPECT_EQ(report.elements[0].address, 1001);
    EXPECT_EQ(report.elements[0].label, "T002");
    EXPECT_EQ(report.elements[3].label, "T005");
}

TEST_F(IscsiDeviceTest, RefusedCommandsComeBackWithTheirSense) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto device = connectReady();
    ASSERT_TRUE(device);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint8_t key, asc, ascq;
    };
    // The triples are sense key, ASC and ASCQ. 05/20/00 is an operation code the target does not
    // know, 05/24/00 a bad field in the CDB, and 05/3B/0E an empty source element. Addresses are
    // big-endian pairs: 0x09,0x99 is 2457, which no element has, 0x03,0xF0 is slot 1008, and
    // 0x01,0xF5 is drive 501.
    const Case cases[] = {
        {"EXCHANGE MEDIUM", {0xA6, 0, 0, 1, 0x03, 0xE8, 0x01, 0xF4, 0x03, 0xE9, 0, 0}, 0x05, 0x20, 0x00},
        {"POSITION TO ELEMENT", {0x2B, 0, 0, 1, 0x03, 0xE8, 0, 0, 0, 0}, 0x05, 0x20, 0x00},
        {"PREVENT ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0x05, 0x20, 0x00},
        {"OPEN/CLOSE IMPORT/EXPORT ELEMENT", {0x1B, 0, 0, 0x0A, 0x01, 0}, 0x05, 0x20, 0x00},
        {"SEND DIAGNOSTIC", {0x1D, 0x04, 0, 0, 0, 0}, 0x05, 0x20, 0x00},
        {"MOVE MEDIUM from an unknown address", {0xA5, 0, 0, 1, 0x09, 0x99, 0x01, 0xF5, 0, 0, 0, 0}, 0x05, 0x24, 0x00},
        {"MOVE MEDIUM from an empty slot", {0xA5, 0, 0, 1, 0x03, 0xF0, 0x01, 0xF5, 0, 0, 0, 0}, 0x05, 0x3B, 0x0E},
    };
    // The cases share one session, so a refusal must also leave the device fit for the next
    // command.
    for (const auto& c : cases) {
        const auto reply = send(*device, c.cdb);
        // Outcome and status answer different questions: the command made its way to the target
        // and back, hence Completed, even though the target refused it.
        EXPECT_EQ(reply.outcome, base::ScsiReply::Outcome::Completed) << c.name;
        ASSERT_EQ(reply.status, base::kScsiCheckCondition) << c.name;
        // ASC and ASCQ sit in bytes 12 and 13, so fewer than 14 bytes of sense would leave them
        // without meaning.
        EXPECT_GE(reply.senseLength, 14) << c.name;
        EXPECT_EQ(reply.sense[2] & 0x0f, c.key) << c.name;
        EXPECT_EQ(reply.sense[12], c.asc) << c.name;
        EXPECT_EQ(reply.sense[13], c.ascq) << c.name;
    }
}

TEST_F(IscsiDeviceTest, MoveMediumChangesWhatTgtReports) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto device = connectReady();
    ASSERT_TRUE(device);
    // Transport element 1 takes the cartridge from slot 1001 to drive 501. Reading two drives
    // (type 4) from 500 then gives 500 as elements[0], still empty, and 501 as elements[1],
    // holding T002 with 1001 as its source.
    const auto move = moveMediumCdb(1, 1001, 501);
    ASSERT_EQ(send(*device, {move.begin(), move.end()}).status, base::kScsiGood);
    const auto drives = readElements(*device, 4, 500, 2);
    ASSERT_GE(drives.elements.size(), 2u);
    EXPECT_FALSE(drives.elements[0].full);
    EXPECT_TRUE(drives.elements[1].full);
    EXPECT_EQ(drives.elements[1].label, "T002");
    EXPECT_TRUE(drives.elements[1].sourceValid);
    EXPECT_EQ(drives.elements[1].source, 1001);
    const auto slots = readElements(*device, 2, 1001, 1);
    ASSERT_FALSE(slots.elements.empty());
    EXPECT_FALSE(slots.elements[0].full);
}

struct Failure {
    const char* name;
    std::string url;
    std::string mustName;  // what the message must mention
};

TEST_F(IscsiDeviceTest, ConnectionFailuresEndWithOneLineNamingThePortal) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const int closed = closedPort();
    const std::string closedPortal = "127.0.0.1:" + std::to_string(closed);
    const std::string base = "iscsi://" + target->portal() + "/";
    // The cases get further one by one: no TCP connection, a login to an unknown target name, a
    // session with no such LUN, and a LUN of the wrong device type. The URLs are built at run time
    // because the ports are not known before.
    const Failure failures[] = {
        {"unreachable portal", "iscsi://" + closedPortal + "/" + TgtTarget::kTargetName + "/3", closedPortal},
        {"wrong target name", base + "iqn.2026-12.org.chgr.test:nothing/3", target->portal()},
        {"missing LUN", base + TgtTarget::kTargetName + "/9", "LUN 9"},
        {"a tape drive, not a changer", base + TgtTarget::kTargetName + "/1", "not a medium changer"},
    };
    for (const auto& failure : failures) {
        devices::TransportOptions options;
        options.connectTimeoutSeconds = 3;
        auto device = devices::openTransport(failure.url, options);
        ASSERT_FALSE(device.ok()) << failure.name;
        const auto& message = device.error().message;
        EXPECT_TRUE(oneLine(message)) << failure.name << ": " << message;
        EXPECT_NE(message.find(failure.mustName), std::string::npos) << failure.name << ": " << message;
    }
}

// A portal that accepts the connection and never answers the login.
TEST(IscsiSilentPortalTest, LoginIsBoundedByTheConnectTimeout) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nobody calls accept: the kernel completes the TCP handshake for a listening socket by
    // itself, so the connect succeeds and the login request then waits for a reply that does not
    // come.
    ASSERT_EQ(listen(listener, 4), 0);
    // The socket was bound to port 0, which lets the kernel pick a free port; only now can the URL
    // name it.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string portal = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    devices::IscsiSettings settings;
    settings.connectTimeout = 1s;
    auto device = devices::IscsiDevice::connect("iscsi://" + portal + "/iqn.2026-12.org.chgr.test:silent/0", settings);
    // Closed ahead of the assertions, since a failing ASSERT returns at once and would leave the
    // descriptor open.
    close(listener);
    ASSERT_FALSE(device.ok());
    EXPECT_TRUE(oneLine(device.error().message)) << device.error().message;
    EXPECT_NE(device.error().message.find(portal), std::string::npos) << device.error().message;
    EXPECT_NE(device.error().message.find("did not answer the login"), std::string::npos) << device.error().message;
}

TEST_F(IscsiDeviceTest, APortalNamedByHostNameIsResolvedBeforeTheConnect) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    std::string url = target->changerUrl();
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    auto device = devices::openTransport(url, {});
    ASSERT_TRUE(device.ok()) << device.error().message;
}

TEST_F(IscsiDeviceTest, ChapPasswordFromTheUrlTheCallerOrTheEnvironment) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    const std::string password = "Pw@4chgr/test";  // '@' and '/' inside on purpose
    // CHAP is required before the first login, so each connect below has to authenticate or be
    // refused.
    ASSERT_TRUE(target->requireChap("chgr", password).ok());

    auto fromUrl = connect(target->urlWithCredentials("chgr", password));
    ASSERT_TRUE(fromUrl);
    EXPECT_EQ(fromUrl->describe().find(password), std::string::npos);
    EXPECT_NE(fromUrl->describe().find("chgr%***@"), std::string::npos) << fromUrl->describe();

    // Names the user but no password, which leaves the settings as the place it can come from.
    // With empty settings the same URL must fail, and the error must name the variable that could
    // supply it.
    const std::string userOnly = "iscsi://chgr@" + target->portal() + "/" + TgtTarget::kTargetName + "/" +
                                 std::to_string(target->changerLun());
    devices::IscsiSettings settings;
    settings.chapPassword = password;
    EXPECT_TRUE(connect(userOnly, settings));

    devices::IscsiSettings fromVariable;
    fromVariable.environmentPassword = password;
    EXPECT_TRUE(connect(userOnly, fromVariable));

    auto missing = devices::IscsiDevice::connect(userOnly, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("CHGR_ISCSI_PASSWORD"), std::string::npos) << missing.error().message;

    // With no user in the URL the request itself is in order, so here the refusal has to come from
    // the target.
    auto anonymous = devices::IscsiDevice::connect(target->changerUrl(), {});
    ASSERT_FALSE(anonymous.ok());
    EXPECT_NE(anonymous.error().message.find("refused for initiator"), std::string::npos) << anonymous.error().message;
    EXPECT_NE(anonymous.error().message.find("the target wants a CHAP account"), std::string::npos)
        << anonymous.error().message;
}

TEST_F(IscsiDeviceTest, AWrongChapPasswordIsRefusedWithoutShowingIt) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    ASSERT_TRUE(target->requireChap("chgr", "right-secret-1").ok());
    // The two secrets differ, so the checks below can tell a message that repeats what was sent
    // from one that shows what the target expects.
    auto device = devices::IscsiDevice::connect(target->urlWithCredentials("chgr", "wrong-secret-2"), {});
    ASSERT_FALSE(device.ok());
    const auto& message = device.error().message;
    EXPECT_TRUE(oneLine(message)) << message;
    EXPECT_NE(message.find(target->portal()), std::string::npos) << message;
    EXPECT_NE(message.find("check the CHAP user and its password"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-secret-2"), std::string::npos) << message;
    EXPECT_EQ(message.find("right-secret-1"), std::string::npos) << message;
}

TEST_F(IscsiDeviceTest, ALostConnectionIsUnreachableAndNamesThePortal) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto device = connectReady();
    ASSERT_TRUE(device);
    target->stop();
    // The first attempt meets a session that has just broken, the second a device that has already
    // lost it. Both must end as Unreachable with the portal named.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto reply = send(*device, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(reply.outcome, base::ScsiReply::Outcome::Unreachable) << "attempt " << attempt;
        EXPECT_TRUE(oneLine(device->lastError())) << device->lastError();
        EXPECT_NE(device->lastError().find(target->portal()), std::string::npos) << device->lastError();
    }
}

// A target that stops answering mid-session: the command ends at its own
// timeout, and the next one logs in again once the target is back.
TEST_F(IscsiDeviceTest, ACommandWithoutAnswerEndsAtItsTimeout) {
    ASSERT_NO_FATAL_FAILURE(startTarget());
    if (!target) return;
    auto device = connectReady();
    ASSERT_TRUE(device);
    // A stopped process keeps its sockets open, so the initiator sees neither a close nor a reset,
    // and only the command's own limit of one second can end the wait.
    ASSERT_EQ(kill(target->pid(), SIGSTOP), 0);
    const auto stalled = send(*device, {0x00, 0, 0, 0, 0, 0}, 1);
    // Resumed before anything is checked, so that a failed expectation does not leave the target
    // frozen for the commands that follow and for its shutdown.
    kill(target->pid(), SIGCONT);
    EXPECT_EQ(stalled.outcome, base::ScsiReply::Outcome::TimedOut);
    EXPECT_NE(device->lastError().find(target->portal()), std::string::npos) << device->lastError();

    const auto again = send(*device, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(again.outcome, base::ScsiReply::Outcome::Completed);
    EXPECT_EQ(again.status, base::kScsiCheckCondition) << "a new login queues a new power-on attention";
    EXPECT_EQ(send(*device, {0x00, 0, 0, 0, 0, 0}).status, base::kScsiGood);
}

}  // namespace
}  // namespace transports_test
