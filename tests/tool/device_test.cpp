// Which library a run uses: -f, else CHANGER, else TAPE, else /dev/changer
// when it exists, else the default library in the state directory, created
// on first use and announced on standard error; and what a name may be.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

// Adds a reader for the report's first line to the runner's fixture, and a precondition: a machine
// with its own changer would answer the runs that name no library, so the cases are skipped there.
class DeviceTest : public ToolTest {
protected:
    // A failed run is recorded without stopping the test. Empty output gives an empty string, on
    // which the callers' substr(0, 33) is still valid, so the comparison fails instead of
    // throwing.
    std::string header(const Outcome& r) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto l = lines(r.out);
        return l.empty() ? "" : l.front();
    }
    // These cases mean a machine where mtx's default name is not there.
    void SetUp() override {
        // The base set-up comes first because googletest calls TearDown even after a skip, and the
        // base TearDown then finds its set-up done.
        ToolTest::SetUp();
        struct stat info {};
        // lstat does not follow links, so a /dev/changer that is a dangling link also counts as
        // present and skips the test.
        if (::lstat("/dev/changer", &info) == 0) GTEST_SKIP() << "this machine has a /dev/changer";
    }
};

TEST_F(DeviceTest, FlagBeatsChangerBeatsTapeBeatsTheDefault) {
    // Each library gets a different number of drives, so the header shows by name and by count
    // which one answered.
    createLibrary("a.json", {"--drives", "1"});
    createLibrary("b.json", {"--drives", "2"});
    createLibrary("c.json", {"--drives", "3"});
    Environment both{{"CHANGER", "sim:a.json"}, {"TAPE", "sim:b.json"}};
    // The 33 characters end just after "Dr": the name, the drive count and the start of "Drive",
    // so one comparison form serves for one drive or several.
    EXPECT_EQ(header(chgr({"-f", "sim:c.json", "status"}, both)).substr(0, 33), "  Storage Changer sim:c.json:3 Dr");
    EXPECT_EQ(header(chgr({"status"}, both)).substr(0, 33), "  Storage Changer sim:a.json:1 Dr");
    EXPECT_EQ(header(chgr({"status"}, {{"TAPE", "sim:b.json"}})).substr(0, 33), "  Storage Changer sim:b.json:2 Dr");
    // An empty CHANGER counts as not set: the choice moves on to TAPE instead of trying to open a
    // library with an empty name.
    EXPECT_EQ(header(chgr({"status"}, {{"CHANGER", ""}, {"TAPE", "sim:b.json"}})).substr(0, 33),
              "  Storage Changer sim:b.json:2 Dr");
    // None of the runs above fell through to the default, so its state file must not have been
    // created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(defaultLibrary()));
    // A library that was named is not announced.
    EXPECT_EQ(chgr({"status"}, {{"TAPE", "sim:b.json"}}).err, "");
}

TEST_F(DeviceTest, TheDefaultLibraryIsCreatedOnFirstUseAndKept) {
    // With the whole state directory gone, chgr has to make the directories on the way to
    // library.json as well as the file.
    std::filesystem::remove_all(stateHome());
    Outcome first = chgr({"status"});
    EXPECT_EQ(header(first), "  Storage Changer sim:" + defaultLibrary().string() +
                                 ":2 Drives, 44 Slots ( 4 Import/Export )");
    // The notice is all of standard error, so creating the library adds no line of its own; the
    // load below, which finds the file already there, must print the same text.
    EXPECT_EQ(first.err, defaultLibraryNotice() + "\n");
    ASSERT_TRUE(std::filesystem::exists(defaultLibrary()));
    // A move that reaches the default library, as a script that lost
    // $CHANGER would send it, says where it went.
    Outcome load = chgr({"load", "1", "0"}, {{"CHANGER", ""}, {"TAPE", ""}});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.out, "Loading media from Storage Element 1 into drive 0...done\n");
    EXPECT_EQ(load.err, defaultLibraryNotice() + "\n");
    Outcome again = chgr({"status"});
    // Each run is a separate process, so the loaded drive can only be seen here if the load was
    // saved and the second status did not create the library afresh.
    EXPECT_NE(again.out.find("Data Transfer Element 0:Full (Storage Element 1 Loaded)"), std::string::npos);

    // Without XDG_STATE_HOME, the library lives under ~/.local/state.
    Outcome home = chgr({"status"}, {{"XDG_STATE_HOME", std::nullopt}});
    EXPECT_EQ(home.exitCode, 0) << home.err;
    EXPECT_TRUE(std::filesystem::exists(dir() / "home" / ".local" / "state" / "chgr" / "library.json"));
}

