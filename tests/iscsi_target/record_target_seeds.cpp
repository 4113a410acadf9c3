// Records the bytes initiators send in whole sessions with the target, as
// seeds for fuzz_target: libiscsi's own logins and commands through a
// loopback socket, and scripted sessions for what libiscsi does not send on
// its own (R2T and Data-Out, task management, a lost burst).
//
//   build/tests/iscsi_target/record_target_seeds fuzz/corpus/iscsi_target
//
// Each seed is fuzz_target's input: one settings byte, then the stream.
#include <arpa/inet.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pdu_initiator.h"
#include "iscsi_target/chap.h"
#include "target_seed.h"

namespace {

using namespace target;
using namespace target_test;

void save(const std::filesystem::path& dir, const std::string& name, std::uint8_t settings,
          const std::vector<std::uint8_t>& stream) {
    // The settings byte goes in front of the stream, so the size printed below is one more than
    // the stream's.
    std::ofstream out(dir / name, std::ios::binary);
    out.put(static_cast<char>(settings));
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    std::printf("%s: %zu bytes\n", name.c_str(), stream.size() + 1);
}

// Serves one connection on a loopback socket and keeps what the initiator sent.
class Recorder {
public:
    // The socket is bound and listening before the thread starts, so portal() is valid once the
    // constructor returns, and a client that connects before accept() waits in the backlog.
    explicit Recorder(std::uint8_t settings) : seed_(settings) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        // The port was left at 0, which lets the kernel pick a free one; getsockname() tells
        // which.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Recorder() {
        // The join waits for serve(), which returns after one client has connected and its
        // connection has ended. The listener stays open until then.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::vector<std::uint8_t>& stream() {
        // serve() appends to stream_ without a lock, so the thread must have ended before anyone
        // reads it. A caller therefore has to close its side of the connection first.
        if (thread_.joinable()) thread_.join();
        return stream_;
    }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        Connection& connection = seed_.connection();
        std::vector<std::uint8_t> buffer(kMaxReadChunk);
        while (!connection.finished()) {
            // All pending output goes out before the next read, since the client may be waiting
            // for it. After a short write sent() takes only the n bytes that went, and output()
            // gives the rest.
            for (auto out = connection.output(); !out.empty(); out = connection.output()) {
                const ssize_t n = ::write(fd, out.data(), out.size());
                if (n <= 0) break;
                connection.sent(static_cast<std::size_t>(n));
                connection.resume();
            }
            if (connection.finished()) break;
            // Work left over gets its turn before the read. A blocking read here would wait for a
            // client that is itself waiting for the answer.
            if (connection.hasWork()) {
                connection.resume();
                continue;
            }
            // The read is capped by the room the connection reports, so receive() is not handed
            // more than that.
            const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), connection.readRoom()));
            if (n <= 0) break;
            stream_.insert(stream_.end(), buffer.begin(), buffer.begin() + n);
            connection.receive(std::span(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
    }

    SeedTarget seed_;
    int listener_ = -1;
    int port_ = 0;
    // The thread is started in the constructor's body, by when stream_, declared below, has been
    // built as well.
    std::thread thread_;
    std::vector<std::uint8_t> stream_;
};

// `in` is both the expected length and the choice of direction: 0 means no data. A failed command
// is printed and the session goes on, because its bytes are in the recording either way.
void command(iscsi_context* iscsi, int lun, std::vector<std::uint8_t> cdb, int in) {
    scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), in > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE,
                                       in);
    scsi_task* done = iscsi_scsi_command_sync(iscsi, lun, task, nullptr);
    if (done == nullptr) std::fprintf(stderr, "command %02X: %s\n", cdb[0], iscsi_get_error(iscsi));
    scsi_free_scsi_task(task);
}

std::vector<std::uint8_t> libiscsiSession(std::uint8_t settings, const char* user, const char* secret,
                                          const std::function<void(iscsi_context*)>& commands) {
    Recorder recorder(settings);
    iscsi_context* iscsi = iscsi_create_context("iqn.2026-12.org.example:host");
    iscsi_set_targetname(iscsi, std::string(kDefaultTargetName).c_str());
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (user) iscsi_set_initiator_username_pwd(iscsi, user, secret);
    // A failed login is reported but still yields a seed: the bytes sent up to the failure.
    if (iscsi_full_connect_sync(iscsi, recorder.portal().c_str(), 0) != 0) {
        std::fprintf(stderr, "login: %s\n", iscsi_get_error(iscsi));
    } else {
        commands(iscsi);
        iscsi_logout_sync(iscsi);
    }
    // Destroying the context closes the socket, which ends the recorder's serve(). It has to come
    // before stream(), whose join would otherwise wait for good.
    iscsi_destroy_context(iscsi);
    return recorder.stream();
}

