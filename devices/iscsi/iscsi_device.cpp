#include "devices/iscsi_device.h"

#include "devices/sense.h"
#include "base/untrusted_text.h"
#include "scsi/vocabulary.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#if CHGR_ISCSI_WITHOUT_ISER
// libiscsi linked from its archive without its iSER transport: the set-up of
// an iSER connection is refused, as in a libiscsi built without iSER. chgr
// never asks for one (it takes iscsi:// names only); defined here, in an
// object the program links anyway, the archive's iSER object is never
// needed, nor the RDMA libraries behind it.
extern "C" int iscsi_init_iser_transport(struct iscsi_context*) { return -1; }
#endif

namespace devices {
namespace {

// The host passes the miniport's timeouts; a command without one still ends.
constexpr std::chrono::seconds kFallbackCommandTimeout{60};
constexpr std::chrono::seconds kLogoutTimeout{2};
// A library busy with its own inventory answers BUSY for a moment.
constexpr int kInquiryAttempts = 4;

// libiscsi resolves a host name with a blocking getaddrinfo of its own, which
// a dead name server can stall for far longer than the connect deadline. The
// name is therefore resolved here, on a helper thread that the deadline
// abandons, and libiscsi is handed a numeric address.
struct PortalParts {
    std::string host;
    std::string port;  // empty: the iSCSI default
};

PortalParts splitPortal(const std::string& portal) {
    if (!portal.empty() && portal.front() == '[') {
        const auto close = portal.find(']');
        if (close != std::string::npos) {
            const auto rest = portal.substr(close + 1);
            return {portal.substr(1, close - 1), rest.size() > 1 && rest.front() == ':' ? rest.substr(1) : ""};
        }
    }
    const auto colon = portal.rfind(':');
    if (colon != std::string::npos && portal.find(':') == colon) {
        return {portal.substr(0, colon), portal.substr(colon + 1)};
    }
    return {portal, ""};
}

bool isNumericAddress(const std::string& host) {
    std::array<unsigned char, sizeof(in6_addr)> scratch{};
    return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

base::Result<std::string> resolvePortal(const std::string& portal, std::chrono::steady_clock::time_point deadline) {
    const PortalParts parts = splitPortal(portal);
    if (parts.host.empty() || isNumericAddress(parts.host)) return portal;

    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> resolved = answer->get_future();
    std::thread([answer, host = parts.host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::string address;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
            std::array<char, INET6_ADDRSTRLEN> text{};
            const void* raw = found->ai_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
            if (inet_ntop(found->ai_family, raw, text.data(), text.size()) != nullptr) {
                address = found->ai_family == AF_INET6 ? "[" + std::string(text.data()) + "]" : text.data();
            }
            freeaddrinfo(found);
        }
        answer->set_value(address);
    }).detach();

    if (resolved.wait_until(deadline) != std::future_status::ready) {
        return base::Error{"the name of iSCSI portal " + portal + " did not resolve in time; check the host name "
                           "and the name server, or give the portal's address"};
    }
    std::string address = resolved.get();
    if (address.empty()) {
        return base::Error{"cannot resolve the name of iSCSI portal " + portal + "; check the host name"};
    }
    return parts.port.empty() ? address : address + ":" + parts.port;
}

struct TaskDeleter {
    void operator()(scsi_task* task) const { scsi_free_scsi_task(task); }
};
using Task = std::unique_ptr<scsi_task, TaskDeleter>;

// libiscsi's error text as one line, without its closing period.
std::string reasonOf(const char* text) {
    std::string reason = text != nullptr ? text : "";
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
    return reason.empty() ? "no reason given" : reason;
}

// libiscsi hands over the sense segment of the SCSI Response PDU as received,
// behind its two-byte SenseLength (RFC 7143 11.4.7); when the segment is
// missing or unreadable, the fields libiscsi parsed are all there is.
void copySense(const scsi_task& task, base::ScsiReply& reply) {
    std::span<const std::uint8_t> segment;
    if (task.datain.data != nullptr && task.datain.size >= 2) {
        const std::span<const std::uint8_t> raw(task.datain.data, static_cast<std::size_t>(task.datain.size));
        const std::size_t length = (std::size_t{raw[0]} << 8) | raw[1];
        segment = raw.subspan(2, std::min(length, raw.size() - 2));
    }
    if (storeSense(segment, reply)) return;
    const auto parsed = base::ScsiReply::checkCondition(static_cast<std::uint8_t>(task.sense.key) & 0x0f,
                                                        static_cast<std::uint8_t>(task.sense.ascq >> 8),
                                                        static_cast<std::uint8_t>(task.sense.ascq));
    reply.sense = parsed.sense;
    reply.senseLength = parsed.senseLength;
}

// libiscsi writes to its socket with writev(), which cannot ask for
// MSG_NOSIGNAL: a target that went away would raise SIGPIPE and end the
// whole process. The signal stays blocked while libiscsi runs, and one that
// it raised is taken back before the old mask returns.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!alreadyPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool alreadyPending_ = false;
};

// What the callback saw, with libiscsi's reason at that moment (a later call
// overwrites it); the task itself stays owned by the caller.
struct Completion {
    bool done = false;
    int status = 0;
    std::string reason;
};

void onCommandDone(iscsi_context* context, int status, void*, void* privateData) {
    auto* completion = static_cast<Completion*>(privateData);
    completion->status = status;
    if (status != SCSI_STATUS_GOOD) completion->reason = reasonOf(iscsi_get_error(context));
    completion->done = true;
}

// The USER[%PASSWORD]@ part, split off here rather than by libiscsi, which
// ignores a user without a password and cuts a password at its first '@'.
struct Credentials {
    std::string user;
    std::string password;
    std::string rest;  // the URL without them
};

Credentials splitCredentials(std::string_view url) {
    constexpr std::string_view scheme = "iscsi://";
    Credentials split{.user = {}, .password = {}, .rest = std::string(url)};
    const auto at = url.rfind('@');
    if (!url.starts_with(scheme) || at == std::string_view::npos || at < scheme.size()) return split;
    const auto userInfo = url.substr(scheme.size(), at - scheme.size());
    const auto percent = userInfo.find('%');
    split.user = std::string(userInfo.substr(0, percent));
    if (percent != std::string_view::npos) split.password = std::string(userInfo.substr(percent + 1));
    split.rest = std::string(scheme) + std::string(url.substr(at + 1));
    return split;
}

// libiscsi reads the LUN with a parse that wraps modulo 2^32 and takes a
// sign, leading zeros and anything after the digits, and it takes any port:
// each number of the URL is read here first, strictly.
constexpr unsigned kLargestLun = 16383;  // what the first two bytes of the LUN field carry (flat space)
constexpr unsigned kLargestPort = 65535;
// RFC 7143 section 4.2.7.1: an iSCSI name is at most 223 bytes.
constexpr std::size_t kLongestIscsiName = 223;
constexpr std::size_t kLongestHostName = 255;

// A decimal number from LEAST to MOST written without sign, spaces or
// leading zeros, or nothing.
std::optional<unsigned> strictNumber(std::string_view text, unsigned least, unsigned most) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < least || value > most) return std::nullopt;
    return value;
}

