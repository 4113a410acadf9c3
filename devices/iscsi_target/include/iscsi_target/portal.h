// What every connection of one portal shares: its targets, each a name and
// the library behind its LUN 0, the access rules, and the sessions logged
// in, so that a reset reaches every session of its target and a reinstated
// session replaces its old one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scsi_device.h"
#include "base/untrusted_text.h"
#include "iscsi_target/chap.h"

namespace target {

class Connection;

inline constexpr std::string_view kDefaultTargetName = "iqn.2026-12.org.chgr:library";
// The target's one portal group: SendTargets, the login and the device
// identification page name it alike.
inline constexpr std::uint16_t kPortalGroupTag = 1;

struct Settings {
    // The target's name when the portal serves one library.
    std::string targetName{kDefaultTargetName};
    // Initiator names allowed to log in (compared without regard to case, as
    // iSCSI names are); empty: every initiator.
    std::vector<std::string> allowed{};
    std::optional<ChapAccount> chap{};
};

// The medium changer behind LUN 0, one command at a time.
class Library {
public:
    virtual ~Library() = default;
    virtual base::ScsiReply execute(const base::ScsiCommand& command) = 0;
    // No session is logged in any more: let go of what a command needs held
    // (the state file's lock), so another run gets the library at once.
    virtual void quiesce() {}
};

// One target of a portal: its iSCSI name and its LUN 0.
struct Target {
    std::string name;
    Library* library;
};

class Portal {
public:
    using Log = std::function<void(const std::string& line)>;
    using Random = std::function<void(std::span<std::uint8_t> bytes)>;

    // One target, named by settings.targetName.
    Portal(Settings settings, Library& library, Log log, Random random);
    // Several, each its own target with its own library; names are unique.
    Portal(Settings settings, std::vector<Target> targets, Log log, Random random);

    const Settings& settings() const { return settings_; }
    const std::vector<Target>& targets() const { return targets_; }
    // The target of that name (compared without regard to case), if any.
    std::optional<std::size_t> findTarget(std::string_view name) const;
    Library& library(std::size_t target) { return *targets_[target].library; }
    void log(const std::string& line) const;
    void random(std::span<std::uint8_t> bytes) const { random_(bytes); }

    // A connection enters and leaves the registry with its life.
    void attach(Connection& connection);
    void detach(Connection& connection);

    // A new session of `connection`: its TSIH, after any older session of the
    // same initiator and ISID was closed (session reinstatement).
    std::uint16_t openSession(Connection& connection);
    // A logged-in session of `connection` has ended.
    void sessionEnded(Connection& connection);
    // A logical unit reset of a target: its sessions' tasks end and each of
    // them gets the reset's unit attention; other targets' sessions go on.
    void resetLogicalUnit(std::size_t target);

    // Answers waiting to go out on all connections together.
    std::size_t backlog() const { return backlog_; }
    void addBacklog(std::size_t bytes) { backlog_ += bytes; }
    void removeBacklog(std::size_t bytes) { backlog_ -= std::min(bytes, backlog_); }
    // Failed CHAP logins by initiator and address, and the clock they wait by
    // (the steady clock; a test may set its own).
    ChapThrottle& chapThrottle() { return chapThrottle_; }
    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

    // The room of the command running: one command runs at a time.
    std::vector<std::uint8_t>& dataInRoom() { return dataIn_; }

private:
    Settings settings_;
    std::vector<Target> targets_;
    Log log_;
    Random random_;
    std::vector<Connection*> connections_;
    std::uint16_t nextTsih_ = 1;
    std::size_t backlog_ = 0;
    std::vector<std::uint8_t> dataIn_;
    ChapThrottle chapThrottle_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
};

// iSCSI names compare without regard to case (RFC 3722: names are
// normalised to lower case).
inline bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// Outside text as a log line or message shows it, as everywhere behind the
// host: in double quotes, passwords masked, control characters escaped, cut
// after the 223 bytes of the longest iSCSI name.
inline std::string quoted(std::string_view text) {
    return '"' + base::escapedText(base::withoutPasswords(text), 223, '"') + '"';
}

}  // namespace target
