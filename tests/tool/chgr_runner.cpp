/*
 * Runs chgr in a child process for the tool tests and hands back its exit code and output as an
 * Outcome. Most ways of calling it meet in run, which sends the output to files in the test's
 * temporary directory and reads them once the child has ended; chgrOnTerminal forks on its own,
 * with a pseudo terminal instead. All of them rest on dir_, which SetUp has to make first and
 * TearDown removes. In a build that tests over serve, on reaches a library through a server and
 * puts the library's own name back into the output.
 */
#include "chgr_runner.h"

#ifdef CHGR_TOOL_TESTS_OVER_SERVE
#include "over_serve.h"
#endif

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace chgr_test {

void ToolTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chgr-tool-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so dir_ can be set only after it. The directory
    // is open to its owner alone, which chgrWithoutWriteAccess has to widen for nobody.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "state");
}

void ToolTest::TearDown() {
#ifdef CHGR_TOOL_TESTS_OVER_SERVE
    // The servers work on files in dir_, so they stop before it is removed.
    stopServers();
#endif
    // With an error code remove_all does not throw, and a leftover directory does not fail the
    // test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string ToolTest::readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void ToolTest::writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Starts from a fixed set and not from the environment of the test run, so that the user's own
// settings cannot reach chgr. A value in env replaces or adds a variable; nullopt removes it, so
// that HOME is then unset and not merely empty.
std::vector<std::string> ToolTest::environmentFor(const Environment& env) const {
    std::map<std::string, std::string> vars{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"XDG_STATE_HOME", stateHome().string()},
        {"LANG", "C"},
    };
    for (const auto& [name, value] : env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

namespace {

// Keeps the strings and the null-terminated pointer array that execve wants together. The pointers
// lead into strings, so these may not change afterwards, and a copied Command would still point
// into the one it came from.
struct Command {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    explicit Command(std::vector<std::string> s) : strings(std::move(s)) {
        for (auto& x : strings) pointers.push_back(x.data());
        pointers.push_back(nullptr);
    }
    char* const* get() { return pointers.data(); }
};

// Follows the shell: exit 3 gives 3, while death by signal 9 gives 128 + 9 = 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Standard output and standard error are the same terminal here, so both end up in out and err
// stays empty.
Outcome ToolTest::chgrOnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argStrings{CHGR_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    Command argv(argStrings);
    Command envp(environmentFor({}));
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        ::execve(argv.get()[0], argv.get(), envp.get());
        ::_exit(127);
    }
    Outcome run;
    if (pid < 0) {
        ADD_FAILURE() << "no pseudo terminal";
        return run;
    }
    char buffer[4096];
    // Reads to the end before waiting for the child: a terminal buffers only so much, and a child
    // blocked on a full one would never exit.
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    run.exitCode = exitCodeOf(status);
    return run;
}

Outcome ToolTest::chgr(const std::vector<std::string>& args, const Environment& env) { return run(args, env, false); }

Outcome ToolTest::chgrWithoutWriteAccess(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                         const Environment& env) {
    namespace fs = std::filesystem;
    // Permission bits do not hold root back, so root runs chgr as nobody and leaves directory as
    // it is. Any other user loses the write bits for the length of the run, 0755 becoming 0555,
    // and gets the old mode back before the result is returned.
    if (::geteuid() == 0) {
        // nobody may enter and read dir(), but owns nothing in it.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return run(args, env, true);
    }
    const fs::perms before = fs::status(directory).permissions();
    fs::permissions(directory, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    Outcome r = run(args, env, false);
    fs::permissions(directory, before);
    return r;
}

Outcome ToolTest::chgrLaunched(const std::vector<std::string>& args, const Launch& launch, const Environment& env) {
    return run(args, env, false, launch);
}

// Arguments and environment are made ready before the fork, which leaves the child little more
// than system calls. The child's own failures show as exit code 126 or 127.
Outcome ToolTest::run(const std::vector<std::string>& args, const Environment& env, bool asNobody,
                      const Launch& launch) {
    std::vector<std::string> envStrings = environmentFor(env);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{launch.program.value_or(CHGR_PATH)};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Each run overwrites these two files, so they hold the output of the latest run only.
    std::string outPath = (dir_ / ".stdout").string();
    std::string errPath = (dir_ / ".stderr").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Input is empty, so a chgr that reads it gets the end at once and does not hang.
        int in = ::open("/dev/null", O_RDONLY);
        // The output files are opened before the child gives up its rights, since nobody could not
        // create them in dir_.
        int out = ::open(launch.out.value_or(outPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        constexpr uid_t kNobody = 65534;
        // The order matters: once the user is changed, the process may no longer change its
        // groups.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(126);
        }
        // Comes after the dup2 calls, which would otherwise open descriptors 0 to 2 again.
        for (int fd : launch.closed) ::close(fd);
        if (launch.addressSpace) {
            // The hard limit is set along with the soft one, so an unprivileged chgr cannot raise
            // it again.
            const rlimit limit{*launch.addressSpace, *launch.addressSpace};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Outcome run;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run " << argStrings.front();
        return run;
    }
    run.exitCode = exitCodeOf(status);
    // With the output sent elsewhere, the usual file may still hold an earlier run's text, so out
    // stays empty.
    if (!launch.out) run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

Outcome ToolTest::on(const std::string& library, std::vector<std::string> args, const Environment& env) {
#ifdef CHGR_TOOL_TESTS_OVER_SERVE
    // A run that is its own operator (sim subcommands among its commands)
    // needs the file itself.
    if (std::find(args.begin(), args.end(), "sim") == args.end()) {
        // A relative name counts from dir_, as it does for chgr, which is started there.
        const std::filesystem::path file = std::filesystem::path(library).is_absolute() ? std::filesystem::path(library) : dir_ / library;
        const std::string url = servedUrl(file);
        args.insert(args.begin(), {"-f", url});
        Outcome r = chgr(args, env);
        // The tests expect the library under its sim: name, so the server's URL is replaced in
        // both outputs.
        r.out = renamed(r.out, url, "sim:" + library);
        r.err = renamed(r.err, url, "sim:" + library);
        return r;
    }
#endif
    args.insert(args.begin(), {"-f", "sim:" + library});
    return chgr(args, env);
}

void ToolTest::createLibrary(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args{"sim", "create", name};
    args.insert(args.end(), options.begin(), options.end());
    Outcome r = chgr(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines, just as "a\nb" does, and an
// empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace chgr_test
