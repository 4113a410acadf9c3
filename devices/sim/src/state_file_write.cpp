// The state file written: the whole document replaced atomically (a
// temporary file beside it, flushed, renamed, the directory flushed), the
// lock file beside it, and the name a state file is known by.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "model.h"

namespace sim {

namespace {

using Json = nlohmann::json;

std::string systemError(int error) { return std::strerror(error); }
Json rangeJson(const Range& range) { return Json{{"first", range.first}, {"count", range.count}}; }

void appendArray(std::string& out, std::string_view key, const std::vector<Json>& items) {
    out += "  \"";
    out += key;
    out += "\": [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += items[i].dump();
    }
    out += items.empty() ? "]," : "\n  ],";
    out += "\n";
}

// Writes into room known to be large enough, without a check per piece.
class LineWriter {
public:
    explicit LineWriter(char* at) : p_(at) {}
    template <std::size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    void put(char c) { *p_++ = c; }
    void number(std::uint32_t value) { p_ = std::to_chars(p_, p_ + 10, value).ptr; }
    // Printable ASCII (checked on the way in): only quote and backslash need escaping.
    void label(std::string_view text) {
        for (char c : text) {
            if (c == '"' || c == '\\') *p_++ = '\\';
            *p_++ = c;
        }
    }
    char* end() const { return p_; }

private:
    char* p_;
};

// The longest line of one cartridge: `,\n    {"at":` and five digits, the
// label's member with all its 32 bytes escaped, the source's with five
// digits, both flags and the closing brace.
constexpr std::size_t kMostCartridgeLine = 12 + 5 + 10 + 2 * kMaxLabelLength + 1 + 10 + 5 + 16 + 16 + 1;

// A library can hold 65,535 cartridges and every change saves them all, so
// they are written straight into room for the longest lines, then appended
// to the text in one piece.
void appendCartridges(std::string& out, const LibraryState& s) {
    std::size_t full = 0;
    for (const auto& cells : s.cells) {
        for (const Cell& c : cells) full += c.full ? 1 : 0;
    }
    const auto room = std::make_unique_for_overwrite<char[]>(full * kMostCartridgeLine);
    LineWriter w(room.get());
    bool first = true;
    for (ElementKind kind : kAllKinds) {
        const auto& cells = s.cells[kindIndex(kind)];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            if (!c.full) continue;
            if (!first) w.put(',');
            first = false;
            w.put("\n    {\"at\":");
            w.number(s.address(Where{kind, i}));
            if (c.labelLength != 0) {
                w.put(",\"label\":\"");
                w.label(s.labelOf(c));
                w.put('"');
            }
            if (c.hasSource) {
                w.put(",\"source\":");
                w.number(c.source);
            }
            if (c.inverted) w.put(",\"inverted\":true");
            if (c.imported) w.put(",\"imported\":true");
            w.put('}');
        }
    }
    out += "  \"cartridges\": [";
    out.append(room.get(), static_cast<std::size_t>(w.end() - room.get()));
    out += first ? "]\n" : "\n  ]\n";
}

void appendValue(std::string& out, std::string_view key, const Json& value) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value.dump();
    out += ",\n";
}


}  // namespace

std::string serializeState(const LibraryState& s) {
    std::string out;
    // The fixed members and the lists other than the cartridges are small;
    // a cartridge line with a label of 8 bytes and a source is 48 bytes.
    std::size_t cartridges = 0;
    for (const auto& cells : s.cells) {
        for (const Cell& c : cells) cartridges += c.full ? 1 : 0;
    }
    out.reserve(2048 + 64 * cartridges);
    out += "{\n";
    appendValue(out, "version", kStateFormatVersion);
    appendValue(out, "identity",
                Json{{"vendor", s.identity.vendor},
                     {"product", s.identity.product},
                     {"revision", s.identity.revision},
                     {"serial", s.identity.serial},
                     {"barcodeReader", s.identity.barcodeReader}});
    appendValue(out, "rotate", s.rotate);
    appendValue(out, "storage", s.storage);
    appendValue(out, "move", s.moveFrom);
    appendValue(out, "exchange", s.exchangeFrom);
    Json layout = Json::object();
    for (ElementKind kind : kAllKinds) layout[std::string(kindName(kind))] = rangeJson(s.layout.of(kind));
    appendValue(out, "layout", layout);
    std::vector<Json> drives;
    for (const DriveIdentity& d : s.drives) {
        drives.push_back(Json{{"vendor", d.vendor}, {"product", d.product}, {"serial", d.serial}, {"dvcid", d.dvcid}});
    }
    appendArray(out, "drives", drives);
    appendValue(out, "prevent", s.prevent);

    std::vector<Json> openPorts, inaccessible, exceptions;
    for (ElementKind kind : kAllKinds) {
        const auto& cells = s.cells[kindIndex(kind)];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            const std::uint16_t address = s.address(Where{kind, i});
            if (c.open) openPorts.push_back(address);
            if (!c.accessible) inaccessible.push_back(address);
            if (c.except) exceptions.push_back(Json{{"at", address}, {"asc", c.asc}, {"ascq", c.ascq}});
        }
    }
    appendValue(out, "openPorts", openPorts);
    appendValue(out, "inaccessible", inaccessible);
    appendArray(out, "exceptions", exceptions);
    std::vector<Json> attentions;
    for (const Attention& a : s.attentions) attentions.push_back(Json{{"asc", a.asc}, {"ascq", a.ascq}});
    appendArray(out, "attentions", attentions);
    std::vector<Json> faults;
    for (const FaultRule& f : s.faults) faults.push_back(formatFaultRule(f));
    appendArray(out, "faults", faults);
    appendCartridges(out, s);
    out += "}\n";
    return out;
}

