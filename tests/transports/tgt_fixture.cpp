/*
 * Gives a test a private tgtd and the commands to look into it. startTarget builds the library,
 * connect or connectReady opens an iSCSI session, and send, moveMediumCdb and readElements issue
 * SCSI commands and take their answers apart. TearDown then destroys the target and checks that
 * its process is gone. The target member ties the steps together: connectReady needs it to be set,
 * and TearDown does nothing when it is null, as after a skip.
 */
#include "tgt_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transports_test {

TgtLibraryShape standardLibrary() {
    TgtLibraryShape shape;
    shape.cartridges = {{1000, "T001"}, {1001, "T002"}, {1002, "T003"}, {1003, "T004"},
                       {1004, "T005"}, {1009, "CLN001"}, {10, "IE001"}};
    return shape;
}

void TgtTest::startTarget(const TgtLibraryShape& shape) {
    // A skip or a failed ASSERT returns from this function alone, with target still null, so the
    // caller has to look before it goes on.
    if (const auto reason = TgtTarget::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto started = TgtTarget::start(shape);
    ASSERT_TRUE(started.ok()) << started.error().message;
    target = std::move(started).value();
}

void TgtTest::TearDown() {
    if (!target) return;
    // tgt can fall over on requests it does not expect (all-element READ
    // ELEMENT STATUS is one): a test that made it die has failed.
    if (!target->stopped()) {
        EXPECT_TRUE(target->running()) << "tgtd died during the test";
    }
    // The pid is taken before the target, which ends the process, is destroyed. Signal 0 sends
    // nothing and just tests whether the process exists; the guard matters because kill gives pids
    // of 0 and below a wider meaning.
    const pid_t pid = target->pid();
    target.reset();
    if (pid > 0) {
        EXPECT_NE(kill(pid, 0), 0) << "tgtd " << pid << " is still running after the test";
    }
}

std::unique_ptr<devices::IscsiDevice> TgtTest::connect(const std::string& url, devices::IscsiSettings settings) {
    auto device = devices::IscsiDevice::connect(url, std::move(settings));
    EXPECT_TRUE(device.ok()) << device.error().message;
    return device.ok() ? std::move(device).value() : nullptr;
}

std::unique_ptr<devices::IscsiDevice> TgtTest::connectReady() {
    auto device = connect(target->changerUrl());
    if (device) {
        const auto attention = send(*device, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(attention.status, base::kScsiCheckCondition);
    }
    return device;
}

int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address makes the kernel pick a free one, which getsockname reads back;
    // 0 is returned on failure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

base::ScsiReply send(base::ScsiDevice& device, std::vector<std::uint8_t> cdb, std::uint32_t timeoutSeconds) {
    return device.execute({.cdb = cdb, .timeoutSeconds = timeoutSeconds});
}

std::array<std::uint8_t, 12> moveMediumCdb(std::uint16_t transport, std::uint16_t source, std::uint16_t destination) {
    return {0xA5,
            0,
            static_cast<std::uint8_t>(transport >> 8),
            static_cast<std::uint8_t>(transport),
            static_cast<std::uint8_t>(source >> 8),
            static_cast<std::uint8_t>(source),
            static_cast<std::uint8_t>(destination >> 8),
            static_cast<std::uint8_t>(destination),
            0,
            0,
            0,
            0};
}

// SMC-3 6.10: header (8 bytes), then per element type a page header (8
// bytes) and descriptors; with PVOLTAG each descriptor carries a 36-byte
// volume tag at byte 12.
ElementReport readElements(base::ScsiDevice& device, std::uint8_t type, std::uint16_t first, std::uint16_t count) {
    std::vector<std::uint8_t> data(65536);
    const std::array<std::uint8_t, 12> cdb{0xB8, static_cast<std::uint8_t>(0x10 | type),
                                           static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                                           static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
                                           0, 0x01, 0x00, 0x00, 0, 0};
    const auto reply = device.execute({.cdb = cdb, .data = data, .direction = base::DataDirection::In,
                                       .timeoutSeconds = 30});
    ElementReport report;
    EXPECT_EQ(reply.status, base::kScsiGood);
    report.bytesMoved = reply.bytesMoved;
    // 16 bytes are the report header and the first page header; without both there is nothing to
    // walk and the element list stays empty.
    if (reply.bytesMoved < 16) return report;
    const auto get16 = [&](std::size_t at) { return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]); };
    const auto get24 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at] << 16 | data[at + 1] << 8 | data[at + 2]);
    };
    report.reportBytes = get24(5);
    const bool tagged = (data[9] & 0x80) != 0;
    const std::size_t length = get16(10);
    // With 52-byte descriptors the second starts at 68 and its label ends at 68 + 12 + 32 = 112,
    // so it is still read when 112 of 120 bytes arrive. A length below 12 ends the loop, which
    // would otherwise stand still at 0.
    const std::size_t end = std::min<std::size_t>(16 + get24(13), reply.bytesMoved);
    // tgt's last descriptor comes 8 bytes short: what did arrive still counts.
    for (std::size_t at = 16; length >= 12 && at + 12 <= end; at += length) {
        ElementReport::Element element;
        element.address = get16(at);
        element.full = (data[at + 2] & 0x01) != 0;
        element.sourceValid = (data[at + 9] & 0x80) != 0;
        element.source = get16(at + 10);
        if (tagged && length >= 12 + 32 && at + 12 + 32 <= end) {
            element.label.assign(reinterpret_cast<const char*>(&data[at + 12]), 32);
            // For a label of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the
            // text is erased whole.
            element.label.erase(element.label.find_last_not_of(' ') + 1);
            if (element.label.find_first_not_of('\0') == std::string::npos) element.label.clear();
        }
        report.elements.push_back(element);
    }
    return report;
}

}  // namespace transports_test
