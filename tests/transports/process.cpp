/*
 * Starts child programs directly with fork and exec, and either waits for them or leaves them in
 * the background. run() collects both output streams until they end or the deadline passes, then
 * reaps the child and returns its exit code. spawn() returns at once with the pid, which the
 * caller later hands to reapIfDone() or endProcess() so that no zombie stays behind. Arguments and
 * environment travel as string vectors, with null-terminated pointer arrays built over them for
 * exec.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace transports_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Inherited entries that are replaced or unset are left out first, then options.env is appended. A
// name in both env and unsetEnv therefore ends up set.
std::vector<std::string> environmentWith(const RunOptions& options) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        bool drop = options.env.contains(name);
        for (const auto& unset : options.unsetEnv) drop = drop || unset == name;
        if (!drop) result.push_back(text);
    }
    for (const auto& [name, value] : options.env) result.push_back(name + "=" + value);
    return result;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    std::array<int, 2> outPipe{};
    std::array<int, 2> errPipe{};
    if (pipe2(outPipe.data(), O_CLOEXEC) != 0 || pipe2(errPipe.data(), O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    auto args = argv;
    auto env = environmentWith(options);
    auto argp = pointers(args);
    auto envp = pointers(env);
    // A successful exec closes the write end through O_CLOEXEC, so the parent reads end of file; a
    // failed one sends its errno. This tells a program that could not start from one that itself
    // exits with 127.
    std::array<int, 2> execPipe{};  // carries errno when exec fails
    if (pipe2(execPipe.data(), O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) dup2(none, STDIN_FILENO);
        // Comes after the dup2 calls, which would otherwise open the same descriptors again.
        for (int fd : options.closed) close(fd);
        bool dropped = true;
        if (options.user) {
            // The order matters: once setuid() has given up root, the process may no longer change
            // its groups. If a step fails, exec is skipped and the errno goes to the parent.
            dropped = setgroups(0, nullptr) == 0 && setgid(options.user->second) == 0 &&
                      setuid(options.user->first) == 0;
        }
        if (dropped) execvpe(argp[0], argp.data(), envp.data());
        const int error = errno;
        (void)!write(execPipe[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must drop its own write ends, or its reads would not see end of file when the
    // child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    close(execPipe[1]);
    int execError = 0;
    const bool execFailed = pid > 0 && read(execPipe[0], &execError, sizeof execError) == sizeof execError;
    close(execPipe[0]);
    if (pid < 0 || execFailed) {
        if (pid > 0) waitpid(pid, nullptr, 0);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = argv[0] + ": cannot start: " + std::strerror(pid < 0 ? errno : execError);
        return result;
    }

    const auto deadline = Clock::now() + options.timeout;
    // Both pipes are polled together, so a child that fills one of them is not left blocked while
    // the parent waits on the other.
    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 4096> chunk{};
            const ssize_t n = read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(chunk.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = result.timedOut ? -1 : exitCodeOf(status);
    return result;
}

// Returns -1 when fork fails. A failed exec is not reported here: the child just exits with 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
    auto args = argv;
    auto argp = pointers(args);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: dies with the test process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
    }
    if (none >= 0) dup2(none, STDIN_FILENO);
    execv(argp[0], argp.data());
    _exit(127);
}

bool reapIfDone(pid_t pid) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // waitpid() gives 0 while the child still runs. ECHILD means it was reaped before, so asking
    // again still yields true.
    return done == pid || (done < 0 && errno == ECHILD);
}

// Sends no signal during the grace time, just checks every 20 ms; a caller that wants an orderly
// exit must have asked for it already. A grace of zero goes straight to SIGKILL.
void endProcess(pid_t pid, std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (reapIfDone(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The first match wins, so PATH goes before the sbin folders. Empty entries, which a shell
        // takes as the current folder, are skipped.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace transports_test