namespace {

bool deniedByTheFileSystem(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string directoryProblem(int error) { return "directory not writable: " + systemError(error); }

base::Error notWritten(const std::string& name, const std::string& why) {
    return base::Error{"cannot write the library state " + base::shownText(name) + " (" + why + ")"};
}

// The directory a file of this name lies in, "." for a bare name.
std::filesystem::path directoryOf(const std::filesystem::path& path) {
    std::filesystem::path directory = path.parent_path();
    return directory.empty() ? std::filesystem::path(".") : directory;
}

// The file's mode, owner and group, given to the file that replaces it.
struct Keep {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

std::optional<Keep> attributesOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Keep{info.st_mode & 07777, info.st_uid, info.st_gid};
}

// Eight random hex digits; when the kernel gives no random bytes, the
// process id and a clock, which O_EXCL makes safe all the same.
std::string uniqueSuffix() {
    std::uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
               static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", bits);
    return text;
}

// A new file beside the state file that nobody else has: O_EXCL refuses any
// name that exists, whatever it is, so nothing of anyone else's is opened,
// followed or later removed.
struct Temporary {
    int fd = -1;
    std::string name;
    int error = 0;
};

Temporary createTemporary(const std::string& name) {
    Temporary t;
    for (int attempt = 0; attempt < 32; ++attempt) {
        t.name = name + "." + uniqueSuffix() + ".tmp";
        t.fd = ::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (t.fd >= 0) return t;
        t.error = errno;
        if (t.error != EEXIST) break;
    }
    return t;
}

// Owner and group as far as this user may give them (any group of its own;
// another owner only as root), then the mode, since a change of owner clears
// the set-id bits.
void giveAttributes(int fd, const Keep& keep) {
    if (::fchown(fd, keep.owner, keep.group) != 0 && ::fchown(fd, static_cast<uid_t>(-1), keep.group) != 0) {
        // Neither may be given: the new file keeps this user's owner and group.
    }
    (void)::fchmod(fd, keep.mode);
}

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<FileIdentity> identityOf(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                        .inode = static_cast<std::uint64_t>(info.st_ino),
                        .size = static_cast<std::int64_t>(info.st_size),
                        .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identityOf(info);
}

base::Result<std::optional<FileIdentity>> writeStateFile(const std::filesystem::path& path,
                                                         const LibraryState& state) {
    const std::string text = serializeState(state);
    const std::string name = path.string();
    const std::optional<Keep> keep = attributesOf(path);
    Temporary temporary = createTemporary(name);
    if (temporary.fd < 0) {
        const int error = temporary.error;
        return notWritten(name, deniedByTheFileSystem(error)
                                    ? directoryProblem(error)
                                    : "cannot create a temporary file beside it: " + systemError(error));
    }
    if (keep) giveAttributes(temporary.fd, *keep);
    bool ok = writeAll(temporary.fd, text) && ::fsync(temporary.fd) == 0;
    int error = errno;
    // The new file's own: the rename gives it the state file's name as it is.
    struct stat info {};
    const std::optional<FileIdentity> written =
        ok && ::fstat(temporary.fd, &info) == 0 ? identityOf(info) : std::nullopt;
    if (::close(temporary.fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.name.c_str(), name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.name.c_str());  // made above with O_EXCL: this run's own file
        return notWritten(name, systemError(error));
    }
    // The rename is durable once the directory is flushed too.
    const int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return written;
}

namespace {

// The name as given when no link is on its way, so that messages show it
// as the user wrote it; else the real file, which is what they must name.
std::filesystem::path shownName(const std::filesystem::path& name, std::filesystem::path real) {
    std::error_code failed;
    const auto absolute = std::filesystem::absolute(name, failed).lexically_normal();
    return !failed && absolute == real ? name : real;
}

}  // namespace

base::Result<std::filesystem::path> resolveStateFile(const std::filesystem::path& name) {
    struct stat link {};
    if (::lstat(name.c_str(), &link) == 0) {
        struct stat target {};
        if (S_ISLNK(link.st_mode) && ::stat(name.c_str(), &target) != 0) {
            const int error = errno;
            return base::Error{shownPath(name) + ": is a symbolic link that leads nowhere (" + systemError(error) +
                               "); point it at a state file or remove it"};
        }
        std::error_code failed;
        auto real = std::filesystem::canonical(name, failed);
        if (failed) return base::Error{shownPath(name) + ": cannot be resolved: " + failed.message()};
        return shownName(name, std::move(real));
    }
    // Not there yet: its directory may be reached through links all the same.
    std::error_code failed;
    auto realDirectory = std::filesystem::canonical(directoryOf(name), failed);
    if (failed) return name;  // the lock says what is wrong with the directory
    return shownName(name, realDirectory / name.filename());
}

std::optional<std::string> hardLinkProblem(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink <= 1) return std::nullopt;
    return shownPath(path) + ": has " + std::to_string(info.st_nlink) +
           " hard links, and a save would replace it under this name only; keep one name (remove the other links "
           "or use a symbolic link)";
}

Lock::~Lock() {
    if (fd >= 0) ::close(fd);
}

Library::Model::~Model() = default;

namespace {

// A run waiting for the lock holds a shared OFD lock on the lock file's
// first byte while it waits. OFD locks and flock(2) locks do not meet, so
// the mark costs the lock itself nothing.
struct flock waitMark(short type) {
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

void markWaiting(int fd, bool waiting) {
    struct flock mark = waitMark(waiting ? F_RDLCK : F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

bool anotherRunWaits(int fd) {
    struct flock mark = waitMark(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &mark) == 0 && mark.l_type != F_UNLCK;
}

}  // namespace

base::Result<std::unique_ptr<Lock>> lockStateFile(const std::filesystem::path& path, const OpenOptions& options) {
    const std::uint32_t waitMilliseconds = options.lockWaitMilliseconds;
    // A sibling file, because the state file itself is replaced by every save.
    const std::string lockName = path.string() + ".lock";
    auto lock = std::make_unique<Lock>();
    lock->fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock->fd < 0) {
        const int error = errno;
        // Nobody can save into a directory this process cannot write, so a
        // reader needs no lock there.
        if (deniedByTheFileSystem(error)) {
            lock->unwritable = directoryProblem(error);
            return lock;
        }
        return base::Error{"cannot lock " + shownPath(path) + ": cannot open " + base::shownText(lockName) + ": " +
                           systemError(error) +
                           "; check that the directory exists and is writable"};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    // A waiting run is let in first: it takes the lock at its next try.
    while (options.giveWayToWaiters && anotherRunWaits(lock->fd) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool marked = false;
    while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (marked) markWaiting(lock->fd, false);
            return base::Error{"cannot lock " + base::shownText(lockName) + ": " + systemError(errno)};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (marked) markWaiting(lock->fd, false);
            return base::Error{shownPath(path) + ": is in use by another run (lock " + base::shownText(lockName) +
                                   " is held); try again when it has finished",
                               kStateFileInUse};
        }
        if (!options.giveWayToWaiters && !marked) {
            markWaiting(lock->fd, true);
            marked = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(marked ? 2 : 20));
    }
    if (marked) markWaiting(lock->fd, false);
    // The lock file may be writable in a directory that is not: every save
    // makes a temporary file there.
    if (::faccessat(AT_FDCWD, directoryOf(path).c_str(), W_OK, AT_EACCESS) != 0 && deniedByTheFileSystem(errno)) {
        lock->unwritable = directoryProblem(errno);
    }
    return lock;
}

base::Result<void> Library::Model::save() {
    if (path.empty()) return {};
    if (!lock) {
        unsaved = true;
        return base::Error{"the library state " + shownPath(path) + " was let go (unlock) and not taken again; "
                           "relock it before changing it"};
    }
    base::Result<std::optional<FileIdentity>> written =
        unwritable.empty() ? writeStateFile(path, state) : notWritten(path.string(), unwritable);
    if (!written) {
        broken = true;
        brokenReason = written.error().message;
        lastSaveError = written.error().message;
        file.reset();
        return written.error();
    }
    file = written.value();
    return {};
}

}  // namespace sim
