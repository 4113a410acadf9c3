// Bad input: one line on stderr, exit 1, and the library's state file as it
// was, whatever was mistyped and wherever in the command line.
#include "chgr_runner.h"

namespace chgr_test {
namespace {

// Gives each test a library of 6 slots, 2 drives and 2 import/export ports with 4 cartridges, and
// keeps the bytes of its state file for comparison. Users' numbers run on from slots to ports, so
// slots are 1 to 6 and ports 7 and 8. Drives count from 0. The expected messages below depend on
// these numbers.
class BadInputTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        createLibrary("lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
        // Read only after createLibrary() has written the file, so that any later difference comes
        // from the test's own runs.
        before_ = readFile(dir() / "lib.json");
    }
    // Checks the whole contract of a refused run: exit 1, empty standard output, a single line
    // that starts with the program's name and contains the message, and an unchanged state file.
    // The message may be just a part of the line.
    void expectOneLineFailure(const Outcome& r, const std::string& message) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        auto errLines = lines(r.err);
        // Guards the indexing below. It leaves only this helper, so a caller's loop goes on to its
        // next case.
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_EQ(errLines[0].rfind("chgr: ", 0), 0u) << r.err;
        EXPECT_NE(errLines[0].find(message), std::string::npos) << r.err;
        EXPECT_EQ(readFile(dir() / "lib.json"), before_);
    }
    std::string before_;
};