// Printable ASCII without spaces, within LIMIT bytes: a host name or an
// iSCSI name, which goes into the login and into messages.
bool isPlainName(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Why HOST[:PORT]/TARGET/LUN (the URL after its user part) is no iSCSI
// device name, or nothing when its host, port, target and LUN are sound.
std::optional<std::string> portalPathProblem(std::string_view path) {
    const auto firstSlash = path.find('/');
    const auto lastSlash = path.rfind('/');
    if (firstSlash == std::string_view::npos || lastSlash == firstSlash) return std::nullopt;  // libiscsi says
    const std::string_view portal = path.substr(0, firstSlash);
    const std::string_view target = path.substr(firstSlash + 1, lastSlash - firstSlash - 1);
    const std::string_view lun = path.substr(lastSlash + 1);
    std::string_view host = portal;
    std::optional<std::string_view> port;
    if (portal.starts_with('[')) {
        const auto close = portal.find(']');
        if (close == std::string_view::npos) return "the portal " + base::shownText(portal) + " opens '[' but never closes it";
        host = portal.substr(0, close + 1);
        if (close + 1 < portal.size()) {
            if (portal[close + 1] != ':') return "the portal " + base::shownText(portal) + " has text after its ']'";
            port = portal.substr(close + 2);
        }
    } else if (const auto colon = portal.find(':'); colon != std::string_view::npos) {
        host = portal.substr(0, colon);
        port = portal.substr(colon + 1);
    }
    if (!isPlainName(host, kLongestHostName)) {
        return "the host " + base::shownText(host) + " is not a host name or address";
    }
    if (port && !strictNumber(*port, 1, kLargestPort)) {
        return "the port " + base::shownText(*port) + " is not a decimal number from 1 to 65535 (3260 when left out)";
    }
    if (!isPlainName(target, kLongestIscsiName) || target.find('/') != std::string_view::npos) {
        return "the target " + base::shownText(target) +
               " is not an iSCSI name (at most 223 printable characters without spaces)";
    }
    if (!strictNumber(lun, 0, kLargestLun)) {
        return "the LUN " + base::shownText(lun) + " is not a decimal number from 0 to 16383 without leading zeros";
    }
    return std::nullopt;
}

}  // namespace