TEST_F(DeviceTest, AStateFileNamedByItsPathIsASimulatedLibrary) {
    createLibrary("lib.json", {"--drives", "1"});
    std::filesystem::create_directories(dir() / "etc");
    // A relative link target is resolved from the link's own directory, so ../lib.json seen from
    // etc/ is the lib.json in dir().
    std::filesystem::create_symlink("../lib.json", dir() / "etc" / "changer.json");
    const std::string absolute = (dir() / "lib.json").string();
    // Loading slot 2 leaves a mark in the state file. Each run below must find it, which proves
    // that the absolute path, the variable and the link all reach this same file and not a new
    // library.
    Outcome load = chgr({"-f", "lib.json", "load", "2"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.err, "");
    for (const auto& [name, env] : {std::pair{std::string("-f ") + absolute, Environment{}},
                                    std::pair{std::string("$CHANGER"), Environment{{"CHANGER", absolute}}},
                                    std::pair{std::string("a link"), Environment{{"TAPE", "etc/changer.json"}}}}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args{"status"};
        // A name that starts with "-f " passes the path as a flag, giving -f PATH status; the
        // other two cases keep the bare status and rely on their environment.
        if (name.rfind("-f ", 0) == 0) args.insert(args.begin(), {"-f", absolute});
        Outcome r = chgr(args, env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Data Transfer Element 0:Full (Storage Element 2 Loaded)"), std::string::npos) << r.out;
    }
}

TEST_F(DeviceTest, NamesChgrCannotOpenSayWhatTheyAreAndWhatChgrExpects) {
    const std::string expects =
        "; name a changer device (/dev/sgN, /dev/schN, /dev/changer, /dev/tape/by-id/...), a simulated library's "
        "state file (chgr sim create PATH makes one), sim:PATH or iscsi://[USER@]HOST[:PORT]/TARGET-IQN/LUN";
    std::filesystem::create_directories(dir() / "folder");
    writeFile(dir() / "notes.txt", "not a library\n");
    writeFile(dir() / "other.json", "{\"a\": 1}\n");
    // Opening a FIFO for plain reading blocks until a writer appears, and none ever does here, so
    // chgr has to learn the file's type without such an open or the run would hang.
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    // The two links fail differently: "dangling" resolves to a missing file, while "loop" points
    // at itself and never resolves, so each has its own message below.
    std::filesystem::create_symlink("nowhere", dir() / "dangling");
    std::filesystem::create_symlink("loop", dir() / "loop");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir() / "sock").string();
    // The strict comparison keeps room for the terminating zero that the zeroed address already
    // holds; a longer path stops the test here, before the copy could run past sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the directory; nothing needs to listen or
    // connect for its type to be seen.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string name;
        std::string message;  // the whole line
    };
    const Case cases[] = {
        {"/dev/nst0", "chgr: '/dev/nst0' is not a library chgr can open: there is no such device or file" + expects},
        {"bogus", "chgr: 'bogus' is not a library chgr can open: there is no such device or file" + expects},
        {"dangling", "chgr: 'dangling' is not a library chgr can open: there is no such device or file" + expects},
        {"loop", "chgr: 'loop' is not a library chgr can open: its symbolic links go round in a loop" + expects},
        {"folder", "chgr: 'folder' is not a library chgr can open: it is a directory" + expects},
        {"fifo", "chgr: 'fifo' is not a library chgr can open: it is a FIFO" + expects},
        {"sock", "chgr: 'sock' is not a library chgr can open: it is a socket" + expects},
        {"notes.txt", "chgr: 'notes.txt' is not a library chgr can open: it is a regular file that does not hold a "
                      "simulated library's state" + expects},
        // A JSON object is taken for a state file: the simulated library's reader says what is wrong with it.
        {"other.json", "chgr: 'other.json': the document has an unknown key \"a\"; fix the file or move it away"},
        {"/dev/null", "chgr: /dev/null is a character device that does not answer SG_IO (neither a SCSI generic "
                      "node nor the changer driver's); name the changer's /dev/sgN or /dev/schN (see lsscsi -g)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = chgr({"-f", c.name, "status"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        // Comparing the whole of standard error also proves that the refusal is a single line.
        EXPECT_EQ(r.err, c.message + "\n");
    }
    ::close(listener);
    // A state file that cannot be read is not taken for something else.
    createLibrary("private.json", {});
    std::filesystem::permissions(dir() / "private.json", std::filesystem::perms::none);
    // Used for its change of user: root ignores permission bits and could read the file despite
    // its empty mode, but as nobody the read is refused.
    Outcome unreadable = chgrWithoutWriteAccess(dir(), {"-f", "private.json", "status"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_EQ(unreadable.err, "chgr: 'private.json' is not a library chgr can open: it is a regular file that cannot "
                              "be read (Permission denied)" + expects + "\n");
    // A file that is no library is left as it was, without a lock file beside it.
    EXPECT_EQ(readFile(dir() / "notes.txt"), "not a library\n");
    // A lock file would be named after the library with .lock added, so these checks show that the
    // refusals came before any lock was taken or that it was removed again.
    EXPECT_FALSE(std::filesystem::exists(dir() / "notes.txt.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "fifo.lock"));
    Outcome fromTape = chgr({"status"}, {{"TAPE", "/dev/nst0"}});
    // A name taken from a variable is reported with that variable, since the user did not type it
    // on this command line.
    EXPECT_NE(fromTape.err.find("'/dev/nst0' (from $TAPE) is not a library"), std::string::npos) << fromTape.err;
    // The second of each pair is the text the error must contain, so the user can tell which host
    // and port, or which device, failed.
    for (const auto& [name, names] : {std::pair{"iscsi://127.0.0.1:9/iqn.2000-01.org.example:none/0", "127.0.0.1:9"},
                                      std::pair{"/dev/sg-none", "/dev/sg-none"}}) {
        Outcome r = chgr({"-f", name, "status"});
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
    }
}

TEST_F(DeviceTest, HelpExplainsEachCommandWithAnExample) {
    Outcome help = chgr({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* command : {"status", "load", "unload", "transfer", "exchange", "position", "inventory",
                                "inquiry", "params", "elements", "sim create"}) {
        // The two leading spaces match the indent of the command list, so a command mentioned only
        // in running text after a single space does not pass.
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
        // "sim create" goes in as one argument containing a space, whereas further down "sim" and
        // "fault" are two; help has to accept both forms.
        Outcome one = chgr({"help", command});
        EXPECT_EQ(one.exitCode, 0) << command << one.err;
        EXPECT_NE(one.out.find("example: chgr "), std::string::npos) << command;
    }
    // The flags and the sim group explain themselves too, and COMMAND --help
    // is chgr help COMMAND.
    for (const char* topic : {"nobarcode", "--json", "--trace", "-f", "--initiator", "sim", "sim fault", "layout"}) {
        Outcome one = chgr({"help", topic});
        EXPECT_EQ(one.exitCode, 0) << topic << one.err;
        // The leading newline requires the example to start a line of its own, which is stricter
        // than the check on the commands above.
        EXPECT_NE(one.out.find("\nexample: chgr "), std::string::npos) << topic << one.out;
    }
    // How to name an iSCSI library with a CHAP account, and the safer place for its password.
    EXPECT_NE(chgr({"help", "-f"}).out.find("iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN"),
              std::string::npos);
    EXPECT_NE(chgr({"help", "-f"}).out.find("$CHGR_ISCSI_PASSWORD"), std::string::npos);
    for (const char* variable : {"CHGR_ISCSI_PASSWORD", "CHGR_INITIATOR", "(default iqn.2026-12.org.chgr:initiator)"}) {
        EXPECT_NE(help.out.find(variable), std::string::npos) << variable;
    }
    Outcome sim = chgr({"help", "sim"});
    for (const char* sub : {"create", "import", "export", "show", "fault", "layout", "power-cycle"}) {
        EXPECT_NE(sim.out.find(std::string("  sim ") + sub), std::string::npos) << sub;
    }
    EXPECT_NE(chgr({"help", "sim", "fault"}).out.find("count within one chgr run"), std::string::npos);
    // Comparing the two outputs with each other, not with fixed text, lets the help be reworded
    // while both ways of asking for it must still agree.
    EXPECT_EQ(chgr({"load", "--help"}).out, chgr({"help", "load"}).out);
    EXPECT_EQ(chgr({"sim", "layout", "-h"}).out, chgr({"help", "sim", "layout"}).out);
    EXPECT_EQ(chgr({"sim", "--help"}).out, sim.out);
}

}  // namespace
}  // namespace chgr_test