// Runs each row as a process of its own against the same library. That works because no row may
// change the file, which expectOneLineFailure() checks after each run.
TEST_F(BadInputTest, BadCommandLinesAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several rows put a valid command before a bad one: "load 1 0 frobnicate" must fail with the
    // library untouched, so the load may not have been carried out first. 4294967296 is one more
    // than 32 bits hold and fails as a number, while 4294967295 still fits and fails as a drive
    // that does not exist. For "elements all 4 8" the library has 1 transport, 6 slots, 2 ports
    // and 2 drives, 11 in all; counting from 0, 11 - 4 = 7 remain.
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"sim", "frobnicate"}, "unknown command 'sim frobnicate'"},
        {{"load"}, "load: missing SLOT; usage: chgr load SLOT [DRIVE]"},
        {{"transfer", "1"}, "transfer: missing SLOT"},
        // A word that is no number names a slot by its cartridge's label.
        {{"load", "abc"}, "load abc: no cartridge in the slots or ports is labelled 'abc'"},
        {{"load", "has space"}, "load: 'has space' is not a slot number"},
        {{"load", "status"}, "load: missing SLOT; usage: chgr load SLOT [DRIVE]"},
        {{"load", "1", "0", "transfer", "1", "nobarcode", "status"}, "transfer: missing SLOT"},
        {{"load", "1", "x"}, "unknown command 'x'"},
        // unload's slot is empty, so no label names it; a drive has a number only.
        {{"unload", "TAPE001"}, "unload: 'TAPE001' is not a slot number; a label names a full slot, and unload's "
                                "SLOT is the empty slot the cartridge goes into"},
        {{"unload", "3", "TAPE001"}, "unload: 'TAPE001' is not a drive number, and a label names a slot"},
        {{"unload", "frobnicate", "status"}, "unload: 'frobnicate' is not a slot number"},
        {{"load", "-3"}, "load: '-3' is negative"},
        {{"unload", "2", "-1"}, "unload: '-1' is negative"},
        {{"load", "99999999999999999999"}, "is too large for a slot number"},
        {{"load", "4294967296"}, "is too large for a slot number"},
        {{"load", "0"}, "there is no storage element 0"},
        {{"position", "0"}, "there is no storage element 0"},
        {{"load", "1", "0", "3"}, "'3' is one argument too many for load"},
        {{"load", "1", "0", "load", "has space"}, "'has space' is not a slot number"},
        {{"load", "1", "0", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"load", "7", "0"}, "chgr: Source Element Address 16 is Empty"},  // a port, empty
        {{"load", "9", "0"}, "there is no Storage Element 9"},
        {{"load", "1", "2"}, "there is no drive 2"},
        {{"load", "1", "4294967295"}, "there is no drive 4294967295"},
        {{"first", "7"}, "there is no drive 7"},
        {{"exchange", "1", "99"}, "there is no Storage Element 99"},
        {{"elements", "bogus"}, "'bogus' is not an element type"},
        {{"elements", "slot", "6"}, "there is no slot element 6"},
        {{"elements", "slot", "0", "0"}, "give a COUNT of 1 to 6"},
        {{"elements", "all", "4", "8"},
         "COUNT 8 is out of range: from element 4 on, counting every type, there are 7; give a COUNT of 1 to 7"},
        {{"status", "--bogus"}, "unknown option '--bogus'"},
        {{"status", "--json"}, "--json after the last command changes nothing"},
        {{"status", "nobarcode"}, "nobarcode after the last command changes nothing"},
        {{"status", "-f", "sim:lib.json"}, "-f must come before the commands"},
        {{"status", "--initiator", "iqn.2026-12.org.example:x"}, "--initiator must come before the commands"},
        {{"--initiator"}, "--initiator needs an iSCSI initiator name"},
        {{"help", "frobnicate"}, "there is no command or flag 'frobnicate'"},
        {{"sim"}, "sim needs a subcommand: create, import, export, show, fault, layout or power-cycle"},
        {{"--json", "load", "1"}, "load prints no JSON"},
        {{"status", "--json", "sim", "show"}, "sim show prints no JSON"},
        {{"sim", "import", "3", "LABEL"}, "Storage Element 3 is a slot, not an import/export port"},
        {{"sim", "import", "11", "LABEL"}, "there is no import/export port 11 (the ports are 7 to 8"},
        {{"sim", "import", "7", "has space"}, "is not a label"},
        {{"sim", "import", "7", "A123456789012345678901234567890123"}, "is not a label"},
        {{"sim", "export", "7"}, "sim export 7: import/export port 7 is empty"},
        {{"sim", "create", "x.json", "--slots", "many"}, "--slots takes a number"},
        {{"sim", "create", "x.json", "--slots", "70000"}, "--slots 70000 is too large"},
        {{"sim", "create", "lib.json"}, "'lib.json' exists already; add --force to replace it"},
        {{"sim", "create", "x.json", "--transports", "0"}, "a library needs a medium transport"},
    };
    for (const Case& c : cases) {
        // The joined words go into the trace, so a failure names the row it came from.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = c.args;
        // The empty row has to stay empty to get "no command given", and the create rows name
        // their own file. The others get the library in front, so the row with "-f" after status
        // has one well-placed option and one misplaced one.
        if (!args.empty() && !(args.size() > 1 && args[1] == "create")) {
            args.insert(args.begin(), {"-f", "sim:lib.json"});
        }
        expectOneLineFailure(chgr(args), c.message);
    }
    // The create rows that name x.json are all refused, so the file must never have appeared.
    EXPECT_FALSE(std::filesystem::exists(dir() / "x.json"));
}