void IscsiDevice::ContextDeleter::operator()(iscsi_context* context) const { iscsi_destroy_context(context); }

// A polite logout, bounded like everything else. Its answer is not waited
// for: after a Logout Request the initiator sends nothing more on the
// connection, the target ends the session on the request (or, should the
// request be lost with the connection, on the connection's end, as at
// ErrorRecoveryLevel 0), and waiting would cost every run one more round
// trip to the target.
IscsiDevice::~IscsiDevice() {
    const SigpipeBlock quiet;
    Completion loggedOut;  // outlives the context, which may call back as it goes
    if (context_ && iscsi_is_logged_in(context_.get())) {
        if (iscsi_logout_async(context_.get(), onCommandDone, &loggedOut) == 0) {
            (void)waitUntilSent(Clock::now() + kLogoutTimeout);
        }
    }
    context_.reset();
    explicit_bzero(password_.data(), password_.size());
}

base::Result<std::unique_ptr<IscsiDevice>> IscsiDevice::connect(std::string_view url, IscsiSettings settings) {
    std::unique_ptr<IscsiDevice> device(new IscsiDevice);
    device->maskedUrl_ = maskIscsiUrl(url);
    device->initiator_ = settings.initiator.empty() ? std::string(kDefaultInitiator) : settings.initiator;
    device->connectTimeout_ = settings.connectTimeout;

    // The parser needs a context; its own messages quote the URL, password
    // and all, so only ours are shown.
    Context parser(iscsi_create_context(device->initiator_.c_str()));
    if (!parser) {
        return base::Error{device->maskedUrl_ + ": cannot create an iSCSI context for initiator " +
                           device->initiator_ + "; check the initiator name"};
    }
    if (!isPlainName(device->initiator_, kLongestIscsiName)) {
        return base::Error{device->maskedUrl_ + ": the initiator name " + base::shownText(device->initiator_) +
                           " is not an iSCSI name (at most 223 printable characters without spaces, such as "
                           "iqn.2026-12.org.example:host); give another with --initiator or CHGR_INITIATOR"};
    }
    auto credentials = splitCredentials(url);
    if (credentials.rest.starts_with("iscsi://")) {
        if (auto problem = portalPathProblem(std::string_view(credentials.rest).substr(8))) {
            explicit_bzero(credentials.password.data(), credentials.password.size());
            return base::Error{device->maskedUrl_ + ": not an iSCSI device name: " + *problem +
                               "; use iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN"};
        }
    }
    iscsi_url* parsed = iscsi_parse_full_url(parser.get(), credentials.rest.c_str());
    if (parsed == nullptr) {
        explicit_bzero(credentials.password.data(), credentials.password.size());
        return base::Error{device->maskedUrl_ +
                           ": not an iSCSI device name; use iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN"};
    }
    device->portal_ = parsed->portal;
    device->target_ = parsed->target;
    device->lun_ = parsed->lun;
    // libiscsi's own LIBISCSI_CHAP_USERNAME/_PASSWORD fill in what the URL lacks.
    device->user_ = !credentials.user.empty() ? credentials.user : parsed->user;
    device->password_ = !credentials.user.empty() ? credentials.password : parsed->passwd;
    explicit_bzero(parsed->passwd, sizeof parsed->passwd);
    explicit_bzero(parsed->target_passwd, sizeof parsed->target_passwd);
    iscsi_destroy_url(parsed);
    explicit_bzero(credentials.password.data(), credentials.password.size());

    // A password with no user to go with it would be dropped without a word,
    // and the login then made without CHAP.
    const char* passwordVariable = settings.environmentPassword ? settings.environmentPassword->c_str() : nullptr;
    const bool variableSet = passwordVariable != nullptr && *passwordVariable != '\0';
    if (device->user_.empty() && (settings.chapPassword || variableSet)) {
        if (settings.chapPassword) explicit_bzero(settings.chapPassword->data(), settings.chapPassword->size());
        const std::string nameTheUser = "name it (iscsi://USER@HOST[:PORT]/TARGET-IQN/LUN)";
        return base::Error{device->maskedUrl_ + (settings.chapPassword
                               ? ": a CHAP password was given but the URL names no CHAP user; " + nameTheUser
                               : ": CHGR_ISCSI_PASSWORD is set but the URL names no CHAP user; " + nameTheUser +
                                     ", or unset CHGR_ISCSI_PASSWORD for a target without CHAP")};
    }
    if (!device->user_.empty() && device->password_.empty()) {
        if (settings.chapPassword) {
            device->password_ = *settings.chapPassword;
        } else if (passwordVariable != nullptr) {
            device->password_ = passwordVariable;
        }
        // USER:PASSWORD is the usual form of other URLs; here the ':' is part
        // of the user name, so what follows it is likely a password: never
        // show it, and say how to write one.
        if (device->password_.empty() && device->user_.find(':') != std::string::npos) {
            return base::Error{device->maskedUrl_ +
                               ": the CHAP password follows '%', not ':' (iscsi://USER%PASSWORD@HOST/TARGET-IQN/LUN); "
                               "or put it in CHGR_ISCSI_PASSWORD"};
        }
        if (device->password_.empty()) {
            return base::Error{device->maskedUrl_ + ": CHAP user " + device->user_ +
                               " has no password; put it in the URL or in CHGR_ISCSI_PASSWORD"};
        }
    }
    if (settings.chapPassword) explicit_bzero(settings.chapPassword->data(), settings.chapPassword->size());

    if (auto loggedIn = device->login(); !loggedIn) return loggedIn.error();
    if (settings.inquiryAtConnect) {
        if (auto checked = device->checkLun(); !checked) return checked.error();
    }
    return device;
}

