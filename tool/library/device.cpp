/*
 * Decides which library a run works on, opens it and starts the miniport on it. chooseDevice picks
 * a name from the flag, the environment or the defaults; openDevice has resolveDevice sort it into
 * a simulated library or a real transport and opens that; Library::start then takes over the
 * opened device, loads the driver and builds the recorder and the Changer around it. Most of the
 * remaining code explains, in one line, why a name cannot be used. A device that opens but fails
 * to start still yields a Library, so callers must ask started().
 */
#include "device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include "echo.h"
#include "format.h"
#include "base/untrusted_text.h"
#include "messages.h"
#include "trace.h"
#include "sim/library.h"
#include "devices/masked_url.h"
#ifdef CHGR_HAVE_TRANSPORT
#include "devices/transport.h"
#endif

namespace chgr {
namespace {

// A variable that is set but empty counts as unset, so an empty CHANGER lets TAPE have its turn.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// mtx's default library, used when no name is given and it exists.
constexpr const char* kMtxDefaultChanger = "/dev/changer";

constexpr std::string_view kWhatChgrOpens =
    "name a changer device (/dev/sgN, /dev/schN, /dev/changer, /dev/tape/by-id/...), a simulated library's state "
    "file (chgr sim create PATH makes one), sim:PATH or iscsi://[USER@]HOST[:PORT]/TARGET-IQN/LUN";

// What a path names, following symbolic links as open does: the file type
// bits, or the error that stat gave.
struct PathKind {
    // The errno of the failed stat, or 0 when the path was found; type means something only when
    // this is 0.
    int error = 0;
    mode_t type = 0;
    int readError = 0;  // a regular file that could not be read
};

// Because stat follows links, a link whose target is gone reports ENOENT, the same as a missing
// name.
PathKind examine(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return {errno, 0};
    return {0, static_cast<mode_t>(info.st_mode & S_IFMT)};
}

// Uses lstat, so a dangling /dev/changer link counts as existing. chooseDevice then picks it and
// the user hears that it leads nowhere, rather than silently getting the default simulated
// library.
bool exists(const char* path) {
    struct stat info {};
    return ::lstat(path, &info) == 0;
}

bool isTransport(const std::string& name) {
#ifdef CHGR_HAVE_TRANSPORT
    return devices::isTransportName(name);
#else
    // Without transport support these names still count as transports, so that openTransport can
    // answer that real libraries are not available instead of calling the name unknown.
    return name.rfind("iscsi://", 0) == 0 || examine(name).type == S_IFCHR;
#endif
}

// A state file is one JSON object: any other regular file is left alone,
// without the lock file beside it that opening a library would leave. A file
// that cannot be read sets kind.readError.
bool mayHoldLibraryState(const std::string& name, PathKind& kind) {
    // Read with the system's calls rather than a file stream: a stream
    // brings the C++ locale machinery into the program, and with it a
    // twentieth of every run's start.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Makes sure readError is not 0 after a failed open, since whatItIs tells an unreadable
        // file from one with the wrong content by that value.
        kind.readError = errno != 0 ? errno : EACCES;
        return false;
    }
    char buffer[4096];
    bool object = false;
    // The first byte that is not JSON white space decides, even if it lies beyond the first
    // buffer: "\n  {" passes, "[1]" does not. A file that is empty or all white space never sets
    // object and is turned down.
    for (bool looking = true; looking;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no end of file; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && looking; ++i) {
            const char c = buffer[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            object = c == '{';
            looking = false;
        }
    }
    ::close(fd);
    return object;
}

// The error is looked at first, because type stays 0 when stat failed and would fall into the
// default case.
std::string whatItIs(const PathKind& kind) {
    if (kind.error == ENOENT || kind.error == ENOTDIR) return "there is no such device or file";
    if (kind.error == ELOOP) return "its symbolic links go round in a loop";
    if (kind.error != 0) return std::string("it cannot be examined (") + std::strerror(kind.error) + ")";
    switch (kind.type) {
    case S_IFDIR: return "it is a directory";
    case S_IFBLK: return "it is a block device (a disk or a partition)";
    case S_IFIFO: return "it is a FIFO";
    case S_IFSOCK: return "it is a socket";
    case S_IFREG:
        if (kind.readError != 0) {
            return std::string("it is a regular file that cannot be read (") + std::strerror(kind.readError) + ")";
        }
        return "it is a regular file that does not hold a simulated library's state";
    default: return "it is neither a device nor a regular file";
    }
}

base::Error notALibrary(const DeviceChoice& choice, const PathKind& kind) {
    // These are the origin texts chooseDevice stores for its two variables. If they change there,
    // the hint about where the name came from disappears from the message.
    const bool fromEnvironment = choice.origin == "CHANGER" || choice.origin == "TAPE";
    std::string from = fromEnvironment ? " (from $" + choice.origin + ")" : "";
    return base::Error{chgr::quoted(devices::maskIscsiUrl(choice.name)) + from + " is not a library chgr can open: " +
                       whatItIs(kind) + "; " + std::string(kWhatChgrOpens)};
}

// Why there is no simulated library to open at PATH, or nothing when a file
// is there. A directory on the way that cannot be searched hides whatever
// is behind it: that is what the line says, not that nothing is there.
std::optional<base::Error> missingLibrary(const std::string& name, const std::filesystem::path& path) {
    // Only whether something is there is judged; any type of file passes and is left for the open
    // to accept or refuse.
    const PathKind kind = examine(path.string());
    if (kind.error == 0) return std::nullopt;
    const std::filesystem::path directory = path.parent_path();
    const std::string shown = chgr::quoted(name);
    if (kind.error == EACCES) {
        return base::Error{shown + ": cannot look for the library, a directory on the way to it cannot be searched "
                                   "(Permission denied); run chgr as a user who may enter it, or let this one in "
                                   "(chmod +x on that directory)"};
    }
    // Past this point the error is ENOENT alone. A path that runs through a regular file gives
    // ENOTDIR and is reported here.
    if (kind.error != ENOENT) {
        return base::Error{shown + ": cannot examine " + chgr::quoted(path.string()) + " (" +
                           std::strerror(kind.error) + "); check the name and the directories on its way"};
    }
    std::error_code ec;
    // A bare file name has an empty parent path, which stands for the current directory and is not
    // checked. The error_code form keeps is_directory from throwing.
    if (!directory.empty() && !std::filesystem::is_directory(directory, ec)) {
        return base::Error{shown + ": there is no simulated library there, nor the directory " +
                           chgr::quoted(directory.string()) + "; create it (mkdir -p " +
                           chgr::quoted(directory.string()) + "), then the library with chgr sim create " +
                           chgr::quoted(path.string())};
    }
    return base::Error{shown + ": there is no simulated library there; create one with chgr sim create " +
                       chgr::quoted(path.string())};
}

base::Result<void> openSimulated(const std::filesystem::path& path, OpenedDevice& opened) {
    auto sim = sim::Library::open(path);
    if (!sim) return sim.error();
    // The plain pointer is taken before the move below empties the smart pointer. It owns nothing
    // and is valid as long as opened.device, or whoever takes that over, keeps the object.
    opened.simulated = sim.value().get();
    opened.device = std::move(sim.value());
    return {};
}

base::Result<void> openTransport(const DeviceChoice& choice, OpenedDevice& opened) {
#ifdef CHGR_HAVE_TRANSPORT
    devices::TransportOptions options;
    // The choice's own initiator name comes before CHGR_INITIATOR; with neither, the transport's
    // default stays.
    if (choice.initiator) options.initiator = *choice.initiator;
    else if (auto named = environment("CHGR_INITIATOR")) options.initiator = *named;
    if (const std::string* password = base::Secrets::ofThisRun().from(base::SecretSource::IscsiPasswordVariable)) {
        options.chapPassword = *password;
        options.chapPasswordSource = devices::TransportOptions::PasswordSource::Environment;
    }
    // Only iSCSI names can carry a password in the URL. It is handed to the run's secrets before
    // the open, so that has happened even if the open fails.
    if (devices::isIscsiName(choice.name)) {
        base::Secrets::ofThisRun().keep(base::SecretSource::UrlPassword, base::passwordIn(choice.name, kNameShapes));
    }
    // The miniport's start sends a standard INQUIRY of its own: the LUN is
    // judged from its answer, one command and one round trip fewer.
    options.inquiryAtConnect = false;
    auto device = devices::openTransport(choice.name, options);
    if (!device) return device.error();
    // The device outlives every request that asks it (the Library owns both).
    opened.transportError = [transport = device.value().get()] { return transport->lastError(); };
    // Like the callback above, this captures a plain pointer: the move below changes the owner but
    // not the object's address.
    opened.unsuitable = [transport = device.value().get()] { return transport->unsuitable(); };
    opened.device = std::move(device.value());
    // Replaces the name openDevice had set with the transport's own description.
    opened.name = opened.device->describe();  // secrets masked
    return {};
#else
    (void)opened;
    return base::Error{chgr::quoted(choice.name) + ": real libraries (iSCSI, /dev/sg) are not available in this build yet; "
                                     "use a simulated library (sim:PATH)"};
#endif
}

}  // namespace

