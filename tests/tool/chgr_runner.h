// Runs the built chgr as a process in a private directory: HOME and
// XDG_STATE_HOME point inside it, so a test never touches the user's
// library, and CHANGER and TAPE are unset unless the test sets them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chgr_test {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Environment changes for one run: a value sets the variable, nullopt unsets it.
using Environment = std::map<std::string, std::optional<std::string>>;

// How a run starts beyond its arguments and environment.
struct Launch {
    std::vector<int> closed;                     // of descriptors 0-2: closed when chgr starts
    std::optional<std::string> out;              // standard output goes to this file (/dev/full), not captured
    std::optional<unsigned long> addressSpace;   // RLIMIT_AS in bytes
    std::optional<std::string> program;          // run in chgr's place, in the same way (the benchmarks' yardsticks)
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // chgr ARGS..., with the working directory at dir().
    Outcome chgr(const std::vector<std::string>& args, const Environment& env = {});
    // chgr ARGS... without the right to write into `directory`: as root (who
    // ignores permission bits) the run drops to the user nobody, and nothing
    // in dir() is nobody's; otherwise the directory is made read-only for the run.
    Outcome chgrWithoutWriteAccess(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                   const Environment& env = {});
    // chgr ARGS... with standard output and error on a terminal (a pseudo
    // terminal); everything it wrote comes back in `out`.
    Outcome chgrOnTerminal(const std::vector<std::string>& args);
    // chgr ARGS... started as LAUNCH says.
    Outcome chgrLaunched(const std::vector<std::string>& args, const Launch& launch, const Environment& env = {});
    // chgr -f sim:NAME ARGS...
    Outcome on(const std::string& library, std::vector<std::string> args, const Environment& env = {});
    // Creates NAME in dir() with `chgr sim create`; fails the test if that fails.
    void createLibrary(const std::string& name, const std::vector<std::string>& options);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path stateHome() const { return dir_ / "state"; }
    std::filesystem::path defaultLibrary() const { return stateHome() / "chgr" / "library.json"; }
    // The line every run that falls back on the default library starts standard error with.
    std::string defaultLibraryNotice() const {
        return "chgr: no library named (-f, $CHANGER, $TAPE, /dev/changer); using the simulated library " +
               defaultLibrary().string();
    }

    static std::string readFile(const std::filesystem::path& path);
    static void writeFile(const std::filesystem::path& path, const std::string& bytes);

private:
    std::vector<std::string> environmentFor(const Environment& env) const;
    Outcome run(const std::vector<std::string>& args, const Environment& env, bool asNobody,
                const Launch& launch = {});
    std::filesystem::path dir_;
};

// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace chgr_test