// TCP connect and login with our own deadline, so that neither a silent
// portal nor a stalled login can hang the caller. Full connect is not used:
// it sends TEST UNIT READY and would clear the unit attention that the
// target queues at login, which the miniport must see.
base::Result<void> IscsiDevice::login() {
    const SigpipeBlock quiet;
    context_.reset();
    Context context(iscsi_create_context(initiator_.c_str()));
    if (!context) {
        return base::Error{maskedUrl_ + ": cannot create an iSCSI context for initiator " + initiator_};
    }
    iscsi_set_targetname(context.get(), target_.c_str());
    iscsi_set_session_type(context.get(), ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(context.get(), ISCSI_HEADER_DIGEST_NONE_CRC32C);
    iscsi_set_noautoreconnect(context.get(), 1);
    if (!user_.empty()) {
        iscsi_set_initiator_username_pwd(context.get(), user_.c_str(), password_.c_str());
    }
    context_ = std::move(context);

    const auto deadline = Clock::now() + connectTimeout_;
    const auto seconds = std::to_string(connectTimeout_.count());
    auto address = resolvePortal(portal_, deadline);
    if (!address) {
        context_.reset();
        return address.error();
    }
    Completion connected;
    if (iscsi_connect_async(context_.get(), address->c_str(), onCommandDone, &connected) != 0) {
        const auto why = contextError();
        context_.reset();
        return base::Error{"cannot reach iSCSI portal " + portal_ + ": " + why + "; check the host and port"};
    }
    const auto connectWait = waitUntil(connected.done, deadline);
    if (connectWait == Wait::TimedOut) {
        context_.reset();
        return base::Error{"iSCSI portal " + portal_ + " did not take the connection within " + seconds +
                           " s; check the host and port"};
    }
    if (connectWait != Wait::Done || connected.status != SCSI_STATUS_GOOD) {
        const auto why = reasonOr(connected.reason);
        context_.reset();
        return base::Error{"cannot reach iSCSI portal " + portal_ + ": " + why + "; check the host and port"};
    }
    Completion loggedIn;
    LoginWatch watch;
    if (iscsi_login_async(context_.get(), onCommandDone, &loggedIn) != 0) {
        const auto why = contextError();
        context_.reset();
        return base::Error{"iSCSI login to " + target_ + " at portal " + portal_ + " failed: " + why};
    }
    watch_ = &watch;
    const auto loginWait = waitUntil(loggedIn.done, deadline);
    watch_ = nullptr;
    if (loginWait == Wait::TimedOut) {
        context_.reset();
        return base::Error{"iSCSI portal " + portal_ + " did not answer the login to " + target_ + " within " +
                           seconds + " s; check that the target runs there"};
    }
    if (loginWait != Wait::Done || loggedIn.status != SCSI_STATUS_GOOD) {
        const auto why = reasonOr(loggedIn.reason);
        context_.reset();
        if (const std::string cut = loginCutShort(watch, why); !cut.empty()) return base::Error{cut};
        return base::Error{"iSCSI login to " + target_ + " at portal " + portal_ + " refused for initiator " +
                           initiator_ + ": " + why + "; " + loginAdvice(why)};
    }
    return {};
}

// A login that ended without a Login Response saying no (RFC 7143 11.13:
// its status class and detail, which libiscsi names as "Status: TEXT(N)")
// was not refused: the connection ended under it, or what came back was not
// iSCSI. Empty when the target did answer with a refusal.
std::string IscsiDevice::loginCutShort(const LoginWatch& watch, const std::string& reason) const {
    if (reason.find("Status: ") != std::string::npos) return {};
    const std::string during = " during the login to " + target_;
    if (watch.error == ECONNRESET) {
        return "iSCSI portal " + portal_ + " reset the connection" + during +
               "; check that an iSCSI target runs there and the network between, then retry";
    }
    if (watch.answered) {
        return "iSCSI portal " + portal_ + " answered the login with something that is not iSCSI (" + reason +
               "); check that the port is the iSCSI target's (3260 by default)";
    }
    if (watch.closed || watch.error != 0) {
        return "iSCSI portal " + portal_ + " closed the connection" + during +
               " without answering; check that the target runs there and accepts this host, then retry";
    }
    return {};
}

// The socket's state before libiscsi reads from it, for loginCutShort.
void IscsiDevice::peek(int fd) {
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        watch_->answered = true;
    } else if (n == 0) {
        watch_->closed = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        watch_->error = errno;
    }
}