// Works out where the default library lives and creates its directory on the way, but not the
// file. XDG_STATE_HOME=/srv/state gives /srv/state/chgr/library.json; without a usable value
// there, HOME=/home/u gives /home/u/.local/state/chgr/library.json. If neither is absolute, it
// fails rather than use a path relative to the current directory.
base::Result<std::filesystem::path> defaultStateFile() {
    std::filesystem::path base;
    // XDG: a relative XDG_STATE_HOME is invalid and is ignored.
    auto xdg = environment("XDG_STATE_HOME");
    auto home = environment("HOME");
    if (xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (home && std::filesystem::path(*home).is_absolute()) {
        base = std::filesystem::path(*home) / ".local" / "state";
    } else {
        return base::Error{"there is no state directory for the default library (neither XDG_STATE_HOME nor HOME "
                           "names an absolute directory); set one, or name a library with -f"};
    }
    std::filesystem::path dir = base / "chgr";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error from creating the directory skips the second test and so keeps its text; otherwise
    // is_directory sets ec anew, and a clear ec means that something other than a directory has
    // the name.
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        std::string why = ec ? ec.message() : "it is not a directory";
        return base::Error{"cannot create the state directory " + chgr::quoted(dir.string()) + " (" + why +
                           "); set XDG_STATE_HOME to a writable directory, or name a library with -f"};
    }
    // A library that is there can still be read from a directory that cannot
    // be written; a new one cannot be made in it.
    std::filesystem::path file = dir / "library.json";
    // Write access matters only while the file does not exist yet. AT_EACCESS tests the effective
    // user, the one that creating a file would be judged by.
    if (!std::filesystem::exists(file, ec) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0) {
        return base::Error{"cannot write the library state " + chgr::quoted(file.string()) + " (directory not writable: " +
                           std::strerror(errno) +
                           "); set XDG_STATE_HOME to a writable directory, or name a library with -f"};
    }
    return file;
}

