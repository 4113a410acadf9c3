// A counting relay for the side-by-side benchmark with mtx: listens on
// 127.0.0.1:LISTEN, passes every connection on to 127.0.0.1:UPSTREAM (the
// target) unchanged, and when a connection closes appends one line to REPORT:
//
//   commands 11 data-in 2650 opcodes 1a 1a 12 ...
//
// the SCSI Command PDUs the initiator sent (RFC 7143 11.3) and the data bytes
// of the target's SCSI Data-In PDUs (11.7), counted on the wire, so what a
// tool's transport sends on its own (a login's TEST UNIT READY, an INQUIRY of
// its own) is counted as well. Connections are taken one at a time; the relay
// runs until it is ended. No digests: both initiators ask for none.
//
//   iscsi_count LISTEN UPSTREAM REPORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "iscsi_target/pdu.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One direction of a connection, cut into PDUs as the bytes pass.
class PduStream {
public:
    template <class OnPdu>
    void feed(const std::uint8_t* data, std::size_t size, OnPdu&& onPdu) {
        pending_.insert(pending_.end(), data, data + size);
        std::size_t at = 0;
        while (pending_.size() - at >= target::kHeaderLength) {
            const std::span<const std::uint8_t> header(pending_.data() + at, target::kHeaderLength);
            const std::size_t ahs = std::size_t{header[target::bhs::kTotalAhsLength]} * 4;
            const std::size_t segment = target::get24(header, target::bhs::kDataSegmentLength);
            const std::size_t length = target::kHeaderLength + ahs + target::padded(segment);
            if (pending_.size() - at < length) break;
            onPdu(header, segment);
            at += length;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    std::vector<std::uint8_t> pending_;
};

struct Counts {
    unsigned commands = 0;
    unsigned long long dataIn = 0;
    std::string opcodes;
};

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

Counts relay(int client, int upstream) {
    Counts counts;
    PduStream fromInitiator;
    PduStream fromTarget;
    std::array<std::uint8_t, 1 << 16> buffer{};
    std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {upstream, POLLIN, 0}}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return counts;
        }
        for (std::size_t side = 0; side < fds.size(); ++side) {
            if (fds[side].revents == 0) continue;
            const ssize_t got = recv(fds[side].fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) return counts;
            const auto size = static_cast<std::size_t>(got);
            if (side == 0) {
                fromInitiator.feed(buffer.data(), size, [&](std::span<const std::uint8_t> header, std::size_t) {
                    if ((header[target::bhs::kOpcode] & target::kOpcodeMask) != target::op::kScsiCommand) return;
                    ++counts.commands;
                    char hex[4];
                    std::snprintf(hex, sizeof hex, " %02x", header[target::scsi_command::kCdb]);
                    counts.opcodes += hex;
                });
            } else {
                fromTarget.feed(buffer.data(), size, [&](std::span<const std::uint8_t> header, std::size_t segment) {
                    if ((header[target::bhs::kOpcode] & target::kOpcodeMask) == target::op::kDataIn) {
                        counts.dataIn += segment;
                    }
                });
            }
            if (!sendAll(fds[1 - side].fd, buffer.data(), size)) return counts;
        }
    }
}

int usage() {
    std::fputs("usage: iscsi_count LISTEN-PORT UPSTREAM-PORT REPORT-FILE (ports on 127.0.0.1)\n", stderr);
    return 2;
}

int portArgument(const char* text) {
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const int listenPort = portArgument(argv[1]);
    const int upstreamPort = portArgument(argv[2]);
    if (listenPort == 0 || upstreamPort == 0) return usage();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(listenPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        std::fprintf(stderr, "iscsi_count: cannot listen on 127.0.0.1:%d; pick a free port\n", listenPort);
        return 1;
    }
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const int upstream = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = loopback(upstreamPort);
        if (connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            std::fprintf(stderr, "iscsi_count: cannot reach 127.0.0.1:%d; is the target running?\n", upstreamPort);
            close(client);
            close(upstream);
            continue;
        }
        const Counts counts = relay(client, upstream);
        close(client);
        close(upstream);
        if (FILE* report = std::fopen(argv[3], "a")) {
            std::fprintf(report, "commands %u data-in %llu opcodes%s\n", counts.commands, counts.dataIn,
                         counts.opcodes.c_str());
            std::fclose(report);
        }
    }
}
