// `chgr serve`: the target on a TCP port, one event loop (standalone Asio)
// for every connection, the simulated library behind LUN 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "iscsi_target/portal.h"

namespace sim {
class Library;
}

namespace target {

inline constexpr std::size_t kDefaultMaxConnections = 64;

struct ServeOptions {
    std::string listen = "127.0.0.1:3260";  // HOST:PORT, [IPV6]:PORT; port 0 takes any free one
    Settings settings;
    // How long a login may take, a PDU may take to arrive in full, and a
    // logged-in connection may stay silent before a NOP-In asks after it
    // (and again before it is closed).
    std::chrono::seconds timeout{20};
    // Connections at once. Those not logged in yet may hold a quarter of
    // them, and have a quarter of the timeout to finish their login; the
    // oldest of them makes room for a new connection.
    std::size_t maxConnections = kDefaultMaxConnections;
    std::function<void(const std::string& line)> log;
};

// A simulated library's state file as LUN 0. The state file is locked when
// a command needs it and let go at the end of the server's turn, so a chgr
// run on the same file, or an operator's `chgr sim import`, gets its turn
// between them however busy the sessions are; each change is on disk before
// its status is sent, as in the tool. The library stays in memory between
// those turns and is read anew whenever the file is no longer the one it
// read or saved. The server never makes a library: while the file is
// missing, commands are answered NOT READY.
class StateFileLibrary final : public Library {
public:
    StateFileLibrary(std::filesystem::path stateFile, std::function<void(const std::string&)> log);
    ~StateFileLibrary() override;

    // Opens the library and lets the file go: a state file that is missing
    // or cannot be read fails here.
    base::Result<void> check();
    base::ScsiReply execute(const base::ScsiCommand& command) override;
    void quiesce() override { release(); }
    void release();

private:
    std::filesystem::path stateFile_;
    std::function<void(const std::string&)> log_;
    base::Result<void> take();

    std::unique_ptr<sim::Library> library_;
    bool held_ = false;  // its state file locked
    std::string lastProblem_;
    bool takeFailed_ = false;
};

// One library of a server and the name of its target.
struct ServedLibrary {
    std::string targetName;
    StateFileLibrary* library;
};

// Runs until SIGINT or SIGTERM. Fails (before serving) on an address that
// cannot be listened on. One library is the target options.settings names;
// several are each their own target on the same portal, under the same
// limits.
base::Result<void> serve(const ServeOptions& options, StateFileLibrary& library);
base::Result<void> serve(const ServeOptions& options, std::vector<ServedLibrary> libraries);

}  // namespace target
