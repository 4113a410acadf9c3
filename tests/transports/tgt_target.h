// A private tgtd for one test: its own control number and a free port on
// 127.0.0.1, an iSCSI target with tape LUNs and a changer LUN built with
// tgtadm, torn down by its pid at the end (tgtd ignores SIGTERM).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace transports_test {

struct TgtRange {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
};

struct TgtLibraryShape {
    std::string vendor = "CHGRTEST";
    std::string product = "TGT LIBRARY";
    TgtRange transport{1, 1};
    TgtRange drives{500, 2};
    TgtRange ports{10, 4};
    TgtRange slots{1000, 20};
    // Cartridges (element address, label of at most 10 characters) put into
    // slots or ports; each gets a tape image in media_home so that it can be
    // loaded into a drive.
    std::vector<std::pair<std::uint16_t, std::string>> cartridges;
    // MOVE MEDIUM (source, destination) sent once the library is built.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> moves;
};

class TgtTarget {
public:
    // Why tgt cannot run here ("" when it can): not root, or tgt missing.
    static std::string unavailableReason();
    static base::Result<std::unique_ptr<TgtTarget>> start(const TgtLibraryShape& shape);

    ~TgtTarget();
    TgtTarget(const TgtTarget&) = delete;
    TgtTarget& operator=(const TgtTarget&) = delete;

    static constexpr const char* kTargetName = "iqn.2026-12.org.chgr.test:library";
    int port() const { return port_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    int changerLun() const { return changerLun_; }
    std::string url(int lun) const;
    std::string changerUrl() const { return url(changerLun_); }
    std::string urlWithCredentials(const std::string& user, const std::string& password) const;
    // tgtd's pid, also after stop() (for the check that it is gone).
    pid_t pid() const { return startedPid_; }
    const std::string& mediaHome() const { return mediaHome_; }

    // tgtadm -C N --lld iscsi ARGS...
    base::Result<void> admin(const std::vector<std::string>& args);
    // A CHAP account bound to the target: initiators must log in with it.
    base::Result<void> requireChap(const std::string& user, const std::string& password);

    // Deletes the target and the system, then ends the pid (SIGKILL if it
    // lingers). Safe to call twice.
    void stop();
    bool running() const;
    bool stopped() const { return pid_ < 0; }

private:
    TgtTarget() = default;
    base::Result<void> launch();
    base::Result<void> build(const TgtLibraryShape& shape);
    base::Result<void> makeImage(const std::string& label, const std::string& file, const char* type);
    base::Result<void> applyMoves(const TgtLibraryShape& shape);

    std::string directory_;
    std::string mediaHome_;
    std::string tgtd_;
    std::string tgtadm_;
    std::string tgtimg_;
    int controlNumber_ = 0;
    int port_ = 0;
    int changerLun_ = 0;
    pid_t pid_ = -1;
    pid_t startedPid_ = -1;
    bool targetCreated_ = false;
};

}  // namespace transports_test
