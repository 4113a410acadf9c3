// chgr serve as a process, with chgr itself as the initiator over loopback
// (libiscsi underneath): the same commands give the same answers as on the
// simulated library directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "pdu_initiator.h"
#include "process.h"
#include "serve_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transports_test::RunOptions;
using transports_test::RunResult;

constexpr const char* kTarget = "iqn.2026-12.org.chgr:library";

// A file that cannot be opened gives an empty string, so a log not written yet simply matches
// nothing.
std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a directory of its own and at most one server at a time. A test makes libraries
// with create(), starts the server with serve(), which sets `port`, and then runs chgr() on url()
// or directly on the state file. log() holds what the server printed; after stop() has returned 0
// it is complete.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "chgr-serve-XXXXXX").string();
        // mkdtemp() replaces the X's in the string itself, so afterwards `pattern` is the
        // directory's path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The server goes first, since its state file and log are in the directory. After a test
        // that has stopped it already this does nothing.
        stop();
        fs::remove_all(dir);
    }

    RunResult chgr(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), CHGR_PATH);
        options.timeout = 30s;
        // emplace() keeps a value the test has set itself, while the timeout and the list of
        // removed variables replace whatever the caller passed. HOME and the state directory point
        // into the test's directory, so that a run neither reads nor changes the files of the user
        // who runs the tests.
        options.env.emplace("HOME", dir.string());
        options.env.emplace("XDG_STATE_HOME", dir.string());
        options.unsetEnv = {"CHANGER", "TAPE", "CHGR_INITIATOR", "CHGR_ISCSI_PASSWORD", "CHGR_SERVE_PASSWORD"};
        return transports_test::run(args, options);
    }
    // The slots are elements 1 to 20, so the two import/export elements are 21 and 22. Cartridges
    // fill slots 1 to 8, with TAPE001 in slot 1; slots from 9 on are empty until a test moves
    // something there.
    void create(const std::string& name) {
        // One serial number for all, so that libraries made alike answer alike.
        auto made = chgr({"sim", "create", (dir / name).string(), "--slots", "20", "--drives", "2", "--ie", "2",
                          "--fill", "8", "--serial", "QSIM000001"});
        ASSERT_EQ(made.exitCode, 0) << made.all();
    }
    // Starts chgr -f sim:NAME serve on a free loopback port.
    void serve(const std::string& name, std::vector<std::string> options = {}, std::vector<std::string> before = {},
               const std::string& prefix = "sim:") {
        // `before` comes ahead of the program, for a wrapper such as prlimit that then runs chgr.
        // `options` follow the serve subcommand.
        std::vector<std::string> argv = before;
        for (const std::string& arg : {std::string(CHGR_PATH), std::string("-f"), prefix + (dir / name).string(),
                                       std::string("serve"), std::string("--listen"), std::string("127.0.0.1:0")}) {
            argv.push_back(arg);
        }
        argv.insert(argv.end(), options.begin(), options.end());
        logFile = dir / "serve.log";
        // The server does not go through chgr(), so it sees the test process's own environment.
        // Tests that want a variable in the server set it with setenv() around this call.
        server = transports_test::spawn(argv, logFile.string());
        port = target_test::waitForListeningPort(logFile);
        ASSERT_NE(port, 0) << readAll(logFile);
    }
    // SIGTERM; the exit status, or -1 if it did not stop in time.
    int stop() {
        // Without a server the pid is 0, and kill(0) would signal the whole process group of the
        // test.
        if (server <= 0) return -1;
        kill(server, SIGTERM);
        int status = -1;
        // 250 rounds of 20 ms allow five seconds for the exit.
        for (int i = 0; i < 250; ++i) {
            if (waitpid(server, &status, WNOHANG) == server) {
                server = 0;
                // Clearing the pid first keeps a second stop() from signalling a process that has
                // been reaped. A server that died from a signal counts as -1, so a test expecting
                // 0 also catches a crash.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        transports_test::endProcess(server, 0ms);
        server = 0;
        return -1;
    }
    std::string url(const std::string& user = "") const {
        return "iscsi://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port) + "/" + kTarget + "/0";
    }
    std::string log() const { return readAll(logFile); }
    static void writeSecret(const fs::path& path, const std::string& text, fs::perms perms) {
        // The temporary stream is closed at the end of this statement, so the text is written
        // before the mode changes, even when the new mode allows no more writing.
        std::ofstream(path) << text;
        fs::permissions(path, perms);
    }
    // Serves NAME with the CHAP account "backup", whose secret is SECRET.
    void serveWithChap(const std::string& name, const std::string& secret) {
        // The variable exists only while the server starts. It is removed at once so that it does
        // not stay in the test process for later runs.
        setenv("CHGR_SERVE_PASSWORD", secret.c_str(), 1);
        serve(name, {"--chap-user", "backup"});
        unsetenv("CHGR_SERVE_PASSWORD");
    }
    RunResult statusAsBackup(const std::string& secret) {
        RunOptions options;
        // The client's secret travels in its environment and not in the URL, which carries just
        // the user name.
        options.env["CHGR_ISCSI_PASSWORD"] = secret;
        return chgr({"-f", url("backup"), "status"}, options);
    }

    fs::path dir;
    fs::path logFile;
    // 0 while no server runs; stop() and TearDown() rely on it.
    pid_t server = 0;
    int port = 0;
};

// The changer's name in mtx's status header is the only difference.
std::string withoutName(std::string out, const std::string& name) {
    // The search starts from the front again after each replacement. It ends because the paths and
    // URLs passed in do not occur in "NAME".
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name)) out.replace(at, name.size(), "NAME");
    return out;
}

