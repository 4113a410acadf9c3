#include "iscsi_target/server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <utility>

#include "iscsi_target/connection.h"

namespace target {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

base::Result<tcp::endpoint> parseListen(asio::io_context& io, const std::string& listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        return base::Error{"--listen " + target::quoted(listen) + " is not HOST:PORT; give e.g. 127.0.0.1:3260"};
    }
    std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::error_code error;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
        return base::Error{"--listen " + target::quoted(listen) + ": " + error.message() + "; give an address and a port number"};
    }
    return found.begin()->endpoint();
}

// A socket call's failure in the system's words: its errno. (The text
// through asio's error category, and comparing error codes, trips the
// undefined behaviour sanitizer's vptr check on the system category.)
std::string socketError(const asio::error_code& error) { return std::strerror(error.value()); }

// Fills BYTES from FILL(at, count), which answers as read(2) does; an
// interrupted call is made again, any other failure ends the filling.
template <class Fill>
std::size_t fillFrom(std::span<std::uint8_t> bytes, Fill fill) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fill(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

// The kernel's random bytes: getrandom(2), or /dev/urandom where the call
// is missing or refused (ENOSYS, or a filter's EPERM). Nothing weaker will
// do for a CHAP challenge.
bool systemRandom(std::span<std::uint8_t> bytes) {
    if (fillFrom(bytes, [](std::uint8_t* at, std::size_t n) { return ::getrandom(at, n, 0); }) == bytes.size()) {
        return true;
    }
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const bool filled = fillFrom(bytes, [fd](std::uint8_t* at, std::size_t n) { return ::read(fd, at, n); }) ==
                        bytes.size();
    ::close(fd);
    return filled;
}

constexpr std::string_view kNoRandomBytes =
    "the system gives no random bytes (getrandom and /dev/urandom both failed), which CHAP challenges and session "
    "identifiers need; check that /dev/urandom can be read";

// A server checks at its start that random bytes come (Server::run), so
// that this fails only if the system stops giving them later: the server
// then stops rather than make a guessable challenge.
void randomBytes(std::span<std::uint8_t> bytes) {
    if (systemRandom(bytes)) return;
    const std::string line = "chgr serve: " + std::string(kNoRandomBytes) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

class Server;

// One TCP connection: reads while the connection has room, writes its
// answers in order, and keeps the deadlines. It holds no read buffer of its
// own: bytes are read into the server's, once the socket has some.
class Link : public std::enable_shared_from_this<Link> {
public:
    Link(Server& server, tcp::socket socket, Portal& portal, std::string peer, std::string local)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
          connection_(portal, std::move(peer), std::move(local)) {}

    void start() {
        asio::error_code e;
        socket_.non_blocking(true, e);
        started_ = lastInput_ = Clock::now();
        tick();
        pump();
    }
    void stop(const std::string& reason) {
        connection_.end(reason);
        close();
    }
    void pump();
    bool loggedIn() const { return connection_.loggedIn(); }
    bool closed() const { return closed_; }
    Clock::time_point started() const { return started_; }

private:
    void read();
    void takeInput();
    void write();
    void tick();
    void nextTurn();
    void checkDeadlines();
    void close();

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    Connection connection_;
    bool reading_ = false;
    bool writing_ = false;
    bool turnQueued_ = false;
    bool closed_ = false;
    Clock::time_point started_;
    Clock::time_point lastInput_;
    Clock::time_point pduSince_;
    Clock::time_point pingSince_;
};

class Server {
public:
    Server(const ServeOptions& options, std::vector<ServedLibrary> libraries)
        : options_(options), libraries_(std::move(libraries)), acceptor_(io_), signals_(io_, SIGINT, SIGTERM),
          retry_(io_), portal_(options.settings, targets(libraries_), options.log, randomBytes) {}

    base::Result<void> run() {
        std::array<std::uint8_t, 16> probe{};
        if (!systemRandom(probe)) return base::Error{std::string(kNoRandomBytes)};
        auto endpoint = parseListen(io_, options_.listen);
        if (!endpoint) return endpoint.error();
        asio::error_code error;
        acceptor_.open(endpoint->protocol(), error);
        if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_.bind(*endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            return base::Error{"cannot listen on " + target::quoted(options_.listen) + ": " + error.message() +
                               "; pick another --listen address or port"};
        }
        for (const ServedLibrary& served : libraries_) {
            log("serving " + served.targetName + " (LUN 0) on " + endpointText(acceptor_.local_endpoint()));
        }
        signals_.async_wait([this](const asio::error_code& e, int signal) {
            if (!e) shutdown(signal == SIGINT ? "SIGINT" : "SIGTERM");
        });
        accept();
        io_.run();
        releaseAll();
        return {};
    }

    std::chrono::seconds timeout() const { return options_.timeout; }
    // A connection not logged in has a quarter of the time to finish its login.
    std::chrono::seconds loginTimeout() const { return std::max(std::chrono::seconds(1), options_.timeout / 4); }
    asio::io_context& io() { return io_; }
    std::span<std::uint8_t> readBuffer() { return readBuffer_; }
    // A turn of commands is over: the state files go to whoever waits.
    void turnDone() { releaseAll(); }
    void forget(Link* link) {
        links_.remove_if([link](const std::weak_ptr<Link>& w) { return w.expired() || w.lock().get() == link; });
        // A descriptor is free again.
        if (acceptPaused_ && !stopping_) {
            acceptPaused_ = false;
            retry_.cancel();
            accept();
        }
    }

private:
    static std::vector<Target> targets(const std::vector<ServedLibrary>& libraries) {
        std::vector<Target> out;
        for (const ServedLibrary& served : libraries) out.push_back(Target{served.targetName, served.library});
        return out;
    }
    void releaseAll() {
        for (const ServedLibrary& served : libraries_) served.library->release();
    }
    void log(const std::string& line) {
        if (options_.log) options_.log(line);
    }

    void accept() {
        acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
            // A connection accepted just before the stop is answered after
            // it: it is dropped, and nothing is waited for again, or the
            // loop would never run out of work.
            if (stopping_) return;
            if (error) {
                if (error.value() == ECANCELED) return;  // the acceptor closed
                if (outOfDescriptors(error)) return pauseAccepting(error);
                accept();
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    static bool outOfDescriptors(const asio::error_code& error) {
        const int code = error.value();
        return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    }

    // At the descriptor limit the pending connection stays in the backlog:
    // accepting again at once would only spin. The next close, or a second
    // later, tries again; the log says so once a minute at most.
    void pauseAccepting(const asio::error_code& error) {
        const auto now = Clock::now();
        if (!lastShortLog_ || now - *lastShortLog_ > std::chrono::minutes(1)) {
            log("cannot accept a connection: " + socketError(error) +
                "; waiting until a connection closes (raise the limit with ulimit -n, or lower --max-connections)");
            lastShortLog_ = now;
        }
        acceptPaused_ = true;
        retry_.expires_after(std::chrono::seconds(1));
        retry_.async_wait([this](const asio::error_code& e) {
            if (e || stopping_ || !acceptPaused_) return;
            acceptPaused_ = false;
            accept();
        });
    }

    void admit(tcp::socket socket) {
        asio::error_code e;
        socket.set_option(tcp::no_delay(true), e);
        const auto peer = socket.remote_endpoint(e);
        const std::string peerText = e ? "?" : endpointText(peer);
        const auto local = socket.local_endpoint(e);
        if (!makeRoom(peerText)) {
            socket.close(e);
            return;
        }
        auto link = std::make_shared<Link>(*this, std::move(socket), portal_, peerText, endpointText(local));
        links_.push_back(link);
        link->start();
    }

    // Room for one more connection: the oldest that has not logged in goes
    // when those are at their limit, or all connections are; with every
    // connection logged in, the new one is refused.
    bool makeRoom(const std::string& peer) {
        const std::size_t limit = std::max<std::size_t>(1, options_.maxConnections);
        const std::size_t loginLimit = std::max<std::size_t>(1, limit / 4);
        std::shared_ptr<Link> oldest;
        std::size_t loggingIn = 0;
        for (const auto& weak : links_) {
            auto link = weak.lock();
            if (!link || link->closed() || link->loggedIn()) continue;
            ++loggingIn;
            if (!oldest || link->started() < oldest->started()) oldest = link;
        }
        if (oldest && (loggingIn >= loginLimit || links_.size() >= limit)) {
            oldest->stop("it had not logged in, and a new connection needed its place (at most " +
                         std::to_string(loginLimit) + " connections logging in)");
        }
        if (links_.size() < limit) {
            refusing_ = false;
            return true;
        }
        if (!refusing_) {
            log("connection from " + peer + " refused: " + std::to_string(limit) +
                " sessions are logged in, the --max-connections limit; refusing new connections until one ends");
            refusing_ = true;
        }
        return false;
    }

    void shutdown(const char* why) {
        log(std::string(why) + ": stopping");
        stopping_ = true;
        asio::error_code e;
        acceptor_.close(e);
        retry_.cancel();
        // Each stop takes its link off the list: stop them from a copy.
        const auto links = std::exchange(links_, {});
        for (const auto& weak : links) {
            if (auto link = weak.lock()) link->stop(std::string("the target stopped (") + why + ")");
        }
        releaseAll();
    }

    const ServeOptions& options_;
    std::vector<ServedLibrary> libraries_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer retry_;
    Portal portal_;
    std::list<std::weak_ptr<Link>> links_;
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(kMaxReadChunk);
    bool stopping_ = false;
    bool acceptPaused_ = false;
    std::optional<Clock::time_point> lastShortLog_;
    bool refusing_ = false;
};

void Link::pump() {
    if (closed_) return;
    if (connection_.finished()) return close();
    if (!writing_ && !connection_.output().empty()) write();
    if (connection_.hasWork()) nextTurn();
    if (!reading_ && connection_.readRoom() > 0) read();
}

// The PDUs still waiting after a turn get the next one, after every other
// connection's that is ready.
void Link::nextTurn() {
    if (turnQueued_) return;
    turnQueued_ = true;
    asio::post(server_.io(), [self = shared_from_this()] {
        self->turnQueued_ = false;
        if (self->closed_) return;
        self->connection_.resume();
        self->server_.turnDone();
        self->pump();
    });
}

void Link::read() {
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& error) {
        self->reading_ = false;
        if (self->closed_) return;
        if (error) {
            self->connection_.end("the connection failed: " + socketError(error));
            return self->close();
        }
        self->takeInput();
    });
}

void Link::takeInput() {
    const auto buffer = server_.readBuffer();
    const std::size_t room = std::min(connection_.readRoom(), buffer.size());
    if (room == 0) return pump();
    // recv(2) itself: its answers need no error_code compared (whose
    // category comparison trips the undefined behaviour sanitizer).
    const ssize_t got = ::recv(socket_.native_handle(), buffer.data(), room, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return pump();
    if (got <= 0) {
        connection_.end(got == 0 ? "the initiator closed the connection"
                                 : "the connection failed: " + std::string(std::strerror(errno)));
        return close();
    }
    const auto n = static_cast<std::size_t>(got);
    const bool wasMidPdu = connection_.midPdu();
    connection_.receive(buffer.first(n));
    server_.turnDone();
    lastInput_ = Clock::now();
    if (!wasMidPdu && connection_.midPdu()) pduSince_ = lastInput_;
    pump();
}

// As much of the front piece as the socket takes in one send (async_write
// would cut it into sends of 64 KiB); pump() sends the rest.
void Link::write() {
    writing_ = true;
    const auto piece = connection_.output();
    socket_.async_write_some(asio::buffer(piece.data(), piece.size()),
                             [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                                 self->writing_ = false;
                                 if (self->closed_) return;
                                 if (error) {
                                     self->connection_.end("the connection failed: " + socketError(error));
                                     return self->close();
                                 }
                                 self->connection_.sent(n);
                                 self->connection_.resume();
                                 self->server_.turnDone();
                                 if (self->connection_.midPdu() && self->pduSince_ < self->lastInput_) {
                                     self->pduSince_ = self->lastInput_;
                                 }
                                 self->pump();
                             });
}

void Link::tick() {
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->closed_) return;
        self->checkDeadlines();
        self->pump();
        if (!self->closed_) self->tick();
    });
}

