/*
 * Relays bytes between iSCSI initiators and a portal on loopback, with one thread and one poll
 * loop for all connections, and breaks the exchange at a chosen PDU. What the target sends is
 * passed on as it arrives, while the initiator's bytes are gathered per session until a whole PDU
 * can be examined and then sent or cut. The sessions are local to the relay thread. Callers share
 * little with it: the port and the kind of cut are set before the thread starts, cut_ is atomic,
 * and a pipe tells the loop to end.
 */
#include "iscsi_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace transports_test {
namespace {

// RFC 7143 11.2: a 48-byte basic header segment; TotalAHSLength (byte 4, in
// words) and DataSegmentLength (bytes 5-7) give the rest, the data padded to
// a word. No digests: the initiator asks for none.
constexpr std::size_t kBasicHeader = 48;
// Opcodes fill the low six bits of byte 0, and relay masks the rest: a Login Request marked
// immediate arrives as 0x43, and 0x43 & 0x3f is 0x03.
constexpr std::uint8_t kScsiCommandPdu = 0x01;
constexpr std::uint8_t kLoginRequestPdu = 0x03;
// The CDB lies inside the basic header, so its operation code can be read as soon as 48 bytes are
// there.
constexpr std::size_t kCdbOffset = 32;

// Needs at least the first 8 bytes. With no additional header and 5 bytes of data the length is 48
// + 0 + 8 = 56, as (5 + 3) & ~3 rounds the data up to a word.
std::size_t pduLength(const std::vector<std::uint8_t>& bytes) {
    const std::size_t ahs = std::size_t{bytes[4]} * 4;
    const std::size_t data = (std::size_t{bytes[5]} << 16) | (std::size_t{bytes[6]} << 8) | bytes[7];
    return kBasicHeader + ahs + ((data + 3) & ~std::size_t{3});
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE that would end the test program.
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

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Owns both sockets. They are closed together and set to -1, so a negative initiator marks a
// finished session that relay then erases.
struct Session {
    int initiator = -1;
    int target = -1;
    std::vector<std::uint8_t> pending;  // from the initiator, not yet a whole PDU
    bool stalled = false;
    bool dropAtAnswer = false;  // the cut command went on; its answer ends the session
};

void closeSession(Session& session) {
    if (session.initiator >= 0) close(session.initiator);
    if (session.target >= 0) close(session.target);
    session.initiator = session.target = -1;
}

bool cutsTheLogin(IscsiProxy::Cut cut) {
    return cut == IscsiProxy::Cut::LoginClosed || cut == IscsiProxy::Cut::LoginReset ||
           cut == IscsiProxy::Cut::LoginGarbage;
}

// What the initiator meets at a cut login.
void cutLogin(Session& session, IscsiProxy::Cut cut) {
    if (cut == IscsiProxy::Cut::LoginGarbage) {
        // Another service on the port: its own answer, then it hangs up.
        const std::string_view answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)sendAll(session.initiator, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    }
    if (cut == IscsiProxy::Cut::LoginReset) {
        // Lingering for zero seconds makes close discard the connection with a RST instead of the
        // usual FIN.
        const linger abort{1, 0};
        setsockopt(session.initiator, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    closeSession(session);
}


}  // namespace

// Port 0 lets the kernel choose, and getsockname reports the choice. On failure the destructor
// closes whatever was opened, and no thread exists yet. The thread can keep the raw pointer
// because moving the unique_ptr out does not move the object.
base::Result<std::unique_ptr<IscsiProxy>> IscsiProxy::start(int upstreamPort, std::uint8_t opcode, Cut cut) {
    std::unique_ptr<IscsiProxy> proxy(new IscsiProxy);
    proxy->upstreamPort_ = upstreamPort;
    proxy->opcode_ = opcode;
    proxy->how_ = cut;
    proxy->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (proxy->listener_ < 0 || bind(proxy->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(proxy->listener_, 4) != 0 ||
        getsockname(proxy->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(proxy->wake_, O_CLOEXEC) != 0) {
        return base::Error{"the iSCSI proxy cannot listen on 127.0.0.1"};
    }
    proxy->port_ = ntohs(address.sin_port);
    proxy->thread_ = std::thread([raw = proxy.get()] { raw->relay(); });
    return proxy;
}

IscsiProxy::~IscsiProxy() {
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        // The join comes before the closing loop, since relay uses these descriptors and may set
        // listener_ to -1 itself.
        thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void IscsiProxy::relay() {
    std::vector<Session> sessions;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        // Rebuilt each round. With the listener open, session i has its initiator at 2 + 2i and
        // its target at 3 + 2i; once it is closed, both move down by one.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        const std::size_t firstSession = fds.size();
        for (const Session& session : sessions) {
            // poll ignores negative descriptors, so a stalled session stays open but is no longer
            // read.
            fds.push_back({session.stalled ? -1 : session.initiator, POLLIN, 0});
            fds.push_back({session.stalled ? -1 : session.target, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (listener_ >= 0 && fds[1].revents != 0) {
            Session session;
            session.initiator = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            session.target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in upstream = loopback(upstreamPort_);
            if (session.initiator >= 0 && session.target >= 0 &&
                connect(session.target, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) == 0) {
                sessions.push_back(std::move(session));
            } else {
                closeSession(session);
            }
            continue;  // the poll set no longer matches the sessions
        }
        bool dropAll = false;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            Session& session = sessions[i];
            const short fromInitiator = fds[firstSession + 2 * i].revents;
            const short fromTarget = fds[firstSession + 2 * i + 1].revents;
            if (fromTarget != 0) {
                const ssize_t got = read(session.target, buffer.data(), buffer.size());
                // Whatever the target sends first after the cut command counts as its answer; it
                // has been read but is not forwarded.
                if (session.dropAtAnswer) {
                    dropAll = true;
                    continue;
                }
                if (got <= 0 || !sendAll(session.initiator, buffer.data(), static_cast<std::size_t>(got))) {
                    closeSession(session);
                    continue;
                }
            }
            if (fromInitiator == 0) continue;
            const ssize_t got = read(session.initiator, buffer.data(), buffer.size());
            if (got <= 0) {
                closeSession(session);
                continue;
            }
            session.pending.insert(session.pending.end(), buffer.begin(), buffer.begin() + got);
            // One read can bring part of a PDU or several at once. The header size is tested first
            // because pduLength reads bytes 4 to 7.
            while (session.pending.size() >= kBasicHeader && session.pending.size() >= pduLength(session.pending)) {
                const std::size_t length = pduLength(session.pending);
                const std::uint8_t pdu = session.pending[0] & 0x3f;
                if (cutsTheLogin(how_) && pdu == kLoginRequestPdu) {
                    cut_ = true;
                    cutLogin(session, how_);
                    session.stalled = true;
                    break;
                }
                if (!cutsTheLogin(how_) && pdu == kScsiCommandPdu && session.pending[kCdbOffset] == opcode_) {
                    cut_ = true;
                    // DropAnswer does not break out, so the command still reaches the target
                    // through sendAll below.
                    if (how_ == Cut::DropAnswer) {
                        session.dropAtAnswer = true;
                    } else {
                        if (how_ == Cut::Drop) dropAll = true;
                        session.stalled = true;
                        break;
                    }
                }
                if (!sendAll(session.target, session.pending.data(), length)) {
                    closeSession(session);
                    break;
                }
                session.pending.erase(session.pending.begin(), session.pending.begin() + length);
            }
        }
        // Done after the loop, because a drop ends the other sessions as well. Closing the
        // listener makes later connections fail.
        if (dropAll) {
            for (Session& session : sessions) closeSession(session);
            if (listener_ >= 0) close(listener_);
            listener_ = -1;
        }
        std::erase_if(sessions, [](const Session& s) { return s.initiator < 0; });
    }
    for (Session& session : sessions) closeSession(session);
}

}  // namespace transports_test