// The first source that has a name wins: the flag, CHANGER, TAPE, /dev/changer, then the default
// simulated library. A flag is taken as it is, even when empty. Only the last case sets isDefault,
// which lets resolveDevice accept a state file that does not exist yet.
base::Result<DeviceChoice> chooseDevice(const std::optional<std::string>& flag) {
    if (flag) return DeviceChoice{*flag, "-f", false, std::nullopt};
    for (const char* variable : {"CHANGER", "TAPE"}) {
        if (auto value = environment(variable)) return DeviceChoice{*value, variable, false, std::nullopt};
    }
    if (exists(kMtxDefaultChanger)) return DeviceChoice{kMtxDefaultChanger, kMtxDefaultChanger, false, std::nullopt};
    auto path = defaultStateFile();
    if (!path) return path.error();
    // The prefix makes the default take the same way through simulatedPath as a name the user
    // typed.
    return DeviceChoice{"sim:" + path->string(), "default", true, std::nullopt};
}

std::optional<std::filesystem::path> simulatedPath(const std::string& name) {
    // A bare "sim:" names no path and gives nothing, so resolveDevice goes on to treat it as an
    // ordinary file name. "sim:/tmp/a" gives "/tmp/a".
    if (name.rfind("sim:", 0) != 0 || name.size() == 4) return std::nullopt;
    return std::filesystem::path(name.substr(4));
}

