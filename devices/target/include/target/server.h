// `chgr serve`: the target on a TCP port, one event loop (standalone Asio)
// for every connection, the simulated library behind LUN 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "target/portal.h"

namespace sim {
class Library;
}

namespace target {

struct ServeOptions {
    std::string listen = "127.0.0.1:3260";  // HOST:PORT, [IPV6]:PORT; port 0 takes any free one
    Settings settings;
    // How long a login may take, a PDU may take to arrive in full, and a
    // logged-in connection may stay silent before a NOP-In asks after it
    // (and again before it is closed).
    std::chrono::seconds timeout{20};
    std::function<void(const std::string& line)> log;
};

// A simulated library's state file as LUN 0. The state file is locked when
// a command needs it and let go once the commands pause or the last session
// ends, so a chgr run on the same file, or an operator's `chgr sim import`,
// gets its turn between them; each change is on disk before its status is
// sent, as in the tool. The library stays in memory between those turns and
// is read anew whenever the file is no longer the one it read or saved.
class StateFileLibrary final : public Library {
public:
    StateFileLibrary(std::filesystem::path stateFile, std::function<void(const std::string&)> log);
    ~StateFileLibrary() override;

    // Opens the library (creating the default one when the file is missing)
    // and lets the file go: a state file that cannot be read fails here.
    host::Result<void> check();
    host::ScsiReply execute(const host::ScsiCommand& command) override;
    void quiesce() override { release(); }
    // Lets the library go when no command came for a while.
    void idle(std::chrono::steady_clock::time_point now);
    void release();

private:
    std::filesystem::path stateFile_;
    std::function<void(const std::string&)> log_;
    host::Result<void> take();

    std::unique_ptr<sim::Library> library_;
    bool held_ = false;  // its state file locked
    std::chrono::steady_clock::time_point lastUse_{};
    std::string lastProblem_;
};

// Runs until SIGINT or SIGTERM. Fails (before serving) on an address that
// cannot be listened on.
host::Result<void> serve(const ServeOptions& options, StateFileLibrary& library);

}  // namespace target