// libiscsi names the login response's status class and detail (RFC 7143
// 11.13.5) in its text, e.g. "Authentication failure(513)" for 0201h. Any
// other refusal (0202h not authorized, 0203h not found: tgt answers the
// latter to an initiator outside its access list too) is about the target
// name or the initiator name.
std::string IscsiDevice::loginAdvice(const std::string& reason) const {
    constexpr std::string_view kAuthenticationFailure = "(513)";
    if (reason.find(kAuthenticationFailure) == std::string::npos) {
        return "check the target name, and the target's access list or pass --initiator";
    }
    if (user_.empty()) {
        return "the target wants a CHAP account: name the user in the URL (iscsi://USER@HOST/TARGET-IQN/LUN) "
               "and put the password in CHGR_ISCSI_PASSWORD";
    }
    // Not the user's name: a mistyped USER:PASSWORD would show the password.
    return "check the CHAP user and its password";
}

// INQUIRY reports a missing LUN (peripheral qualifier 3, or CHECK CONDITION
// 25h) without taking the unit attention off the queue (SPC-4 5.6).
base::Result<void> IscsiDevice::checkLun() {
    std::array<std::uint8_t, 6> cdb{scsi::kInquiry, 0, 0, 0, 96, 0};
    std::array<std::uint8_t, 96> data{};
    base::ScsiReply reply;
    for (int attempt = 0; attempt < kInquiryAttempts; ++attempt) {
        reply = execute({.cdb = cdb,
                         .data = data,
                         .direction = base::DataDirection::In,
                         .timeoutSeconds = static_cast<std::uint32_t>(connectTimeout_.count())});
        if (reply.outcome != base::ScsiReply::Outcome::Completed || reply.status != base::kScsiBusy) break;
    }
    if (reply.outcome != base::ScsiReply::Outcome::Completed) {
        return base::Error{lastError_};
    }
    if (!unsuitable_.empty()) return base::Error{unsuitable_};
    if (reply.status != base::kScsiGood || reply.bytesMoved < 1) {
        return base::Error{"LUN " + std::to_string(lun_) + " of " + target_ + " at portal " + portal_ +
                           " did not answer INQUIRY (status " + std::to_string(reply.status) + ")"};
    }
    return {};
}