TEST_F(ServeTest, CommandsOverIscsiAnswerAsTheSimulatedLibraryDoes) {
    create("served.json");
    create("direct.json");
    serve("served.json");
    struct Run {
        std::vector<std::string> operatorAction;  // done on both state files first, as the operator would
        std::vector<std::string> args;
    };
    // The order matters, since both libraries keep their state from one run to the next. The
    // second run puts slot 3's cartridge into drive 0, which the third unloads again while it
    // fills drive 1 from slot 5, which the fifth empties. The move fault is cleared before the
    // next load, and the offline fault comes last because nothing after it brings the library
    // back.
    const std::vector<Run> runs{
        {{}, {"status"}},
        {{}, {"load", "3", "0", "status"}},
        {{}, {"load", "5", "1", "unload", "3", "0", "status"}},
        {{}, {"transfer", "1", "21", "inquiry", "params"}},
        {{}, {"unload", "5", "1", "--json", "status", "elements", "drive"}},
        {{}, {"load", "9", "0"}},  // an empty slot: refused the same way
        {{}, {"exchange", "2", "4", "position", "6", "inventory", "status"}},
        {{}, {"first", "0", "next", "0", "previous", "0", "last", "1", "status"}},
        {{}, {"ready", "product", "lock", "unlock", "selftest", "elements", "all"}},
        {{"sim", "fault", "fail:A5:02/04/12"}, {"load", "2", "0"}},
        {{"sim", "fault", "clear"}, {"load", "2", "0", "status"}},
        {{"sim", "import", "22", "NEW001"}, {"transfer", "22", "10", "status"}},
        {{"sim", "power-cycle"}, {"nobarcode", "status"}},
        {{"sim", "fault", "selftest-fail"}, {"selftest"}},
        {{"sim", "fault", "offline"}, {"status"}},
    };
    const std::string served = "sim:" + (dir / "served.json").string();
    const std::string direct = "sim:" + (dir / "direct.json").string();
    for (const Run& run : runs) {
        const std::string what = run.args.front() + (run.args.size() > 1 ? " " + run.args[1] : "");
        if (!run.operatorAction.empty()) {
            // The action goes to both files directly, so the two libraries stay in the same state
            // and any difference comes from the way of access.
            for (const std::string& file : {served, direct}) {
                std::vector<std::string> action{"-f", file};
                action.insert(action.end(), run.operatorAction.begin(), run.operatorAction.end());
                auto done = chgr(action);
                ASSERT_EQ(done.exitCode, 0) << what << "\n" << done.all();
            }
        }
        std::vector<std::string> overIscsi{"-f", url()};
        overIscsi.insert(overIscsi.end(), run.args.begin(), run.args.end());
        std::vector<std::string> onSim{"-f", direct};
        onSim.insert(onSim.end(), run.args.begin(), run.args.end());
        const RunResult a = chgr(overIscsi);
        const RunResult b = chgr(onSim);
        // Failing runs are compared as well: the exit code, the output and the error text must
        // agree, apart from the name by which each run reached its library.
        EXPECT_EQ(a.exitCode, b.exitCode) << what << "\n" << a.all() << "\n" << b.all();
        EXPECT_EQ(withoutName(a.out, url()), withoutName(b.out, direct)) << what;
        EXPECT_EQ(withoutName(a.err, url()), withoutName(b.err, direct)) << what;
    }
    EXPECT_EQ(stop(), 0);
    const std::string lines = log();
    EXPECT_NE(lines.find("session 1 of \"iqn.2026-12.org.chgr:initiator\" from 127.0.0.1:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ended: logout"), std::string::npos) << lines;
    EXPECT_NE(lines.find("SIGTERM: stopping"), std::string::npos) << lines;
}

