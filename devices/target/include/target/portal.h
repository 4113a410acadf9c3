// What every connection of one target shares: its name and access rules,
// the library behind LUN 0, and the sessions logged in, so that a reset
// reaches all of them and a reinstated session replaces its old one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scsi_device.h"
#include "base/untrusted_text.h"
#include "target/chap.h"

namespace target {

class Connection;

inline constexpr std::string_view kDefaultTargetName = "iqn.2026-12.org.chgr:library";
// The target's one portal group: SendTargets, the login and the device
// identification page name it alike.
inline constexpr std::uint16_t kPortalGroupTag = 1;

struct Settings {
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
    virtual host::ScsiReply execute(const host::ScsiCommand& command) = 0;
    // No session is logged in any more: let go of what a command needs held
    // (the state file's lock), so another run gets the library at once.
    virtual void quiesce() {}
};

class Portal {
public:
    using Log = std::function<void(const std::string& line)>;
    using Random = std::function<void(std::span<std::uint8_t> bytes)>;

    Portal(Settings settings, Library& library, Log log, Random random);

    const Settings& settings() const { return settings_; }
    Library& library() { return library_; }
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
    // A logical unit reset: every session's tasks end and each of them gets
    // the reset's unit attention.
    void resetLogicalUnit();

private:
    Settings settings_;
    Library& library_;
    Log log_;
    Random random_;
    std::vector<Connection*> connections_;
    std::uint16_t nextTsih_ = 1;
};

// Outside text as a log line or message shows it, as everywhere behind the
// host: in double quotes, passwords masked, control characters escaped, cut
// after the 223 bytes of the longest iSCSI name.
inline std::string quoted(std::string_view text) {
    return '"' + host::escapedText(host::withoutPasswords(text), 223, '"') + '"';
}

}  // namespace target