std::string IscsiDevice::judgeLun(const base::ScsiCommand& command, const base::ScsiReply& reply) const {
    if (reply.outcome != base::ScsiReply::Outcome::Completed) return {};
    const auto where = "LUN " + std::to_string(lun_) + " of " + target_ + " at portal " + portal_;
    if (reply.status == base::kScsiCheckCondition &&
        scsi::readFixedSense(std::span(reply.sense).first(std::min<std::size_t>(reply.senseLength, reply.sense.size()))) ==
            scsi::kLogicalUnitNotSupported) {
        return where + " does not exist; check the LUN in the URL";
    }
    constexpr std::uint8_t kVitalProductData = 0x01;  // EVPD: a page, not the standard data
    const bool standardInquiry = command.cdb.size() >= 2 && command.cdb[0] == scsi::kInquiry &&
                                 (command.cdb[1] & kVitalProductData) == 0;
    if (!standardInquiry || reply.status != base::kScsiGood || reply.bytesMoved < 1 || command.data.empty()) {
        return {};
    }
    const std::uint8_t peripheral = command.data[0];
    if ((peripheral >> 5) == 3) return where + " does not exist; check the LUN in the URL";
    if ((peripheral & 0x1f) != scsi::kPeripheralChanger) {
        return where + " is not a medium changer (device type " + std::to_string(peripheral & 0x1f) +
               "); name the changer's LUN";
    }
    return {};
}