// Goes through the ways a library's place can be missing. Each run may print one line only, so the
// notice about the default library must not come before the error.
TEST_F(BadInputTest, MissingOrUnwritableStateDirectory) {
    // A regular file stands where a directory is needed. Creating something below it fails for
    // root too, which a permission bit would not achieve.
    writeFile(dir() / "plain-file", "x");
    Outcome uncreatable = chgr({"status"}, {{"XDG_STATE_HOME", (dir() / "plain-file" / "x").string()}});
    expectOneLineFailure(uncreatable, "cannot create the state directory");

    // With both variables unset there is nothing to derive a state directory from.
    Outcome nowhere = chgr({"status"}, {{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
    expectOneLineFailure(nowhere, "there is no state directory");

    // Here the directory exists and only the file is missing, so the advice is to create a
    // library; in the next run the directory is missing too and the message has to name it.
    Outcome noLibrary = chgr({"-f", "sim:" + (dir() / "missing.json").string(), "status"});
    expectOneLineFailure(noLibrary, "there is no simulated library there; create one with chgr sim create");

    Outcome noDirectory = chgr({"-f", "sim:" + (dir() / "none" / "x.json").string(), "status"});
    expectOneLineFailure(noDirectory, "nor the directory '" + (dir() / "none").string() + "'; create it (mkdir -p '");
}

// The same library is read and then changed without write access to its directory: reading must
// succeed, and each change must fail with the same line and leave the file alone.
TEST_F(BadInputTest, ALibraryInADirectoryThatCannotBeWrittenIsReadButNotChanged) {
    namespace fs = std::filesystem;
    const fs::path ro = dir() / "ro";
    fs::create_directory(ro);
    // Created and loaded with ordinary rights; write access is taken away only for the runs
    // through chgrWithoutWriteAccess().
    createLibrary("ro/lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
    // An operator's attention is waiting: reading delivers it in memory only.
    ASSERT_EQ(on("ro/lib.json", {"sim", "import", "7", "NEW001"}).exitCode, 0);
    // A trial run that needs no library. By shell convention, exit codes from 126 up mean the
    // program could not be started, which says nothing about what is tested here.
    if (chgrWithoutWriteAccess(ro, {"--help"}).exitCode >= 126) GTEST_SKIP() << "chgr cannot run as nobody here";
    const std::string unwritable = "chgr: cannot write the library state 'ro/lib.json' (directory not writable: "
                                   "Permission denied); make the directory writable or use -f sim:PATH elsewhere";
    // Without the lock file, and with a lock file anyone may open.
    for (bool lockFile : {false, true}) {
        SCOPED_TRACE(lockFile ? "with a writable lock file" : "without a lock file");
        if (lockFile) {
            writeFile(ro / "lib.json.lock", "");
            // All permissions less the three execute bits give 0666. Set explicitly, because the
            // mode of a newly written file depends on the umask and the run may be under another
            // user.
            fs::permissions(ro / "lib.json.lock", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                     fs::perms::others_exec));
        } else {
            // The earlier commands may have left a lock file; removing one that does not exist is
            // no error.
            fs::remove(ro / "lib.json.lock");
        }
        const std::string before = readFile(ro / "lib.json");
        // Two reading commands in one line, so neither may need to save.
        Outcome status = chgrWithoutWriteAccess(ro, {"-f", "sim:ro/lib.json", "status", "sim", "show"});
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_NE(status.out.find("Storage Element 7 IMPORT/EXPORT:Full :VolumeTag=NEW001"), std::string::npos);
        // The first list spells out its type, from which the loop deduces the type of the other
        // two. Port 8 is used because port 7 already holds NEW001.
        for (const std::vector<std::string>& change :
             {std::vector<std::string>{"load", "1", "0"}, {"sim", "import", "8", "NEW002"}, {"lock"}}) {
            SCOPED_TRACE(change.front());
            std::vector<std::string> args{"-f", "sim:ro/lib.json"};
            args.insert(args.end(), change.begin(), change.end());
            Outcome r = chgrWithoutWriteAccess(ro, args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, unwritable + "\n");
            EXPECT_EQ(r.out, "");
        }
        // Compared after all three changes, together with a check that no half-finished temporary
        // file stays behind.
        EXPECT_EQ(readFile(ro / "lib.json"), before);
        EXPECT_FALSE(fs::exists(ro / "lib.json.tmp"));
    }
    // The default library cannot be made in a state directory that cannot be written.
    fs::create_directories(dir() / "rostate" / "chgr");
    // The chgr directory exists beforehand, so the run gets as far as writing the file and fails
    // there. The advice differs from the one above: the path comes from XDG_STATE_HOME, so that is
    // what the user is told to set.
    Outcome fresh = chgrWithoutWriteAccess(dir() / "rostate" / "chgr", {"status"},
                                           {{"XDG_STATE_HOME", (dir() / "rostate").string()}});
    EXPECT_EQ(fresh.exitCode, 1);
    ASSERT_EQ(lines(fresh.err).size(), 1u) << fresh.err;
    EXPECT_NE(fresh.err.find("cannot write the library state '" + (dir() / "rostate/chgr/library.json").string() +
                             "' (directory not writable: Permission denied); set XDG_STATE_HOME"),
              std::string::npos)
        << fresh.err;
}

// Tries text that is no JSON, JSON without any content, and an empty file. None may be taken for a
// missing library and replaced by a new one.
TEST_F(BadInputTest, ACorruptStateFileIsRefusedAndLeftAlone) {
    // Made by hand, since no run has created the default library's directory yet.
    std::filesystem::create_directories(defaultLibrary().parent_path());
    for (const std::string& bytes : {std::string("{ not json"), std::string("{}"), std::string("")}) {
        writeFile(defaultLibrary(), bytes);
        Outcome r = chgr({"load", "1", "0"});
        EXPECT_EQ(r.exitCode, 1);
        auto errLines = lines(r.err);
        // Two lines instead of one: without -f the notice about the default library comes first,
        // then the error, which must name the file.
        ASSERT_EQ(errLines.size(), 2u) << r.err;
        EXPECT_EQ(errLines[0], defaultLibraryNotice());
        EXPECT_NE(errLines[1].find(defaultLibrary().string()), std::string::npos) << r.err;
        EXPECT_EQ(readFile(defaultLibrary()), bytes);
    }
}

}  // namespace
}  // namespace chgr_test

namespace chgr_test {
namespace {

// A file system that reports a failed write only at close() (NFS does):
// the save says that error, not whatever errno an earlier call left, and
// the library stays as it was.
TEST_F(BadInputTest, ASaveWhoseCloseFailsSaysWhatFailed) {
#ifdef CHGR_SANITIZED
    // Returns from the test, so the run below does not take place in a sanitized build.
    GTEST_SKIP() << "a preloaded close() cannot come before the sanitizers' runtime";
#endif
    // The load itself is valid, so only the save can fail. The preloaded close() reports an error
    // just for names ending in .tmp, which leaves the closing of other files as it was.
    const Outcome r = on("lib.json", {"load", "1", "0"},
                         {{"LD_PRELOAD", FAILING_CLOSE_LIBRARY}, {"FAILING_CLOSE_SUFFIX", ".tmp"}});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    // The system's text for EIO, the error that the preloaded close() sets.
    EXPECT_NE(r.err.find("(Input/output error)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir() / "lib.json"), before_);
    // The failed save must also clear away its temporary file, which is looked for beside the
    // library.
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path() << " left behind";
    }
}

}  // namespace
}  // namespace chgr_test

namespace chgr_test {
namespace {

// A library behind a directory this user may not search is there, only out
// of reach: the line says so instead of offering to create one.
TEST_F(BadInputTest, ALibraryBehindADirectoryThatCannotBeSearchedIsSaidSo) {
    namespace fs = std::filesystem;
    fs::create_directory(dir() / "locked");
    createLibrary("locked/lib.json", {"--slots", "4", "--drives", "1", "--ie", "1", "--fill", "2"});
    // Read and write without execute: searching a directory needs the execute bit, so a file
    // inside cannot be reached by its path.
    fs::permissions(dir() / "locked", fs::perms::owner_read | fs::perms::owner_write);
    const Outcome r = chgrWithoutWriteAccess(dir() / "locked", {"-f", "sim:locked/lib.json", "status"});
    // Restored right after the run and before any check can leave the test, so the directory can
    // be entered again for clean-up.
    fs::permissions(dir() / "locked", fs::perms::owner_all);
    if (r.exitCode >= 126) GTEST_SKIP() << "chgr cannot run as nobody here";
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("'sim:locked/lib.json': cannot look for the library, a directory on the way to it cannot "
                         "be searched (Permission denied)"),
              std::string::npos)
        << r.err;
    // Advice to create a library would mislead here, because one exists.
    EXPECT_EQ(r.err.find("create one"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace chgr_test