std::vector<std::uint8_t> discoverySession() {
    Recorder recorder(0);
    iscsi_context* iscsi = iscsi_create_context("iqn.2026-12.org.example:host");
    iscsi_set_session_type(iscsi, ISCSI_SESSION_DISCOVERY);
    // A discovery session names no target and no LUN, so it connects and logs in by separate calls
    // instead of the full connect used for a normal session.
    if (iscsi_connect_sync(iscsi, recorder.portal().c_str()) == 0 && iscsi_login_sync(iscsi) == 0) {
        if (auto* found = iscsi_discovery_sync(iscsi)) iscsi_free_discovery_data(iscsi, found);
        iscsi_logout_sync(iscsi);
    }
    iscsi_destroy_context(iscsi);
    return recorder.stream();
}

// What libiscsi does not send by itself: a parameter list through R2T, an
// aborted write, resets, a ping answered, and a burst cut short.
std::vector<std::uint8_t> scriptedSession(bool cutShort) {
    SeedTarget seed(0);
    Initiator i(seed.connection());
    // The small limits force the parameter list below into several transfers.
    i.logIn({"FirstBurstLength=512", "MaxBurstLength=512", "MaxRecvDataSegmentLength=512"});
    i.command({0x00}, 0, false);
    // MODE SELECT(6) with 1300 bytes: 512 go as immediate data, and bursts of at most 512 leave
    // 512 and 276 to be asked for by R2T.
    i.command({0x15, 0x10, 0, 0, 0, 0}, 1300, false, std::vector<std::uint8_t>(1300, 0x5A), 0, 512);
    Header write = i.header(op::kScsiCommand);
    write[bhs::kFlags] = kFinalBit | kWriteBit;
    put32(write, scsi_command::kExpectedDataTransferLength, 64);
    write[scsi_command::kCdb] = 0x15;
    // This write goes out by send() alone, without data, so the number is advanced here by hand.
    // Its 64 bytes never follow, which leaves a task waiting for the abort to hit.
    ++i.cmdSn;
    i.send(write);
    Header abort = i.header(op::kTaskRequest, true);
    abort[task_request::kFunction] = kFinalBit | task::kAbortTask;
    // Both tags are in wire order, so the four bytes are copied as they are.
    std::memcpy(abort.data() + task_request::kReferencedTaskTag, write.data() + bhs::kInitiatorTaskTag, 4);
    i.send(abort);
    // READ ELEMENT STATUS for storage elements with volume tags allows 65535 bytes in the CDB,
    // while the initiator expects just 4000.
    i.command({0xB8, 0x12, 0, 0, 0xFF, 0xFF, 0, 0x00, 0xFF, 0xFF, 0, 0}, 4000);
    Header reset = i.header(op::kTaskRequest, true);
    reset[task_request::kFunction] = kFinalBit | task::kLogicalUnitReset;
    i.send(reset);
    seed.connection().ping();
    Header pong = i.header(op::kNopOut, true);
    // The reserved initiator tag marks this NOP-Out as an answer to the target's ping, one that
    // asks for no reply of its own.
    put32(pong, bhs::kInitiatorTaskTag, kReservedTag);
    put32(pong, nop_out::kTargetTransferTag, 1);
    i.send(pong);
    if (cutShort) {
        Header partial = i.header(op::kScsiCommand);
        partial[bhs::kFlags] = kFinalBit | kWriteBit;
        put32(partial, scsi_command::kExpectedDataTransferLength, 100);
        ++i.cmdSn;
        i.send(partial);
        Header out{};
        out[bhs::kOpcode] = op::kDataOut;
        out[bhs::kFlags] = kFinalBit;
        std::memcpy(out.data() + bhs::kInitiatorTaskTag, partial.data() + bhs::kInitiatorTaskTag, 4);
        put32(out, data_out::kTargetTransferTag, 1);
        // The final bit is set on 40 bytes of the 100 expected, so the burst ends 60 short.
        std::vector<std::uint8_t> data(40);
        i.send(out, data);
    }
    Header logout = i.header(op::kLogoutRequest, true);
    i.send(logout);
    return i.transcript();
}