TEST_F(ServeTest, TheStateFileIsFreeBetweenCommandsForChgrItself) {
    create("lib.json");
    serve("lib.json");
    const std::string file = "sim:" + (dir / "lib.json").string();
    // The import runs while the server is up, and would fail if the server kept the state file
    // locked between commands.
    auto imported = chgr({"-f", file, "sim", "import", "21", "NEW001"});
    ASSERT_EQ(imported.exitCode, 0) << imported.all();
    auto status = chgr({"-f", url(), "status"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    EXPECT_NE(status.out.find("Storage Element 21 IMPORT/EXPORT:Full :VolumeTag=NEW001"), std::string::npos)
        << status.out;
    // A move over iSCSI is in the file before its status came back.
    ASSERT_EQ(chgr({"-f", url(), "load", "21", "1"}).exitCode, 0);
    auto direct = chgr({"-f", file, "status"});
    EXPECT_NE(direct.out.find("Data Transfer Element 1:Full (Storage Element 21 Loaded):VolumeTag = NEW001"),
              std::string::npos)
        << direct.out;
}

// The served library stays in memory between sessions: a direct run's
// moves in between must reach the next session, and each session's move
// the next direct run, however quickly they follow each other.
TEST_F(ServeTest, SessionsAndDirectRunsTakingTurnsEachSeeTheOthersMoves) {
    create("lib.json");
    serve("lib.json");
    const std::string file = "sim:" + (dir / "lib.json").string();
    // This first session makes the server load the library, so the rounds below test whether its
    // copy is refreshed.
    ASSERT_EQ(chgr({"-f", url(), "status"}).exitCode, 0);
    std::string at = "1";
    // The same cartridge moves twice per round, once by each way: 1 to 9 directly and 9 to 10 over
    // iSCSI, then 10 to 11 and 11 to 12, then 12 to 13 and 13 to 14. All the destinations are
    // empty slots.
    for (const std::string via : {"9", "11", "13"}) {
        const std::string next = std::to_string(std::stoi(via) + 1);
        auto direct = chgr({"-f", file, "transfer", at, via});
        ASSERT_EQ(direct.exitCode, 0) << direct.all();
        // The status comes before the transfer in one session, so its output shows where the
        // direct run left the cartridge.
        auto served = chgr({"-f", url(), "status", "transfer", via, next});
        ASSERT_EQ(served.exitCode, 0) << served.all();
        EXPECT_NE(served.out.find("Storage Element " + via + ":Full :VolumeTag=TAPE001"), std::string::npos)
            << served.out;
        auto seen = chgr({"-f", file, "status"});
        EXPECT_NE(seen.out.find("Storage Element " + next + ":Full :VolumeTag=TAPE001"), std::string::npos)
            << seen.out;
        at = next;
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServeTest, ChapAccountAdmitsOnlyTheRightSecretAndNeverShowsIt) {
    create("lib.json");
    const std::string secret = "correct-horse-battery";
    serveWithChap("lib.json", secret);

    auto ok = statusAsBackup(secret);
    EXPECT_EQ(ok.exitCode, 0) << ok.all();

    auto refused = statusAsBackup("incorrect-horse-battery");
    EXPECT_EQ(refused.exitCode, 1) << refused.all();
    // No user at all has to be refused too, not only a wrong secret.
    auto anonymous = chgr({"-f", url(), "status"});
    EXPECT_EQ(anonymous.exitCode, 1) << anonymous.all();

    EXPECT_EQ(stop(), 0);
    const std::string lines = log();
    // The refusal has to be in the log, or the two searches below would prove nothing. They cover
    // the real secret and the wrong one that was tried.
    EXPECT_NE(lines.find("CHAP user or secret does not match"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
    EXPECT_EQ(lines.find("incorrect-horse"), std::string::npos) << lines;
}

// A service takes the secret from a file: one named by --password-file, or
// the credential that systemd's LoadCredential= puts in
// $CREDENTIALS_DIRECTORY. The line end an editor leaves is not part of it,
// and the secret shows in no line, not even in a name an initiator sends.
TEST_F(ServeTest, ChapSecretFromAFileOrTheServicesCredentialAdmitsAndNeverShows) {
    create("lib.json");
    const std::string secret = "correct-horse-from-a-file";
    fs::create_directory(dir / "credentials");
    writeSecret(dir / "secret", secret + "\n", fs::perms::owner_read | fs::perms::owner_write);
    writeSecret(dir / "credentials" / "chap-password", secret, fs::perms::owner_read);
    struct Way {
        const char* name;
        std::vector<std::string> options;
        const char* credentials;
    };
    // Way keeps a bare pointer, so the string has to live in a variable that outlasts the loop.
    const std::string credentials = (dir / "credentials").string();
    for (const Way& way : {Way{"--password-file", {"--password-file", (dir / "secret").string()}, nullptr},
                           Way{"$CREDENTIALS_DIRECTORY", {}, credentials.c_str()}}) {
        SCOPED_TRACE(way.name);
        // Set just for the start of the server and removed right after, so the next way does not
        // find it.
        if (way.credentials) setenv("CREDENTIALS_DIRECTORY", way.credentials, 1);
        std::vector<std::string> options{"--chap-user", "backup"};
        options.insert(options.end(), way.options.begin(), way.options.end());
        serve("lib.json", options);
        unsetenv("CREDENTIALS_DIRECTORY");

        auto ok = statusAsBackup(secret);
        EXPECT_EQ(ok.exitCode, 0) << ok.all();
        // The file's line end was dropped but a client's is not, so this secret is a different one
        // and is refused.
        auto withLineEnd = statusAsBackup(secret + "\n");
        EXPECT_EQ(withLineEnd.exitCode, 1) << withLineEnd.all();
        RunOptions options2;
        options2.env["CHGR_ISCSI_PASSWORD"] = "incorrect-horse-battery";
        // The initiator's name ends in the secret itself. The password is wrong, so the login
        // fails while the server still has the name to log.
        auto named = chgr({"-f", url("backup"), "--initiator", "iqn.2026-12.org.example:" + secret, "status"},
                          options2);
        EXPECT_EQ(named.exitCode, 1) << named.all();
        EXPECT_EQ(stop(), 0);
        const std::string lines = log();
        // The front part of the name shows that the line was logged, so the missing secret below
        // was really left out of it.
        EXPECT_NE(lines.find("iqn.2026-12.org.example:"), std::string::npos) << lines;
        EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
        fs::remove(logFile);  // the next server's port is read from a new log
    }
}

// CHAP challenges need random bytes: from /dev/urandom where getrandom(2)
// is missing, and with neither the server refuses to start.
TEST_F(ServeTest, ChallengesComeFromDevUrandomWithoutGetrandomAndServeStopsWithoutEither) {
    create("lib.json");
    const std::string secret = "correct-horse-battery";
    // A preloaded library comes before the sanitizers' runtime, which then
    // has to be told that this is meant.
    const char* asan = getenv("ASAN_OPTIONS");
    // Copied, because setenv() below may invalidate the pointer from getenv(). The pointer itself
    // is used later only to tell whether the variable was set.
    const std::string asanOptions = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asanOptions + ":verify_asan_link_order=0").c_str(), 1);
    // Just the server is to start with the library preloaded; the client after it runs with the
    // ordinary getrandom().
    setenv("LD_PRELOAD", NO_RANDOM_LIBRARY, 1);
    serveWithChap("lib.json", secret);
    unsetenv("LD_PRELOAD");
    auto ok = statusAsBackup(secret);
    EXPECT_EQ(ok.exitCode, 0) << ok.all();
    EXPECT_EQ(stop(), 0);

    RunOptions none;
    // Here both sources are gone. The server is run through chgr(), as it is expected to end by
    // itself with an error. ASAN_OPTIONS is put back only after this run, since it preloads the
    // library too.
    none.env = {{"LD_PRELOAD", NO_RANDOM_LIBRARY}, {"CHGR_TEST_NO_URANDOM", "1"}};
    auto refused = chgr({"-f", "sim:" + (dir / "lib.json").string(), "serve", "--listen", "127.0.0.1:0"}, none);
    if (asan) {
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    EXPECT_EQ(refused.exitCode, 1) << refused.all();
    EXPECT_NE(refused.err.find("the system gives no random bytes"), std::string::npos) << refused.err;
    // One line end in the error text means exactly one line of message.
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(refused.out.find("serving"), std::string::npos) << refused.out;
}

TEST_F(ServeTest, BadSettingsAreRefusedInOneLineBeforeListening) {
    create("lib.json");
    const std::string file = "sim:" + (dir / "lib.json").string();
    // Writes a secret file and gives its path. The calls are made while the table below is built,
    // so the files exist with their modes before the first run. The octal modes convert directly,
    // because std::filesystem::perms uses the POSIX values.
    auto secret = [&](const std::string& name, const std::string& text, int mode) {
        writeSecret(dir / name, text, static_cast<fs::perms>(mode));
        return (dir / name).string();
    };
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string says;
    };
    // Each case has one thing wrong and the text that must name it. The secrets that are not the
    // subject of a case are long enough, so the length check cannot answer in place of the check
    // meant.
    const std::vector<Case> cases{
        {{"--listen", "nowhere"}, {}, "is not HOST:PORT"},
        {{"--target", "library"}, {}, "is not an iSCSI name"},
        {{"--allow", "iqn.2026-12.org.example:a,host b"}, {}, "is not an iSCSI initiator name"},
        {{"--timeout", "0"}, {}, "--timeout takes 1 to 3600 seconds"},
        {{"--chap-user", "backup"}, {}, "$CHGR_SERVE_PASSWORD"},
        {{"--chap-user", "backup"}, {{"CHGR_SERVE_PASSWORD", "tiny1"}}, "shorter than 12"},
        {{}, {{"CHGR_SERVE_PASSWORD", "a-long-enough-secret"}}, "--chap-user is not"},
        {{"--password-file", secret("good", "a-long-enough-secret\n", 0600)}, {}, "--chap-user is not given"},
        {{"--chap-user", "backup", "--password-file", (dir / "missing").string()}, {},
         "cannot read the CHAP secret file \"" + (dir / "missing").string() + "\": No such file"},
        {{"--chap-user", "backup", "--password-file", secret("open", "a-long-enough-secret", 0644)}, {},
         "is open to every user"},
        {{"--chap-user", "backup", "--password-file", secret("lines", "a-long-enough\nsecret\n", 0600)}, {},
         "more than one line"},
        {{"--chap-user", "backup", "--password-file", secret("empty", "\n", 0600)}, {}, "is empty"},
        {{"--chap-user", "backup", "--password-file", secret("short", "tiny1\n", 0600)}, {}, "shorter than 12"},
        {{"--chap-user", "backup", "--password-file", secret("huge", std::string(2000, 'x'), 0600)}, {},
         "longer than 1024 bytes"},
        {{"--chap-user", "backup", "--password-file", dir.string()}, {}, "is not a regular file"},
        {{"--chap-user", "backup", "--password-file", secret("twice", "a-long-enough-secret", 0600)},
         {{"CHGR_SERVE_PASSWORD", "a-long-enough-secret"}}, "the CHAP secret is given twice"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-f", file, "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.env = c.env;
        auto result = chgr(args, options);
        EXPECT_EQ(result.exitCode, 1) << c.says << "\n" << result.all();
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        // The complaint must be all there is on the error output: a single line, with no usage
        // text or second error after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace

namespace {

// A raw TCP connection to the server, for initiators that misbehave.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept for connected(), because a constructor cannot return it and not every
        // test demands that the connection succeeds.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::vector<std::uint8_t>& bytes) { (void)::write(fd_, bytes.data(), bytes.size()); }
    // One whole PDU from the server, or nothing once the connection is gone.
    std::optional<target_test::Pdu> receive() {
        target_test::Pdu pdu;
        if (!readExactly(pdu.header.data(), pdu.header.size())) return std::nullopt;
        // The padding is read and kept, so `data` can be up to three bytes longer than the header
        // says: 5 bytes come back as 8. Without it the next receive() would start inside the
        // padding.
        pdu.data.resize(target::padded(target::dataLength(pdu.header)));
        if (!readExactly(pdu.data.data(), pdu.data.size())) return std::nullopt;
        return pdu;
    }
    // True once the server has closed it; gives up after `patience`.
    bool closedByServer(std::chrono::seconds patience) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            // Polling in steps of 100 ms keeps the deadline even when nothing arrives.
            if (::poll(&p, 1, 100) > 0) {
                std::uint8_t byte;
                const ssize_t n = ::read(fd_, &byte, 1);
                // End of file and a reset both count as closed. Bytes that still arrive, such as
                // login answers, are read one at a time and dropped.
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    bool readExactly(std::uint8_t* at, std::size_t n) {
        // A read may return just part of what was asked for, so it goes on until n bytes are
        // there. With n at 0, for a PDU without data, it succeeds without reading.
        while (n > 0) {
            const ssize_t got = ::read(fd_, at, n);
            if (got <= 0) return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(ServeTest, StalledAndSilentConnectionsAreClosedWithALogLine) {
    create("lib.json");
    // One second makes the server give up quickly; the 30 seconds below are merely the bound for a
    // slow machine.
    serve("lib.json", {"--timeout", "1"});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* logged;
    };
    std::vector<std::uint8_t> halfHeader(20, 0);
    halfHeader[0] = 0x43;  // a login request that stops after 20 of its 48 bytes
    const std::vector<Case> cases{
        {"connects and never logs in", {}, "the login did not finish within 1 s"},
        {"stops halfway through a PDU", halfHeader, "a PDU stopped arriving halfway for 1 s"},
    };
    for (const Case& c : cases) {
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected()) << c.what;
        raw.send(c.bytes);
        EXPECT_TRUE(raw.closedByServer(30s)) << c.what;
    }
    // The server itself goes on serving.
    EXPECT_EQ(chgr({"-f", url(), "status"}).exitCode, 0);
    EXPECT_EQ(stop(), 0);
    // The log is searched after the server has ended, so the closing lines are in it.
    for (const Case& c : cases) EXPECT_NE(log().find(c.logged), std::string::npos) << c.what << "\n" << log();
}

TEST_F(ServeTest, ConcurrentSessionsAndADirectRunKeepEveryCartridgeOnce) {
    create("lib.json");
    serve("lib.json");
    const std::string file = "sim:" + (dir / "lib.json").string();
    std::vector<std::thread> runs;
    // Each thread writes its own element, so the vector needs no lock.
    std::vector<int> failures(5, 0);
    for (int i = 0; i < 5; ++i) {
        runs.emplace_back([&, i] {
            // Moves that collide with each other are refused; none may lose or copy a cartridge.
            for (int n = 0; n < 6; ++n) {
                // The remainder keeps both numbers within slots 1 to 20. Run 0 starts with 1 to
                // 10, and run 4 ends with 4 to 19. The patterns overlap, so the runs compete for
                // the same slots.
                const std::string from = std::to_string(1 + (i * 7 + n * 3) % 20);
                const std::string to = std::to_string(1 + (i * 11 + n * 5 + 9) % 20);
                // The last of the five works on the state file directly, against the four sessions
                // of the server.
                const std::string device = i == 4 ? file : url();
                auto moved = chgr({"-f", device, "transfer", from, to});
                // A full destination or an empty source is an expected refusal, depending on who
                // came first. Any other error counts as a failure, a locked or damaged state file
                // among them.
                if (moved.exitCode != 0 && moved.err.find("Full") == std::string::npos &&
                    moved.err.find("Empty") == std::string::npos && moved.err.find("empty") == std::string::npos &&
                    moved.err.find("full") == std::string::npos) {
                    ++failures[static_cast<std::size_t>(i)];
                }
            }
        });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(failures, std::vector<int>(5, 0));
    auto status = chgr({"-f", url(), "status"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    std::vector<std::string> labels;
    std::istringstream in(status.out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("VolumeTag");
        // The label starts after the blanks and equals signs that follow the nine letters of
        // VolumeTag, so "VolumeTag=TAPE001" for a slot and "VolumeTag = TAPE001" for a drive both
        // give the seven letters TAPE001.
        if (at != std::string::npos) labels.push_back(line.substr(line.find_first_not_of(" =", at + 9), 7));
    }
    std::sort(labels.begin(), labels.end());
    // create() put in eight cartridges. Fewer labels mean one was lost; after the sort, two equal
    // neighbours mean one was copied.
    EXPECT_EQ(labels.size(), 8u) << status.out;
    EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end()) << status.out;
}

TEST_F(ServeTest, LibiscsiToolsDiscoverTheTargetAndSeeAMediumChanger) {
    const std::string ls = transports_test::findProgram("iscsi-ls");
    const std::string inq = transports_test::findProgram("iscsi-inq");
    if (ls.empty() || inq.empty()) GTEST_SKIP() << "libiscsi-bin is not installed";
    create("lib.json");
    serve("lib.json");
    auto listed = transports_test::run({ls, "-s", "iscsi://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(listed.exitCode, 0) << listed.all();
    // The number after the comma is the portal group tag, which discovery gives along with the
    // address.
    EXPECT_NE(listed.out.find("Target:" + std::string(kTarget) + " Portal:127.0.0.1:" + std::to_string(port) + ",1"),
              std::string::npos)
        << listed.out;
    auto inquiry = transports_test::run({inq, url()});
    EXPECT_EQ(inquiry.exitCode, 0) << inquiry.all();
    EXPECT_NE(inquiry.out.find("Peripheral Device Type:MEDIA_CHANGER"), std::string::npos) << inquiry.out;
    // Page 128 is 0x80, the unit serial number, so the answer holds the serial that create() set.
    auto serial = transports_test::run({inq, "-e", "1", "-c", "128", url()});
    EXPECT_NE(serial.out.find("QSIM000001"), std::string::npos) << serial.all();
}

}  // namespace

namespace {

#ifdef SG_BRIDGE
// mtx itself, through an SG_IO node that is an iSCSI session underneath:
// each of its commands prints what chgr prints for the same command.
TEST_F(ServeTest, MtxThroughTheSgBridgeDrivesTheServedLibraryAsChgrDoes) {
    const std::string mtx = transports_test::findProgram("mtx");
    if (mtx.empty()) GTEST_SKIP() << "mtx is not installed";
    create("lib.json");
    serve("lib.json");
    RunOptions bridged;
    // The node's path is just a name that the preloaded bridge recognises; its commands go to the
    // URL given here.
    bridged.env = {{"SGBRIDGE_PATH", "/dev/sgBRIDGE"}, {"SGBRIDGE_URL", url()}, {"LD_PRELOAD", SG_BRIDGE}};
    const std::vector<std::vector<std::string>> steps{
        {"status"}, {"load", "2", "0"}, {"status"}, {"unload", "2", "0"}, {"transfer", "1", "21"}, {"status"},
    };
    for (const auto& step : steps) {
        std::vector<std::string> viaMtx{mtx, "-f", "/dev/sgBRIDGE"};
        viaMtx.insert(viaMtx.end(), step.begin(), step.end());
        const RunResult byMtx = transports_test::run(viaMtx, bridged);
        ASSERT_EQ(byMtx.exitCode, 0) << step[0] << "\n" << byMtx.all();
        // Only status is compared. Repeating a move through chgr would change the library a second
        // time, so moves are judged by mtx's exit code and by the next status.
        if (step[0] != "status") continue;
        std::vector<std::string> viaChgr{"-f", url()};
        viaChgr.insert(viaChgr.end(), step.begin(), step.end());
        const RunResult byChgr = chgr(viaChgr);
        EXPECT_EQ(withoutName(byMtx.out, "/dev/sgBRIDGE"), withoutName(byChgr.out, url()));
    }
}
#endif

}  // namespace

namespace {

TEST_F(ServeTest, SigtermWithConnectionsOpenClosesThemAndExitsCleanly) {
    create("lib.json");
    serve("lib.json");
    RawConnection first(port);
    RawConnection second(port);
    ASSERT_TRUE(first.connected() && second.connected());
    // A login request's first bytes on each, so the server holds both as
    // connections of its own when the signal comes.
    for (RawConnection* raw : {&first, &second}) raw->send({0x43, 0x87, 0, 0});
    // Gives the server time to accept both and read the first bytes before the signal.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stop(), 0) << log();
    // Both sockets must see the end of the connection, whether the server closed them itself or
    // its exit did.
    EXPECT_TRUE(first.closedByServer(5s));
    EXPECT_TRUE(second.closedByServer(5s));
}

}  // namespace

namespace {

// The two login requests of a normal session with AuthMethod None, as one
// stream: the target takes them in order.
std::vector<std::uint8_t> loginStream() {
    using namespace target;
    std::vector<std::uint8_t> stream;
    auto request = [&](std::uint8_t flags, std::vector<std::uint8_t> keys) {
        Header h{};
        h[bhs::kOpcode] = op::kLoginRequest | kImmediateBit;
        h[bhs::kFlags] = flags;
        // The first ISID byte 0x80 selects the random format, in which the remaining bytes need no
        // registered number.
        h[login_request::kIsid] = 0x80;
        // Login requests are immediate and use up no number, so the first command after this
        // stream carries CmdSN 1 again.
        put32(h, from_initiator::kCmdSn, 1);
        auto bytes = target_test::serialize(h, keys);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    // From the security stage, 0, to the operational stage, 1.
    request(kTransitBit | 0x01, target_test::text({"InitiatorName=iqn.2026-12.org.example:quiet",
                                                   "TargetName=iqn.2026-12.org.chgr:library", "AuthMethod=None"}));
    // From stage 1, written as 0x04, to full feature, 3. It has no keys, so the defaults stay in
    // force.
    request(kTransitBit | 0x04 | 0x03, {});
    return stream;
}

TEST_F(ServeTest, ASessionThatLeavesTheTargetsNopInUnansweredIsClosed) {
    create("lib.json");
    serve("lib.json", {"--timeout", "1"});
    RawConnection quiet(port);
    ASSERT_TRUE(quiet.connected());
    quiet.send(loginStream());
    // The client reads and drops whatever comes, the target's NOP-In included, and never replies.
    // The server has to ask first and close the connection once its second has passed.
    EXPECT_TRUE(quiet.closedByServer(30s));
    EXPECT_EQ(stop(), 0);
    const std::string lines = log();
    EXPECT_NE(lines.find("session 1 of \"iqn.2026-12.org.example:quiet\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("ended: no answer to a NOP-In for 1 s"), std::string::npos) << lines;
}

}  // namespace

namespace {

// A session that sends TEST UNIT READY after TEST UNIT READY, each as soon
// as the last one is answered, until told to stop.
class BusySession {
public:
    explicit BusySession(int port) : raw_(port) {
        // Started in the body, after the connection and both atomics exist. thread_ is also
        // declared last for that reason.
        thread_ = std::thread([this] { run(); });
    }
    ~BusySession() {
        // The loop looks at the flag between commands, so the join waits for the answer in
        // progress. The connection is closed after the thread has ended.
        stop_ = true;
        thread_.join();
    }
    int answered() const { return answered_; }

private:
    void run() {
        using namespace target;
        raw_.send(loginStream());
        // One answer for each of the two login requests. Left unread, they would come before the
        // first command's answer.
        for (int n = 0; n < 2; ++n) {
            if (!raw_.receive()) return;
        }
        // The number serves as task tag and CmdSN alike. It starts at 1, as the login left it, and
        // moves by one per command.
        for (std::uint32_t sn = 1; !stop_; ++sn) {
            Header h{};
            h[bhs::kOpcode] = op::kScsiCommand;
            h[bhs::kFlags] = kFinalBit;
            put32(h, bhs::kInitiatorTaskTag, sn);
            put32(h, from_initiator::kCmdSn, sn);
            raw_.send(target_test::serialize(h));
            for (;;) {
                auto pdu = raw_.receive();
                if (!pdu) return;
                // Other PDUs, such as a ping from the target, are skipped until the command's own
                // response comes.
                if (pdu->opcode() == op::kScsiResponse) break;
            }
            ++answered_;
        }
    }
    RawConnection raw_;
    std::atomic<bool> stop_{false};
    // Written by the session's thread and read by the test while it runs.
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// A direct run on the served file gets its turn between the commands of a
// session that never pauses.
TEST_F(ServeTest, ADirectRunGetsTheStateFileWhileASessionIsBusy) {
    create("lib.json");
    serve("lib.json");
    BusySession busy(port);
    // Bounded, so that a session the server stopped answering fails here
    // rather than at the test's timeout.
    const auto answeredAtLeast = [&](int count) {
        // At most 3000 waits of 10 ms, or 30 seconds.
        for (int n = 0; n < 3000 && busy.answered() < count; ++n) std::this_thread::sleep_for(10ms);
        return busy.answered() >= count;
    };
    // The session has to be well under way first, or the direct runs might find the file free just
    // because nobody was using it yet.
    ASSERT_TRUE(answeredAtLeast(50)) << "the busy session was not answered: " << log();
    for (int n = 0; n < 3; ++n) {
        auto direct = chgr({"-f", "sim:" + (dir / "lib.json").string(), "status"});
        EXPECT_EQ(direct.exitCode, 0) << direct.all();
    }
    const int before = busy.answered();
    // The direct runs must not have ended or starved the session: it has to get another 50 answers
    // after them.
    EXPECT_TRUE(answeredAtLeast(before + 50)) << "the busy session stopped being answered: " << log();
}

// Connections that never log in cannot keep a client out: past the limit
// the oldest of them makes room.
TEST_F(ServeTest, IdleConnectionsPastTheLimitMakeRoomForALogin) {
    create("lib.json");
    serve("lib.json", {"--max-connections", "8"});
    // Held by pointer, because a copied RawConnection would close the same descriptor twice when
    // the vector grows.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Twenty connections against a limit of eight: even before the login arrives, some must have
    // given up their places.
    for (int n = 0; n < 20; ++n) {
        idle.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    auto status = chgr({"-f", url(), "status"});
    EXPECT_EQ(status.exitCode, 0) << status.all();
    // The first connections were closed to make room.
    EXPECT_TRUE(idle.front()->closedByServer(10s));
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(log().find("a new connection needed its place"), std::string::npos) << log();
}

// At the descriptor limit the server waits for a connection to close, says
// so once, and then takes connections again.
TEST_F(ServeTest, AtTheDescriptorLimitAcceptingWaitsAndIsLoggedOnce) {
    const std::string prlimit = transports_test::findProgram("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    create("lib.json");
    // The connection limit of 200 is far above the 24 descriptors allowed, so the server runs out
    // of descriptors first.
    serve("lib.json", {"--max-connections", "200"}, {prlimit, "--nofile=24:24"});
    {
        // The inner block decides when the connections close: at its end, which frees descriptors
        // for the login below.
        std::vector<std::unique_ptr<RawConnection>> many;
        // The kernel completes a connection before the server accepts it, so these can succeed
        // past the server's limit. The test does not check them one by one.
        for (int n = 0; n < 40; ++n) many.push_back(std::make_unique<RawConnection>(port));
        // Held until the server has met the limit (it says so), then closed.
        for (int n = 0; n < 500 && log().find("cannot accept") == std::string::npos; ++n) {
            std::this_thread::sleep_for(20ms);
        }
    }
    auto status = chgr({"-f", url(), "status"});
    EXPECT_EQ(status.exitCode, 0) << status.all();
    EXPECT_EQ(stop(), 0);
    const std::string lines = log();
    const std::string said = "cannot accept a connection: Too many open files";
    const auto first = lines.find(said);
    ASSERT_NE(first, std::string::npos) << lines;
    // A second search from behind the first hit finds nothing, so waiting at the limit has not
    // filled the log with repeats.
    EXPECT_EQ(lines.find(said, first + 1), std::string::npos) << lines;
}

// chgr -f PATH serve names the state file as every other command does.
TEST_F(ServeTest, AStateFileNamedByItsPathAloneIsServed) {
    create("lib.json");
    serve("lib.json", {}, {}, "");
    auto status = chgr({"-f", url(), "status"});
    EXPECT_EQ(status.exitCode, 0) << status.all();
    auto refused = chgr({"-f", (dir / "none.json").string(), "serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(refused.exitCode, 1) << refused.all();
    // Serving a path that does not exist must not leave a new library behind.
    EXPECT_FALSE(fs::exists(dir / "none.json"));
}

}  // namespace

namespace {

// A target that logs in as chgr serve does, then answers the first SCSI
// command with Data-In far past what it asked for: 256 MiB in 64 KiB PDUs.
class FloodingTarget {
public:
    FloodingTarget() {
        auto lib = sim::Library::inMemory(sim::defaultShape());
        unit_ = std::make_unique<target_test::LibraryUnit>(std::move(lib.value()));
        // The portal refers to the unit, so unit_ is declared before it and is destroyed after it.
        portal_ = std::make_unique<target::Portal>(target::Settings{}, *unit_, nullptr, target_test::countingRandom);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingTarget() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes the accept() in the thread, which then leaves its loop. The
        // listener is closed only after the join, so the thread never uses a closed descriptor.
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::size_t sent() const { return sent_; }

private:
    // Every connection logs in; the first command of any gets the flood,
    // and a connection after it is closed at once.
    void serve() {
        for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
            // Once the flood has begun, later connections are closed at once, so an initiator that
            // logs in again does not get a second one.
            if (sent_ > 0) {
                ::close(fd);
                continue;
            }
            session(fd);
        }
    }
    void session(int fd) {
        using namespace target;
        Connection connection(*portal_, "127.0.0.1:1", "127.0.0.1:" + std::to_string(port_));
        std::vector<std::uint8_t> buffer(kMaxReadChunk);
        std::vector<std::uint8_t> in;
        // The real Connection code handles the login; after it this class reads the socket and
        // writes the answers by itself.
        while (!connection.loggedIn() && !connection.finished()) {
            for (auto out = connection.output(); !out.empty(); out = connection.output()) {
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
                connection.sent(out.size());
            }
            if (connection.loggedIn()) break;
            // One PDU at a time, so that nothing after the login is taken here.
            if (!readExactly(fd, buffer.data(), kHeaderLength)) break;
            Header h;
            std::memcpy(h.data(), buffer.data(), kHeaderLength);
            // Header segments and padding belong to the PDU. Reading exactly this much leaves the
            // next PDU in the socket for the loop below.
            const std::size_t rest = ahsLength(h) + padded(dataLength(h));
            if (!readExactly(fd, buffer.data() + kHeaderLength, rest)) break;
            connection.receive(std::span(buffer.data(), kHeaderLength + rest));
        }
        // The loop above ends as soon as receive() completes the login, with the last login answer
        // still in the output. The initiator sends no command until it has that answer.
        for (auto out = connection.output(); !out.empty(); out = connection.output()) {
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
            connection.sent(out.size());
        }
        Header command;
        for (;;) {
            if (!readExactly(fd, command.data(), kHeaderLength) ||
                !readExactly(fd, buffer.data(), ahsLength(command) + padded(dataLength(command)))) {
                ::close(fd);
                return;
            }
            // Anything that comes before the first SCSI command is read whole and dropped. An
            // initiator that goes away ends the session without a flood.
            if (opcodeOf(command) == op::kScsiCommand) break;
        }
        std::vector<std::uint8_t> data(64u << 10, 0x5A);
        // 4096 PDUs of 65536 bytes are 256 MiB. The highest offset is 4095 * 65536 = 268369920,
        // which fits the 32-bit field.
        for (std::uint32_t n = 0; n < 4096; ++n) {
            Header h{};
            h[bhs::kOpcode] = op::kDataIn;
            // With the command's own tag the data counts as its answer, so the initiator has to
            // stop it by length and not as an unknown task.
            std::memcpy(h.data() + bhs::kInitiatorTaskTag, command.data() + bhs::kInitiatorTaskTag, 4);
            put32(h, data_in::kTargetTransferTag, kReservedTag);
            put32(h, data_in::kDataSn, n);
            put32(h, data_in::kBufferOffset, n * static_cast<std::uint32_t>(data.size()));
            const auto pdu = target_test::serialize(h, data);
            // A failed or partial send means the initiator has hung up, and ends the flood.
            // MSG_NOSIGNAL turns the broken pipe into an error, where a signal would end the test
            // process.
            if (::send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pdu.size())) break;
            sent_ += data.size();
        }
        ::close(fd);
    }
    static bool readExactly(int fd, std::uint8_t* at, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd, at, n);
            if (got <= 0) return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    std::unique_ptr<target_test::LibraryUnit> unit_;
    std::unique_ptr<target::Portal> portal_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the serving thread and read by the test for its message.
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// chgr as an initiator takes no more than a command's allocation length,
// whatever the target sends: the flood is cut off, said so in one line, and
// chgr's memory stays far below what was sent.
TEST_F(ServeTest, ATargetSendingMoreThanAskedIsCutOffAndChgrMemoryStaysBounded) {
    FloodingTarget flood;
    auto result = chgr({"-f", "iscsi://127.0.0.1:" + std::to_string(flood.port()) + "/" + kTarget + "/0", "status"});
    EXPECT_NE(result.exitCode, 0) << result.all();
    EXPECT_NE(result.err.find("the target sent more data than"), std::string::npos) << result.err;
    rusage usage{};
    // The kernel reports the largest peak among the children waited for so far, in KiB on Linux.
    // That includes earlier runs in this process, so each of them has to stay below the bound too.
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    // 64 MiB, a quarter of the 256 MiB on offer, so an initiator that stored everything sent would
    // fail here.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kilobytes at chgr's peak; the target sent " << flood.sent();
}

}  // namespace

namespace {

// Several libraries in one server, each its own target: a fault in one and
// a lost state file in another touch no third.
TEST_F(ServeTest, SeveralLibrariesAreEachTheirOwnTarget) {
    for (const char* name : {"a.json", "b.json", "c.json"}) create(name);
    // The first library has the default target name, b.json gets a name from its file name, and
    // c.json is given one after the equals sign.
    serve("a.json", {"--libraries", (dir / "b.json").string() + "," + (dir / "c.json").string() + "=iqn.2026-12.org.example:c"});
    const auto at = [&](const std::string& target) {
        return "iscsi://127.0.0.1:" + std::to_string(port) + "/" + target + "/0";
    };
    const std::string a = at(kTarget);
    const std::string b = at("iqn.2026-12.org.chgr:b");
    const std::string c = at("iqn.2026-12.org.example:c");
    for (const std::string& url : {a, b, c}) {
        auto status = chgr({"-f", url, "status"});
        EXPECT_EQ(status.exitCode, 0) << url << "\n" << status.all();
    }
    // Two different faults: b stays in its file but is offline, while the file of a is gone. Then
    // c must still load a cartridge.
    ASSERT_EQ(chgr({"-f", "sim:" + (dir / "b.json").string(), "sim", "fault", "offline"}).exitCode, 0);
    fs::remove(dir / "a.json");
    EXPECT_NE(chgr({"-f", a, "status"}).exitCode, 0);
    EXPECT_NE(chgr({"-f", b, "status"}).exitCode, 0);
    auto third = chgr({"-f", c, "load", "1", "0", "status"});
    EXPECT_EQ(third.exitCode, 0) << third.all();
    EXPECT_EQ(stop(), 0);
    const std::string lines = log();
    for (const char* name : {kTarget, "iqn.2026-12.org.chgr:b", "iqn.2026-12.org.example:c"}) {
        EXPECT_NE(lines.find(std::string("serving ") + name + " (LUN 0)"), std::string::npos) << lines;
    }
    EXPECT_NE(lines.find("no state file there any more"), std::string::npos) << lines;

    // A library named twice, or two that would share a name, are refused.
    create("a.json");
    const std::string first = "sim:" + (dir / "a.json").string();
    // The first repeats the library already served; the second is another library that asks for
    // the name the first one holds.
    for (const std::string& more : {(dir / "a.json").string(), (dir / "b.json").string() + "=" + kTarget}) {
        auto refused = chgr({"-f", first, "serve", "--listen", "127.0.0.1:0", "--libraries", more});
        EXPECT_EQ(refused.exitCode, 1) << refused.all();
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
}

}  // namespace

namespace {

// The server's peak resident memory in KiB, from the kernel's account.
long peakKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The line reads "VmHWM:", blanks, a number and "kB". std::stol skips the blanks and stops
        // before the unit. If the process or the line is not there the result is -1, which the
        // test's check on the first value catches.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// An INQUIRY that expects 4 GiB costs the server the 36 bytes it answers,
// not a buffer of the expected length.
TEST_F(ServeTest, ACommandExpectingGigabytesCostsTheServerOnlyItsAnswer) {
    create("lib.json");
    serve("lib.json");
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send(loginStream());
    // Both login answers are taken before the first measurement, so the cost of the session itself
    // is not counted.
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(raw.receive());
    const long before = peakKib(server);
    ASSERT_GT(before, 0);
    using namespace target;
    for (std::uint32_t sn = 1; sn <= 4; ++sn) {
        Header h{};
        h[bhs::kOpcode] = op::kScsiCommand;
        h[bhs::kFlags] = kFinalBit | kReadBit;
        put32(h, bhs::kInitiatorTaskTag, sn);
        put32(h, from_initiator::kCmdSn, sn);
        put32(h, scsi_command::kExpectedDataTransferLength, 0xFFFFFFFF);
        // INQUIRY with an allocation length of 36, against the 0xFFFFFFFF bytes expected in the
        // header above.
        const std::uint8_t cdb[] = {0x12, 0, 0, 0, 36, 0};
        std::copy(std::begin(cdb), std::end(cdb), h.begin() + scsi_command::kCdb);
        raw.send(target_test::serialize(h));
        for (;;) {
            auto pdu = raw.receive();
            ASSERT_TRUE(pdu);
            // The status can come in a SCSI Response or with the last Data-In, so either one ends
            // the wait. Each command is finished before the next, so the four run one after
            // another.
            if (pdu->opcode() == op::kScsiResponse || (pdu->opcode() == op::kDataIn && (pdu->flags() & kStatusBit))) break;
        }
    }
    // 4096 KiB are 4 MiB. A buffer of the expected length that was really touched would raise the
    // peak about a thousand times as much.
    EXPECT_LT(peakKib(server) - before, 4096) << "KiB the server's peak grew by";
}

}  // namespace