// A login that does not finish, a PDU that stops halfway, and a session
// that goes silent and does not answer a NOP-In each end the connection.
void Link::checkDeadlines() {
    const auto now = Clock::now();
    const auto limit = server_.timeout();
    const std::string seconds = std::to_string(limit.count()) + " s";
    if (connection_.midPdu() && now - pduSince_ > limit) {
        connection_.end("a PDU stopped arriving halfway for " + seconds);
        return close();
    }
    if (!connection_.loggedIn() && now - started_ > server_.loginTimeout()) {
        connection_.end("the login did not finish within " + std::to_string(server_.loginTimeout().count()) + " s");
        return close();
    }
    if (connection_.loggedIn() && now - lastInput_ > limit) {
        if (!connection_.pingOutstanding()) {
            connection_.ping();
            pingSince_ = now;
        } else if (now - pingSince_ > limit) {
            connection_.end("no answer to a NOP-In for " + seconds);
            return close();
        }
    }
}

void Link::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code e;
    socket_.shutdown(tcp::socket::shutdown_both, e);
    socket_.close(e);
    timer_.cancel();
    server_.forget(this);
}

}  // namespace

base::Result<void> serve(const ServeOptions& options, StateFileLibrary& library) {
    return serve(options, {ServedLibrary{options.settings.targetName, &library}});
}

base::Result<void> serve(const ServeOptions& options, std::vector<ServedLibrary> libraries) {
    Server server(options, std::move(libraries));
    return server.run();
}

}  // namespace target
