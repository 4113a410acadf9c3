// chgr serve: the simulated library as an iSCSI medium changer (LUN 0) for
// any initiator, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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
#include "iscsi_target/server.h"
#endif

namespace chgr {

#ifdef CHGR_HAVE_TARGET
namespace {

// iqn., eui. or naa. names of printable characters, at most 223 bytes
// (RFC 3720 3.2.6).
bool iscsiName(const std::string& name) {
    // The shortest name that passes is a four-byte prefix plus one more byte, so "iqn." alone is
    // refused.
    if (name.size() < 5 || name.size() > 223) return false;
    // rfind with position 0 tests only the start of the name. The match is case-sensitive, so
    // "IQN." does not pass.
    if (name.rfind("iqn.", 0) != 0 && name.rfind("eui.", 0) != 0 && name.rfind("naa.", 0) != 0) return false;
    for (unsigned char c : name) {
        // Refuses the space, control characters, DEL and each byte above ASCII, so a name with
        // UTF-8 letters fails here.
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// Splits the --allow value at its commas and checks each piece with iscsiName, stopping at the
// first bad one. An empty result means the option was not given, which the command's help
// describes as letting every initiator log in.
base::Result<std::vector<std::string>> allowList(const Step& step) {
    std::vector<std::string> names;
    const Argument* allow = option(step, "allow");
    if (!allow) return names;
    std::string rest = allow->text;
    // The second condition makes the loop run once even for an empty value, so --allow "" is
    // refused as a bad name. Without it, the empty list returned would look the same as no --allow
    // at all. After "iqn.a:x," the rest is empty and one name is already held, so a trailing comma
    // ends the loop.
    while (!rest.empty() || names.empty()) {
        const auto comma = rest.find(',');
        // Without a comma this is substr(0, npos), the whole of the rest.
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
// Counts the file's bytes as read, its line end included, since the size is checked before the
// line end is removed.
constexpr std::size_t kLongestSecretFile = 1024;

// Tells where the secret is, not what it is. secretSource picks one, and chapAccount then reads
// the file at the path or takes the variable.
struct SecretSource {
    std::string what;                 // as the messages name it
    std::optional<std::string> path;  // none: the environment
};

// Only finds the credential; readSecretFile opens and checks it later. With
// CREDENTIALS_DIRECTORY=/run/credentials/x the result is /run/credentials/x/chap-password. A
// relative directory or a failed stat counts as no credential, not as an error.
std::optional<std::string> systemdCredential() {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory != '/') return std::nullopt;
    std::string path = std::string(directory) + "/" + std::string(kCredentialName);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

// Collects the sources present and demands that there be at most one. --password-file hides the
// systemd credential without complaint, because the credential is looked for only when the option
// is absent; the environment variable conflicts with either.
base::Result<std::optional<SecretSource>> secretSource(const Step& step) {
    std::vector<SecretSource> given;
    if (const Argument* file = option(step, "password-file")) {
        if (file->text.empty()) return failed(step, "--password-file needs the path of the file that holds the secret");
        given.push_back({"--password-file " + target::quoted(file->text), file->text});
    } else if (auto credential = systemdCredential()) {
        given.push_back({"the " + std::string(kCredentialName) + " credential", *credential});
    }
    const std::string* password = base::Secrets::ofThisRun().from(base::SecretSource::ServePasswordVariable);
    if (password != nullptr) given.push_back({"$CHGR_SERVE_PASSWORD", std::nullopt});
    if (given.size() > 1) {
        return failed(step, "the CHAP secret is given twice, by " + given[0].what + " and by " + given[1].what +
                                "; keep one (unset CHGR_SERVE_PASSWORD)");
    }
    // No source is not an error here: chapAccount decides, since only it knows whether --chap-user
    // asks for a secret.
    if (given.empty()) return std::optional<SecretSource>{};
    return std::optional<SecretSource>{given.front()};
}

// The file's text without the line end that an editor or echo leaves; a
// file that others may read, or that holds more than a secret, is refused.
base::Result<std::string> readSecretFile(const Step& step, const SecretSource& source) {
    const std::string& path = *source.path;
    const std::string named = "the CHAP secret file " + target::quoted(path);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds of file are then refused by the
    // regular-file check below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the message may itself change errno.
        const int error = errno;
        return failed(step, "cannot read " + named + ": " + std::strerror(error) +
                                (error == ENOENT ? "; check the path"
                                                 : "; make it readable by the user chgr serve runs as"));
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Asks the open descriptor, not the path, so the type and mode checked belong to the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed(step, named + " is not a regular file");
    // Looks at the permission bits for others only; a file of mode 0640 passes.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        return failed(step, named + " is open to every user; chmod o= it, or load it with systemd's "
                                    "LoadCredential=");
    }
    // One byte more than the limit, so that a file that is too long shows itself: 1024 bytes read
    // is within the limit, while 1025 means there is too much, however large the file is.
    std::string secret(kLongestSecretFile + 1, '\0');
    std::size_t size = 0;
    // A read may return fewer bytes than asked for, so this goes on until the end of the file or a
    // full buffer.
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
    // Takes off one line end at most, "\n" before "\r", so "abc\r\n" becomes "abc". From "abc\n\n"
    // one newline remains, and the loop below refuses it.
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
    // Bytes from 0x80 up pass, so a secret may hold UTF-8 text. The char must be unsigned, or
    // those bytes could be negative and count as control characters.
    for (unsigned char c : secret) {
        if (c < 0x20 || c == 0x7F) {
            return failed(step, named + " holds a control character or more than one line; it must hold the "
                                        "secret alone, on one line");
        }
    }
    if (secret.empty()) return failed(step, named + " is empty");
    return secret;
}

// Pairs --chap-user with the secret's source. Neither gives no account, one without the other is
// an error, and both give an account once the secret is read and long enough. The result nests an
// optional in a Result: *source is the optional, **source the SecretSource.
base::Result<std::optional<target::ChapAccount>> chapAccount(const Step& step) {
    auto source = secretSource(step);
    if (!source) return source.error();
    const Argument* user = option(step, "chap-user");
    if (!user) {
        // A secret without a user is refused, not ignored: otherwise the server would start
        // without CHAP although a secret had been set up for it.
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
        secret = *base::Secrets::ofThisRun().from(base::SecretSource::ServePasswordVariable);
    }
    // Counts bytes, after readSecretFile has removed the line end, and applies to file and
    // environment alike. The message names the source, never the secret.
    if (secret.size() < target::kMinChapSecretLength) {
        return failed(step, "the CHAP secret in " + (*source)->what + " is shorter than " +
                                std::to_string(target::kMinChapSecretLength) +
                                " characters, which a captured login gives away; choose a longer one");
    }
    return std::optional<target::ChapAccount>{target::ChapAccount{user->text, std::move(secret)}};
}

// Turns the step's options into the server's settings. A field whose option is absent keeps the
// default that ServeOptions gives it, and the first bad value ends the work with its error.
base::Result<target::ServeOptions> serveOptions(const Step& step) {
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
        // Checked before the conversion to seconds; both ends, 1 and 3600, are accepted.
        if (timeout->number < 1 || timeout->number > 3600) {
            return failed(step, "--timeout takes 1 to 3600 seconds");
        }
        options.timeout = std::chrono::seconds(timeout->number);
    }
    if (const Argument* most = option(step, "max-connections")) {
        // The lower bound also keeps a zero or negative number from reaching the cast to an
        // unsigned size.
        if (most->number < 1 || most->number > 65535) return failed(step, "--max-connections takes 1 to 65535");
        options.maxConnections = static_cast<std::size_t>(most->number);
    }
    auto chap = chapAccount(step);
    if (!chap) return chap.error();
    options.settings.chap = std::move(chap.value());
    // Its lines name initiators and what they sent: text from the network.
    options.log = [](const std::string& line) { printLine("chgr serve: ", line); };
    return options;
}

// One more library to serve, as --libraries names it: its state file and
// its target's name.
struct MoreLibrary {
    std::filesystem::path stateFile;
    std::string targetName;
};

// The name a library's target takes from its file: our prefix and the file's
// stem in the characters an iSCSI name keeps (RFC 3722: lower case letters,
// digits, '-', '.').
std::string targetNameFor(const std::filesystem::path& stateFile) {
    // Works byte by byte: Lab_2.json has the stem "Lab_2" and becomes iqn.2026-12.org.chgr:lab-2.
    // Different files can end up with one name, as "my lab" and "my-lab" do; checkDistinct catches
    // that.
    std::string stem;
    for (unsigned char c : stateFile.stem().string()) {
        const char lower = static_cast<char>(std::tolower(c));
        const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '.';
        stem += kept ? lower : '-';
    }
    if (stem.empty()) stem = "library";
    // The prefix is 21 bytes, so the name has at most 171 and stays below the 223 that iscsiName
    // allows.
    return "iqn.2026-12.org.chgr:" + stem.substr(0, 150);
}

// --libraries PATH[=IQN],...: each a state file named as -f names one.
base::Result<std::vector<MoreLibrary>> moreLibraries(const Step& step) {
    // The first library, the one chosen by -f or the default, is not in this list; runServe puts
    // it in front.
    std::vector<MoreLibrary> more;
    const Argument* given = option(step, "libraries");
    if (!given) return more;
    std::string rest = given->text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        // Cut off before the item is examined, so each pass shortens the rest and the loop ends. A
        // trailing comma adds no item.
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        std::string name;
        // An '=' separates a name only if a valid iSCSI name follows the last one.
        // /tmp/a.json=iqn.2026-12.org.example:b is split there, while /tmp/a=b.json remains a path
        // as a whole, since "b.json" is no such name.
        if (const auto equals = item.rfind('='); equals != std::string::npos && iscsiName(item.substr(equals + 1))) {
            name = item.substr(equals + 1);
            item = item.substr(0, equals);
        }
        auto resolved = resolveDevice(DeviceChoice{item, "--libraries", false, std::nullopt});
        if (!resolved) return resolved.error();
        if (resolved->kind != ResolvedDevice::Kind::Simulated) {
            return failed(step, "--libraries: " + chgr::quoted(item) + " is not a simulated library's state file");
        }
        more.push_back(MoreLibrary{resolved->stateFile, name.empty() ? targetNameFor(resolved->stateFile) : name});
    }
    return more;
}

// Each library once, each name once (iSCSI names compare without case).
base::Result<void> checkDistinct(const Step& step, const std::vector<MoreLibrary>& all) {
    // A file that cannot be resolved has no place to compare; the library
    // itself reports it when it is opened.
    std::vector<std::optional<std::filesystem::path>> places;
    // Fills places in step with all, so that one index serves both below. weakly_canonical
    // resolves links and ".." and accepts a path whose last parts do not exist; with an error code
    // it reports failure instead of throwing.
    for (const MoreLibrary& library : all) {
        std::error_code failed;
        auto place = std::filesystem::weakly_canonical(library.stateFile, failed);
        places.push_back(failed ? std::nullopt : std::optional(std::move(place)));
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Keeping j below i compares each pair once and no library with itself.
        for (std::size_t j = 0; j < i; ++j) {
            if (places[i] && places[j] && *places[i] == *places[j]) {
                return failed(step, chgr::quoted(all[i].stateFile.string()) + " is served twice; name each library once");
            }
            // Covers given and derived names alike. A file library.json, for example, derives the
            // name that the help shows as the default for --target.
            if (target::sameName(all[i].targetName, all[j].targetName)) {
                return failed(step, "two libraries would both be the target " + target::quoted(all[i].targetName) +
                                        "; give one a name of its own (--libraries PATH=IQN)");
            }
        }
    }
    return {};
}

}  // namespace

// Settles everything that can be refused before serving: the device, the options, the further
// libraries, then the clashes among them. Only after that are the libraries made and checked, and
// serve() is reached only if each one passed.
base::Result<void> runServe(Session& session, const Step& step) {
    auto choice = chooseDevice(session.deviceFlag());
    if (!choice) return choice.error();
    auto resolved = resolveDevice(*choice);
    if (!resolved) return resolved.error();
    if (resolved->kind != ResolvedDevice::Kind::Simulated) {
        return failed(step, chgr::quoted(choice->name) +
                                " is not a simulated library; chgr serve serves a state file (sim:PATH, its path, or "
                                "the default)");
    }
    auto options = serveOptions(step);
    if (!options) return options.error();
    auto more = moreLibraries(step);
    if (!more) return more.error();
    // The first library takes the name from --target or its default; the others bring their own
    // from moreLibraries.
    std::vector<MoreLibrary> all{{resolved->stateFile, options->settings.targetName}};
    all.insert(all.end(), more->begin(), more->end());
    if (auto distinct = checkDistinct(step, all); !distinct) return distinct.error();
    // Each library its own target, its file locked and checked on its own.
    std::vector<std::unique_ptr<target::StateFileLibrary>> libraries;
    std::vector<target::ServedLibrary> served;
    for (const MoreLibrary& one : all) {
        // Held by unique_ptr because served keeps plain pointers to the libraries: when the vector
        // grows it moves the owners, not the objects. The vector must outlive the call to serve().
        libraries.push_back(std::make_unique<target::StateFileLibrary>(one.stateFile, options->log));
        if (auto checked = libraries.back()->check(); !checked) return checked.error();
        served.push_back(target::ServedLibrary{one.targetName, libraries.back().get()});
    }
    return target::serve(*options, std::move(served));
}

#else

// Same signature as the full version, so the command table's row is the same in both builds and
// the command explains itself when run.
base::Result<void> runServe(Session&, const Step& step) {
    return failed(step, "this chgr was built without the iSCSI target (Debian: libasio-dev, nettle-dev)");
}

#endif

// The command table's row for serve.
std::vector<CommandInfo> serveCommandRows() {
    // The option names must match the strings that the functions above look up. The defaults in
    // parentheses are only help text: the values in force come from ServeOptions, so a change
    // there needs one here too.
    return {
        {"serve", {},
         {{"listen", OptionKind::Text, "HOST:PORT to listen on (127.0.0.1:3260)"},
          {"target", OptionKind::Text, "the target's iSCSI name (iqn.2026-12.org.chgr:library)"},
          {"allow", OptionKind::Text, "initiator names allowed to log in, separated by commas (every one)"},
          {"chap-user", OptionKind::Text,
           "require CHAP with this user; the secret from --password-file, systemd's chap-password credential or "
           "$CHGR_SERVE_PASSWORD"},
          {"password-file", OptionKind::Text, "file that holds the CHAP secret, on one line (not readable by others)"},
          {"timeout", OptionKind::Number, "seconds for a login, a PDU, and a silent session to answer a ping (20)"},
          {"max-connections", OptionKind::Number, "connections at once, a quarter of them logging in (64)"},
          {"libraries", OptionKind::Text,
           "more state files to serve, separated by commas, each its own target: PATH (named iqn.2026-12.org.chgr:STEM) or PATH=IQN"}},
         false, "serve the simulated library as an iSCSI medium changer (LUN 0) until SIGINT or SIGTERM",
         "Any iSCSI initiator can then use it: chgr -f iscsi://127.0.0.1/iqn.2026-12.org.chgr:library/0, libiscsi's "
         "tools, or the Linux initiator with its changer driver. One line per session start and end on standard "
         "error. The state file is locked only while commands run, so chgr and chgr sim work on it in between.",
         "chgr -f sim:/tmp/lab.json serve --listen 127.0.0.1:3260", runServe},
    };
}

}  // namespace chgr