// A pipeline past the window in one read: immediate commands (the task set
// fills while the fuzzer holds the answers back), non-immediate ones past
// MaxCmdSN, and an INQUIRY and a READ ELEMENT STATUS that expect 4 GiB.
std::vector<std::uint8_t> pipelineSession() {
    SeedTarget seed(0);
    Initiator i(seed.connection());
    i.logIn();
    // The PDUs are collected first and sent by one call, so the connection receives all 24 at
    // once.
    std::vector<std::uint8_t> burst;
    for (int n = 0; n < 12; ++n) {
        // Immediate commands use up no number: the twelve share one CmdSN, and the twelve after
        // them count up from that same value.
        auto bytes = serialize(i.header(op::kScsiCommand, true));
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    for (int n = 0; n < 12; ++n) {
        auto bytes = serialize(i.header(op::kScsiCommand));
        ++i.cmdSn;
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    i.send(burst);
    i.cmdSn -= 12;
    i.command({0x12, 0, 0, 0, 36, 0}, 0xFFFFFFFF);
    i.command({0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0}, 0xFFFFFFFF);
    Header logout = i.header(op::kLogoutRequest, true);
    i.send(logout);
    return i.transcript();
}

// A login whose keys continue over two PDUs, the second with another ISID.
std::vector<std::uint8_t> changedIsidSession() {
    SeedTarget seed(0);
    Initiator i(seed.connection());
    auto keys = text({"InitiatorName=iqn.2026-12.org.example:host", "TargetName=iqn.2026-12.org.chgr:library",
                      "AuthMethod=None"});
    Header h = i.header(op::kLoginRequest, true);
    h[bhs::kFlags] = kContinueBit;
    // The three pairs take 99 bytes with their zero bytes, so the first request ends after 49,
    // inside the word TargetName. The key can be read only when both halves are joined.
    i.send(h, std::span(keys).first(keys.size() / 2));
    h[bhs::kFlags] = kTransitBit | 1;
    // header() leaves the ISID zero, so its last byte changes from 0 to 0x55. The task tag and
    // CmdSN stay those of the first request.
    h[login_request::kIsid + 5] ^= 0x55;
    i.send(h, std::span(keys).subspan(keys.size() / 2));
    return i.transcript();
}

// A CHAP login with the wrong secret.
std::vector<std::uint8_t> wrongSecretSession() {
    SeedTarget seed(kSeedChap);
    Initiator i(seed.connection());
    auto first = i.loginRequest(text({"InitiatorName=iqn.2026-12.org.example:host",
                                      "TargetName=iqn.2026-12.org.chgr:library", "AuthMethod=CHAP"}),
                                0, 1, true);
    // Algorithm 5 is MD5. The request stays in the security stage, because the target's challenge
    // has to be answered first.
    auto challenge = i.loginRequest(text({"CHAP_A=5"}), 0, 1, false);
    if (!challenge.empty()) {
        auto keys = challenge[0].keys();
        auto bytes = decodeHex(keys["CHAP_C"]);
        const auto id = static_cast<std::uint8_t>(std::stoul(keys["CHAP_I"].empty() ? "0" : keys["CHAP_I"]));
        // The digest is well formed and made from the real challenge, so only the secret is wrong
        // and the target has to compare to find out.
        const auto digest = chapDigest(id, "not-the-secret", bytes.value_or(std::vector<std::uint8_t>{}));
        i.loginRequest(text({std::string("CHAP_N=") + kSeedChapUser, "CHAP_R=" + encodeHex(digest)}), 0, 1, true);
    }
    return i.transcript();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    auto changer = [](iscsi_context* iscsi) {
        command(iscsi, 0, {0x00, 0, 0, 0, 0, 0}, 0);
        command(iscsi, 0, {0x00, 0, 0, 0, 0, 0}, 0);
        command(iscsi, 0, {0x12, 0, 0, 0, 96, 0}, 96);
        command(iscsi, 0, {0x12, 1, 0x80, 0, 64, 0}, 64);
        command(iscsi, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256);
        command(iscsi, 0, {0x1A, 0x08, 0x1D, 0, 0xFF, 0}, 255);
        command(iscsi, 0, {0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0x00, 0xFF, 0xFF, 0, 0}, 65535);
        // MOVE MEDIUM from element 0x1000 to element 0x0100, with transport element 0.
        command(iscsi, 0, {0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0}, 0);
        command(iscsi, 1, {0x12, 0, 0, 0, 36, 0}, 36);
        command(iscsi, 1, {0x00, 0, 0, 0, 0, 0}, 0);
        // The reset is followed by REQUEST SENSE for 18 bytes, so the seed also holds a command on
        // a unit that has just been reset.
        iscsi_task_mgmt_lun_reset_sync(iscsi, 0);
        command(iscsi, 0, {0x03, 0, 0, 0, 18, 0}, 18);
    };
    save(dir, "libiscsi-changer", 0, libiscsiSession(0, nullptr, nullptr, changer));
    save(dir, "libiscsi-chap", kSeedChap,
         libiscsiSession(kSeedChap, kSeedChapUser, kSeedChapSecret, [](iscsi_context* iscsi) {
             command(iscsi, 0, {0x00, 0, 0, 0, 0, 0}, 0);
         }));
    save(dir, "libiscsi-discovery", 0, discoverySession());
    save(dir, "scripted-r2t-tmf", 0, scriptedSession(false));
    save(dir, "scripted-short-burst", 0, scriptedSession(true));
    save(dir, "scripted-pipeline-window", 0, pipelineSession());
    save(dir, "scripted-changed-isid", 0, changedIsidSession());
    save(dir, "scripted-chap-wrong-secret", kSeedChap, wrongSecretSession());
    return 0;
}
