// Child processes for the transport tests: tgtd, tgtadm, tgtimg and chgr,
// each run without a shell (arguments as given) and bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace transports_test {

struct RunResult {
    int exitCode = -1;   // -1: killed at the deadline or by a signal
    bool timedOut = false;
    std::string out;     // stdout
    std::string err;     // stderr
    std::string all() const { return out + err; }
};

struct RunOptions {
    std::chrono::milliseconds timeout{20000};
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;
    std::optional<std::pair<uid_t, gid_t>> user;  // run as this user (the caller must be root)
    std::vector<int> closed;                      // of descriptors 0-2: closed when the program starts
};

// Runs argv[0] (a path, or a name looked up in PATH) to its end or to the deadline (then SIGKILL).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] (a path) in the background with stdout and stderr in
// `logFile`; the process is killed if the test process dies first.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile);

// True once the process has ended (and is reaped).
bool reapIfDone(pid_t pid);
// SIGKILL when it has not ended by the deadline; reaps it either way.
void endProcess(pid_t pid, std::chrono::milliseconds grace);

// The full path of a program in PATH or the sbin folders; empty if none.
std::string findProgram(const std::string& name);

}  // namespace transports_test