Library::~Library() = default;

base::Result<ResolvedDevice> resolveDevice(const DeviceChoice& choice) {
    if (auto path = simulatedPath(choice.name)) {
        // The default library may not exist on a first run, and defaultStateFile has already dealt
        // with its directory. A path the user named has to be there, so a typing error does not
        // pass for a new library.
        if (!choice.isDefault) {
            if (auto missing = missingLibrary(choice.name, *path)) return *missing;
        }
        return ResolvedDevice{ResolvedDevice::Kind::Simulated, *path};
    }
    if (isTransport(choice.name)) return ResolvedDevice{ResolvedDevice::Kind::Transport, {}};
    PathKind kind = examine(choice.name);
    // The order of the tests matters: only a regular file is opened to look inside, so a FIFO is
    // not opened, which could block. The call may also set kind.readError, which the message below
    // then uses.
    if (kind.error == 0 && kind.type == S_IFREG && mayHoldLibraryState(choice.name, kind)) {
        return ResolvedDevice{ResolvedDevice::Kind::Simulated, choice.name};
    }
    return notALibrary(choice, kind);
}

// Resolves the name first, so nothing is opened for a name that cannot be used. The result owns
// the device until Library::start takes it over.
base::Result<OpenedDevice> openDevice(const DeviceChoice& choice) {
    auto resolved = resolveDevice(choice);
    if (!resolved) return resolved.error();
    OpenedDevice opened;
    opened.name = choice.name;
    if (resolved->kind == ResolvedDevice::Kind::Simulated) {
        if (auto done = openSimulated(resolved->stateFile, opened); !done) return done.error();
        return opened;
    }
    if (auto done = openTransport(choice, opened); !done) return done.error();
    return opened;
}

// Builds the Library step by step, as each part needs the ones before: the driver, the recorder,
// the started device, then the Changer that refers to the last two. An error is returned if the
// driver does not load or the transport calls the device unsuitable; a failed start alone is not
// one.
base::Result<std::unique_ptr<Library>> Library::start(OpenedDevice opened, bool trace,
                                                     const std::string& miniportImage) {
    std::unique_ptr<Library> lib(new Library());
    lib->name_ = base::withoutPasswords(opened.name, kNameShapes);
    lib->simulated_ = opened.simulated;
    lib->device_ = std::move(opened.device);

    auto driver = host::ClassDriver::load(miniportImage);
    if (!driver) return base::Error{"the changer class driver did not load: " + driver.error().message};
    lib->driver_ = std::move(driver.value());
    lib->recorder_ = std::make_unique<TraceRecorder>();
    lib->recorder_->setPrinting(trace);
    host::DeviceSettings settings;
    // The callback holds a plain pointer to the recorder. The Library owns the recorder on the
    // heap, so the address stays good when the Library is returned.
    settings.trace = [recorder = lib->recorder_.get()](const host::TraceEvent& e) { recorder->onEvent(e); };
    if (trace) printErr(traceRequest("start the device", 0));
    lib->recorder_->beginRequest();
    lib->changerDevice_ = lib->driver_->startDevice(*lib->device_, std::move(settings));
    if (trace) printErr(traceAnswer(lib->startStatus(), 0));
    // Keeps the sense of the failed start, which startFailure and the request-sense report need
    // later. The start does not go through Changer, so finish does not do it.
    if (!lib->started()) lib->recorder_->requestFailed();
    // Asked only after the start, because the transport judges the unit from the answer to the
    // INQUIRY that the miniport sends while starting.
    if (opened.unsuitable) {
        if (std::string why = opened.unsuitable(); !why.empty()) return base::Error{why};
    }
    lib->changer_ = std::make_unique<Changer>(*lib->changerDevice_, *lib->recorder_, std::move(opened.transportError));
    return lib;
}

bool Library::started() const { return NT_SUCCESS(startStatus()); }

NTSTATUS Library::startStatus() const { return changerDevice_->startStatus(); }

// Has a meaning only when started() is false. The wording can draw on the transport's line and on
// the sense kept during start, provided no later request has failed or taken it.
std::string Library::startFailure() const { return changer_->failureMessage(startStatus()); }

}  // namespace chgr