// Lets libiscsi work the connection, polling for the events WANTED names,
// until FINISHED says so or DEADLINE passes.
template <typename Finished, typename Wanted>
IscsiDevice::Wait IscsiDevice::serviceUntil(Finished finished, Wanted wanted, Clock::time_point deadline) {
    while (!finished()) {
        const auto now = Clock::now();
        if (now >= deadline) return Wait::TimedOut;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd fd{.fd = iscsi_get_fd(context_.get()), .events = wanted(), .revents = 0};
        if (fd.fd < 0) return Wait::Failed;
        const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (watch_ != nullptr && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) peek(fd.fd);
        if (iscsi_service(context_.get(), fd.revents) < 0) return finished() ? Wait::Done : Wait::Failed;
    }
    return Wait::Done;
}

IscsiDevice::Wait IscsiDevice::waitUntil(const bool& done, Clock::time_point deadline) {
    return serviceUntil([&done] { return done; },
                        [this] { return static_cast<short>(iscsi_which_events(context_.get())); }, deadline);
}

IscsiDevice::Wait IscsiDevice::waitUntilSent(Clock::time_point deadline) {
    return serviceUntil([this] { return iscsi_out_queue_length(context_.get()) == 0; },
                        [] { return static_cast<short>(POLLOUT); }, deadline);
}

base::ScsiReply IscsiDevice::lost(std::string what) {
    lastError_ = scrub(std::move(what));
    context_.reset();
    return base::ScsiReply::unreachable();
}

base::ScsiReply IscsiDevice::execute(const base::ScsiCommand& command) {
    base::ScsiReply reply = send(command);
    if (unsuitable_.empty()) unsuitable_ = judgeLun(command, reply);
    return reply;
}

