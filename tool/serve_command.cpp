// chgr serve: the simulated library as an iSCSI medium changer (LUN 0) for
// any initiator, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command_support.h"
#include "device.h"
#include "echo.h"
#include "format.h"
#include "handlers.h"
#include "session.h"
#ifdef CHGR_HAVE_TARGET
#include "target/server.h"
#endif

namespace chgr {

#ifdef CHGR_HAVE_TARGET
namespace {

// iqn., eui. or naa. names of printable characters, at most 223 bytes
// (RFC 3720 3.2.6).
bool iscsiName(const std::string& name) {
    // The shortest name is a four-character prefix and one more character: "iqn." alone fails here
    // and "iqn.a" passes this test and the next.
    if (name.size() < 5 || name.size() > 223) return false;
    if (name.rfind("iqn.", 0) != 0 && name.rfind("eui.", 0) != 0 && name.rfind("naa.", 0) != 0) return false;
    for (unsigned char c : name) {
        // Space (0x20) and DEL (0x7F) are refused along with the control characters. So are the
        // bytes of non-ASCII UTF-8 text, which as unsigned char are 0x80 and up.
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// The list is empty only when --allow is absent; when it is given, the result is at least one name
// or an error.
host::Result<std::vector<std::string>> allowList(const Step& step) {
    std::vector<std::string> names;
    const Argument* allow = option(step, "allow");
    if (!allow) return names;
    std::string rest = allow->text;
    // names.empty() forces a first pass, so an empty --allow fails the name check instead of
    // passing for an absent one. For "X,Y" the first pass takes X and leaves Y, and the second
    // finds no comma and breaks. After "X," the rest is empty and the loop ends, so one trailing
    // comma is accepted, while "X,,Y" fails on the empty name.
    while (!rest.empty() || names.empty()) {
        const auto comma = rest.find(',');
        std::string name = rest.substr(0, comma);
        if (!iscsiName(name)) {
            return failed(step, "--allow " + target::quoted(name) + " is not an iSCSI initiator name (iqn.YYYY-MM.domain:name)");
        }
        names.push_back(name);
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    return names;
}

// The CHAP secret comes from a file or the environment, never from the
// command line: a file named by --password-file, else the credential that
// systemd's LoadCredential= puts in $CREDENTIALS_DIRECTORY, else
// $CHGR_SERVE_PASSWORD.
constexpr std::string_view kCredentialName = "chap-password";
// Counts the whole file, line end included: 1023 bytes and a newline fit, 1024 bytes and a newline
// do not.
constexpr std::size_t kLongestSecretFile = 1024;

// A source is only a place to look; the secret itself is fetched later, in chapAccount.
struct SecretSource {
    std::string what;                 // as the messages name it
    std::optional<std::string> path;  // none: the environment
};

// Any stat failure counts as no credential, so the search goes on to the environment variable.
// Whether the file can be read shows only in readSecretFile.
std::optional<std::string> systemdCredential() {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    // The test for a leading slash also rules out an empty variable.
    if (directory == nullptr || *directory != '/') return std::nullopt;
    std::string path = std::string(directory) + "/" + std::string(kCredentialName);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

// Gives an error, an empty optional when there is no source, or the single source found.
host::Result<std::optional<SecretSource>> secretSource(const Step& step) {
    std::vector<SecretSource> given;
    // The credential is looked up only without --password-file, so a file named on the command
    // line overrides it without a message.
    if (const Argument* file = option(step, "password-file")) {
        if (file->text.empty()) return failed(step, "--password-file needs the path of the file that holds the secret");
        given.push_back({"--password-file " + target::quoted(file->text), file->text});
    } else if (auto credential = systemdCredential()) {
        given.push_back({"the " + std::string(kCredentialName) + " credential", *credential});
    }
    const std::string* password = host::Secrets::ofThisRun().from(host::SecretSource::ServePasswordVariable);
    if (password != nullptr) given.push_back({"$CHGR_SERVE_PASSWORD", std::nullopt});
    // At most one file and the variable can be in the list, so with two entries the second is the
    // variable, the one the message says to unset.
    if (given.size() > 1) {
        return failed(step, "the CHAP secret is given twice, by " + given[0].what + " and by " + given[1].what +
                                "; keep one (unset CHGR_SERVE_PASSWORD)");
    }
    if (given.empty()) return std::optional<SecretSource>{};
    return std::optional<SecretSource>{given.front()};
}

// The file's text without the line end that an editor or echo leaves; a
// file that others may read, or that holds more than a secret, is refused.
host::Result<std::string> readSecretFile(const Step& step, const SecretSource& source) {
    // The caller must have checked that path is set; the environment source has none.
    const std::string& path = *source.path;
    const std::string named = "the CHAP secret file " + target::quoted(path);
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. Both are then refused as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        return failed(step, "cannot read " + named + ": " + std::strerror(error) +
                                (error == ENOENT ? "; check the path"
                                                 : "; make it readable by the user chgr serve runs as"));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // fstat asks the open descriptor, so type and mode belong to the file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed(step, named + " is not a regular file");
    // Group bits are not tested: mode 0640 passes, 0644 fails.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        return failed(step, named + " is open to every user; chmod o= it, or load it with systemd's "
                                    "LoadCredential=");
    }
    // The one byte beyond the limit tells a file that is too long from one that just fits.
    std::string secret(kLongestSecretFile + 1, '\0');
    std::size_t size = 0;
    // A read may return less than was asked for, so the loop runs until end of file or a full
    // buffer.
    while (size < secret.size()) {
        const ssize_t got = ::read(fd, secret.data() + size, secret.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(step, "cannot read " + named + ": " + std::strerror(errno));
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > kLongestSecretFile) {
        return failed(step, named + " is longer than " + std::to_string(kLongestSecretFile) +
                                " bytes; it must hold the secret alone");
    }
    secret.resize(size);
    // Takes off one line end, "\n" or "\r\n", from the back. A second newline stays and is refused
    // by the loop below.
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
    for (unsigned char c : secret) {
        if (c < 0x20 || c == 0x7F) {
            return failed(step, named + " holds a control character or more than one line; it must hold the "
                                        "secret alone, on one line");
        }
    }
    // Tested after the trimming, so a file with nothing but a newline counts as empty.
    if (secret.empty()) return failed(step, named + " is empty");
    return secret;
}

// User and secret go together: both give an account, neither gives an empty optional, and one
// alone is an error.
host::Result<std::optional<target::ChapAccount>> chapAccount(const Step& step) {
    auto source = secretSource(step);
    if (!source) return source.error();
    const Argument* user = option(step, "chap-user");
    if (!user) {
        // Returning no account here would silently drop a secret that was given.
        if (*source) {
            return failed(step, (*source)->what + " gives a CHAP secret but --chap-user is not given; give the CHAP "
                                                  "user, or leave the secret out");
        }
        return std::optional<target::ChapAccount>{};
    }
    if (user->text.empty()) return failed(step, "--chap-user needs a user name");
    if (!*source) {
        return failed(step, "--chap-user needs the CHAP secret in a file (--password-file PATH, or systemd's " +
                                std::string(kCredentialName) +
                                " credential) or in $CHGR_SERVE_PASSWORD, never on the command line");
    }
    std::string secret;
    if ((*source)->path) {
        auto read = readSecretFile(step, **source);
        if (!read) return read.error();
        secret = std::move(read.value());
        keepOutOfOutput(secret);
    } else {
        // The dereference rests on secretSource, which adds a source without a path only when this
        // pointer is not null.
        secret = *host::Secrets::ofThisRun().from(host::SecretSource::ServePasswordVariable);
    }
    if (secret.size() < target::kMinChapSecretLength) {
        return failed(step, "the CHAP secret in " + (*source)->what + " is shorter than " +
                                std::to_string(target::kMinChapSecretLength) +
                                " characters, which a captured login gives away; choose a longer one");
    }
    return std::optional<target::ChapAccount>{target::ChapAccount{user->text, std::move(secret)}};
}

// An absent option leaves the default of ServeOptions in place, and the first bad one ends the
// parsing.
host::Result<target::ServeOptions> serveOptions(const Step& step) {
    target::ServeOptions options;
    if (const Argument* listen = option(step, "listen")) options.listen = listen->text;
    if (const Argument* name = option(step, "target")) {
        if (!iscsiName(name->text)) {
            return failed(step, "--target " + target::quoted(name->text) +
                                    " is not an iSCSI name; give one like iqn.2026-12.org.example:library");
        }
        options.settings.targetName = name->text;
    }
    auto allowed = allowList(step);
    if (!allowed) return allowed.error();
    options.settings.allowed = std::move(allowed.value());
    if (const Argument* timeout = option(step, "timeout")) {
        if (timeout->number < 1 || timeout->number > 3600) {
            return failed(step, "--timeout takes 1 to 3600 seconds");
        }
        options.timeout = std::chrono::seconds(timeout->number);
    }
    auto chap = chapAccount(step);
    if (!chap) return chap.error();
    options.settings.chap = std::move(chap.value());
    // Its lines name initiators and what they sent: text from the network.
    options.log = [](const std::string& line) { printLine("chgr serve: ", line); };
    return options;
}

}  // namespace

// Works from the path of the simulated library and does not open the session's own library.
host::Result<void> runServe(Session& session, const Step& step) {
    auto choice = chooseDevice(session.deviceFlag());
    if (!choice) return choice.error();
    auto path = simulatedPath(choice->name);
    if (!path) {
        return failed(step, chgr::quoted(choice->name) +
                                " is not a simulated library; chgr serve serves sim:PATH (or the default)");
    }
    auto options = serveOptions(step);
    if (!options) return options.error();
    // The options come first because the library logs through the same function as the server.
    target::StateFileLibrary library(*path, options->log);
    // A library that fails its check ends the command before serving starts.
    if (auto checked = library.check(); !checked) return checked.error();
    return target::serve(*options, library);
}

#else

// Same signature as the full version, so callers need no #ifdef.
host::Result<void> runServe(Session&, const Step& step) {
    return failed(step, "this chgr was built without the iSCSI target (Debian: libasio-dev, nettle-dev)");
}

#endif

}  // namespace chgr