base::ScsiReply IscsiDevice::send(const base::ScsiCommand& command) {
    const SigpipeBlock quiet;
    // The line speaks of this command only: a later refusal of another kind
    // must not be explained by an old lost connection.
    lastError_.clear();
    if (!context_) {
        // The connection went away under an earlier command: one new login,
        // bounded like the first; the target's new unit attention is the
        // miniport's to see.
        if (auto again = login(); !again) {
            // The overrun that closed the session explains the logins that
            // fail after it, until one succeeds.
            lastError_ = cutOff_.empty() ? scrub(again.error().message) : cutOff_;
            return base::ScsiReply::unreachable();
        }
        cutOff_.clear();
    }
    std::array<std::uint8_t, SCSI_CDB_MAX_SIZE> cdb{};
    if (command.cdb.empty() || command.cdb.size() > cdb.size() ||
        command.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        lastError_ = maskedUrl_ + ": a command block of " + std::to_string(command.cdb.size()) + " bytes with " +
                     std::to_string(command.data.size()) + " bytes of data cannot be sent over iSCSI";
        return base::ScsiReply::unreachable();
    }
    std::copy(command.cdb.begin(), command.cdb.end(), cdb.begin());
    const int direction = command.direction == base::DataDirection::In    ? SCSI_XFER_READ
                          : command.direction == base::DataDirection::Out ? SCSI_XFER_WRITE
                                                                          : SCSI_XFER_NONE;
    const int length = command.direction == base::DataDirection::None ? 0 : static_cast<int>(command.data.size());
    Task task(scsi_create_task(static_cast<int>(command.cdb.size()), cdb.data(), direction, length));
    if (!task) return lost(maskedUrl_ + ": out of memory for an iSCSI task");

    // libiscsi keeps its last error text until it has a new one, and a
    // closed socket gives none: an unchanged text is an earlier command's.
    const std::string earlierReason = contextError();
    const auto reasonNow = [&](const std::string& captured) {
        const auto reason = reasonOr(captured);
        return reason == earlierReason ? std::string("the target closed the connection") : reason;
    };
    iscsi_data out{.size = static_cast<std::size_t>(length), .data = command.data.data()};
    // Data-In goes straight into the command's own buffer: libiscsi would
    // otherwise keep every Data-In PDU the target sends, past what the
    // command asked for, until the command ends. A target that sends more
    // than the buffer holds is cut off by libiscsi (its iovector runs out).
    scsi_iovec in{.iov_base = command.data.data(), .iov_len = static_cast<std::size_t>(length)};
    if (direction == SCSI_XFER_READ && length > 0) scsi_task_set_iov_in(task.get(), &in, 1);
    Completion completion;
    if (iscsi_scsi_command_async(context_.get(), lun_, task.get(), onCommandDone,
                                 direction == SCSI_XFER_WRITE ? &out : nullptr, &completion) != 0) {
        return lost(lostConnection(reasonNow({})));
    }
    const auto timeout = command.timeoutSeconds != 0 ? std::chrono::seconds(command.timeoutSeconds)
                                                     : kFallbackCommandTimeout;
    const auto wait = waitUntil(completion.done, Clock::now() + timeout);
    if (wait == Wait::TimedOut) {
        // A late answer must not be taken for the next command's: drop the
        // session; the next command logs in again.
        iscsi_scsi_cancel_task(context_.get(), task.get());
        lastError_ = noAnswer("within " + std::to_string(timeout.count()) + " s");
        context_.reset();
        return base::ScsiReply::timedOut();
    }
    if (wait == Wait::Failed || completion.status == SCSI_STATUS_ERROR || completion.status == SCSI_STATUS_CANCELLED) {
        // libiscsi cuts off a target whose Data-In runs past the buffer
        // given: its read fails with EINVAL (a socket's read never does), or
        // it names the iovector that a Data-In before the last one's offset
        // reset.
        const std::string failure = reasonNow(completion.reason);
        const bool overran = direction == SCSI_XFER_READ && length > 0 &&
                             (failure.find("errno:22") != std::string::npos ||
                              failure.find("iovector") != std::string::npos);
        if (overran) {
            cutOff_ = maskedUrl_ + ": the target sent more data than the " + std::to_string(length) +
                      " bytes the command asked for; the answer was dropped and the session closed";
            return lost(cutOff_);
        }
        return lost(lostConnection(failure));
    }

    switch (completion.status) {
        case SCSI_STATUS_TIMEOUT:
            lastError_ = noAnswer("in time");
            context_.reset();
            return base::ScsiReply::timedOut();
        default:
            break;
    }
    base::ScsiReply reply;
    reply.status = static_cast<std::uint8_t>(completion.status);
    if (completion.status == SCSI_STATUS_CHECK_CONDITION) {
        copySense(*task, reply);
        return reply;
    }
    if (direction == SCSI_XFER_READ) {
        // The target's residual says how much of the buffer it filled.
        const auto residual = task->residual_status == SCSI_RESIDUAL_UNDERFLOW ? task->residual : 0;
        const auto size = static_cast<std::size_t>(length);
        reply.bytesMoved = static_cast<std::uint32_t>(size - std::min<std::size_t>(residual, size));
    } else if (direction == SCSI_XFER_WRITE) {
        const auto residual = task->residual_status == SCSI_RESIDUAL_UNDERFLOW ? task->residual : 0;
        reply.bytesMoved = static_cast<std::uint32_t>(command.data.size() - std::min(residual, command.data.size()));
    }
    return reply;
}

std::string IscsiDevice::lostConnection(const std::string& reason) const {
    return "lost the connection to iSCSI portal " + portal_ + " (" + reason +
           "); check that the target still runs there and the network between, then retry";
}

std::string IscsiDevice::noAnswer(const std::string& when) const {
    return "iSCSI portal " + portal_ + " did not answer " + when +
           "; check that the target and the library behind it still run, then retry";
}

// The reason captured when the failure happened, else the context's latest.
std::string IscsiDevice::reasonOr(const std::string& captured) const {
    return captured.empty() ? contextError() : scrub(captured);
}

std::string IscsiDevice::contextError() const {
    return scrub(reasonOf(context_ ? iscsi_get_error(context_.get()) : nullptr));
}

// libiscsi's messages are not ours: make sure none of them carries the password.
std::string IscsiDevice::scrub(std::string text) const {
    if (password_.empty()) return text;
    for (auto at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 3)) {
        text.replace(at, password_.size(), "***");
    }
    return text;
}

}  // namespace devices
