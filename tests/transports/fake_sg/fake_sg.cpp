// A SCSI generic node without a kernel: loaded with LD_PRELOAD, it answers
// open, stat, lstat, ioctl and close for one path (CHGR_FAKE_SG_PATH, default
// /dev/sg-fake0), and for symbolic links that lead to it, and hands every
// SG_IO command to the simulated library in CHGR_FAKE_SG_STATE, answering as
// the sg driver (version 3 interface) does.
// Every other path and descriptor goes to the C library untouched.
//
// A test process that holds a library of its own hands it over with
// chgr_fake_sg_attach(device): the node then answers with that device and
// opens no state file.
//
// Knobs, read when the node is opened:
//   CHGR_FAKE_SG_DENY=1            open fails with EACCES; stat shows crw-rw---- root:GROUP
//   CHGR_FAKE_SG_GROUP=NAME        that group (default tape)
//   CHGR_FAKE_SG_VERSION=N         what SG_GET_VERSION_NUM answers (default 30536)
//   CHGR_FAKE_SG_DEVICE_TYPE=N     the peripheral device type INQUIRY reports
//   CHGR_FAKE_SG_POWER_ON=1        the library queues a power-on unit attention at open
// and, read at each SG_IO:
//   CHGR_FAKE_SG_HOST_STATUS=N     the command never reaches the library; the
//   CHGR_FAKE_SG_DRIVER_STATUS=N   answer carries this host or driver status
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/sg_codes.h"
#include "scsi/commands.h"
#include "sim/library.h"

#define FAKE_SG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kDefaultVersion = 30536;  // sg 3.5.36

struct Node {
    std::unique_ptr<sim::Library> owned;  // opened from CHGR_FAKE_SG_STATE
    base::ScsiDevice* device = nullptr;   // what answers: owned, or an attached one
    int version = kDefaultVersion;
    std::optional<int> deviceType;
};

std::recursive_mutex& lock() {
    // Recursive: the library saves its state with open and close of its own.
    static std::recursive_mutex mutex;
    return mutex;
}
std::map<int, Node>& nodes() {
    static std::map<int, Node> open;
    return open;
}
base::ScsiDevice*& attached() {
    static base::ScsiDevice* device = nullptr;
    return device;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Where a chain of symbolic links ends, read with readlink (which the node
// does not answer), as the kernel would follow it; the node itself is no
// file, so realpath cannot be used.
std::string followLinks(std::string path) {
    for (int hop = 0; hop < 16; ++hop) {
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n <= 0) break;
        std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(n)));
        if (next.is_relative()) next = std::filesystem::path(path).parent_path() / next;
        path = next.lexically_normal().string();
    }
    return path;
}

// The node's own name, not a link to it: lstat shows links as links.
bool isFakeNode(const char* path) {
    return path != nullptr && environment("CHGR_FAKE_SG_PATH", "/dev/sg-fake0") == path;
}

bool isFakePath(const char* path) {
    return isFakeNode(path) || (path != nullptr && isFakeNode(followLinks(path).c_str()));
}

std::optional<int> number(const char* name) {
    const auto text = environment(name);
    if (text.empty()) return std::nullopt;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
}

int realOpen(const char* path, int flags, mode_t mode) {
    static const auto function = next<int (*)(const char*, int, ...)>("open");
    return function(path, flags, mode);
}

int openFake() {
    if (environment("CHGR_FAKE_SG_DENY") == "1") {
        errno = EACCES;
        return -1;
    }
    Node node;
    if (attached() != nullptr) {
        node.device = attached();
    } else {
        const auto state = environment("CHGR_FAKE_SG_STATE");
        if (state.empty()) {
            errno = ENXIO;
            return -1;
        }
        auto library = sim::Library::open(state, {.powerOnAttention = environment("CHGR_FAKE_SG_POWER_ON") == "1"});
        if (!library) {
            errno = EBUSY;
            return -1;
        }
        node.owned = std::move(library).value();
        node.device = node.owned.get();
    }
    // A real descriptor keeps the number ours until close.
    const int fd = realOpen("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    node.version = number("CHGR_FAKE_SG_VERSION").value_or(kDefaultVersion);
    node.deviceType = number("CHGR_FAKE_SG_DEVICE_TYPE");
    const std::lock_guard guard(lock());
    nodes()[fd] = std::move(node);
    return fd;
}

int openWith(const char* path, int flags, va_list args) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    if (isFakePath(path)) return openFake();
    return realOpen(path, flags, mode);
}

base::DataDirection directionOf(int sgDirection) {
    switch (sgDirection) {
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
            return base::DataDirection::In;
        case SG_DXFER_TO_DEV:
            return base::DataDirection::Out;
        default:
            return base::DataDirection::None;
    }
}

// What the sg driver does with one SG_IO: the command goes out, and the
// answer comes back in the header's status fields (the ioctl itself succeeds).
int sgIo(Node& node, sg_io_hdr_t& header) {
    if (header.interface_id != 'S' || header.cmdp == nullptr || header.cmd_len == 0) {
        errno = EINVAL;
        return -1;
    }
    const auto direction = directionOf(header.dxfer_direction);
    std::span<std::uint8_t> data;
    if (direction != base::DataDirection::None && header.dxferp != nullptr) {
        data = std::span(static_cast<std::uint8_t*>(header.dxferp), header.dxfer_len);
    }
    header.status = 0;
    header.masked_status = 0;
    header.msg_status = 0;
    header.sb_len_wr = 0;
    header.host_status = devices::sg::kDidOk;
    header.driver_status = 0;
    header.duration = 0;
    header.resid = static_cast<int>(data.size());
    const auto hostStatus = number("CHGR_FAKE_SG_HOST_STATUS");
    const auto driverStatus = number("CHGR_FAKE_SG_DRIVER_STATUS");
    if (hostStatus || driverStatus) {
        header.host_status = static_cast<unsigned short>(hostStatus.value_or(0));
        header.driver_status = static_cast<unsigned short>(driverStatus.value_or(0));
        header.info = SG_INFO_CHECK;
        return 0;
    }
    const base::ScsiCommand command{std::span<const std::uint8_t>(header.cmdp, header.cmd_len), data, direction,
                                    header.timeout / 1000};
    const base::ScsiReply reply = node.device->execute(command);
    if (reply.outcome == base::ScsiReply::Outcome::Unreachable) {
        header.host_status = devices::sg::kDidNoConnect;
    } else if (reply.outcome == base::ScsiReply::Outcome::TimedOut) {
        header.host_status = devices::sg::kDidTimeOut;
    } else {
        const auto moved = std::min<std::size_t>(reply.bytesMoved, data.size());
        header.resid = static_cast<int>(data.size() - moved);
        header.status = reply.status;
        header.masked_status = static_cast<unsigned char>((reply.status >> 1) & 0x7f);
        if (reply.status == base::kScsiCheckCondition && header.sbp != nullptr) {
            const auto n = std::min<std::size_t>({reply.senseLength, header.mx_sb_len, reply.sense.size()});
            std::memcpy(header.sbp, reply.sense.data(), n);
            header.sb_len_wr = static_cast<unsigned char>(n);
            header.driver_status = devices::sg::kDriverSense;
        }
        const bool inquiry = header.cmdp[0] == scsi::kInquiry && header.cmd_len >= 2 && (header.cmdp[1] & 0x01) == 0;
        if (inquiry && node.deviceType && reply.status == base::kScsiGood && moved > 0) {
            data[0] = static_cast<std::uint8_t>((data[0] & 0xe0) | (*node.deviceType & 0x1f));
        }
    }
    const bool clean = header.status == 0 && header.host_status == 0 && header.driver_status == 0;
    header.info = clean ? SG_INFO_OK : SG_INFO_CHECK;
    return 0;
}

}  // namespace

FAKE_SG_EXPORT void chgr_fake_sg_attach(base::ScsiDevice* device) {
    const std::lock_guard guard(lock());
    attached() = device;
}

FAKE_SG_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith(path, flags, args);
    va_end(args);
    return fd;
}

FAKE_SG_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openWith(path, flags, args);
    va_end(args);
    return fd;
}

// The fortified forms that _FORTIFY_SOURCE builds call.
FAKE_SG_EXPORT int __open_2(const char* path, int flags) {
    return isFakePath(path) ? openFake() : realOpen(path, flags, 0);
}
FAKE_SG_EXPORT int __open64_2(const char* path, int flags) {
    return isFakePath(path) ? openFake() : realOpen(path, flags, 0);
}

FAKE_SG_EXPORT int close(int fd) {
    static const auto realClose = next<int (*)(int)>("close");
    std::unique_ptr<sim::Library> closing;
    {
        const std::lock_guard guard(lock());
        if (auto found = nodes().find(fd); found != nodes().end()) {
            closing = std::move(found->second.owned);
            nodes().erase(found);
        }
    }
    closing.reset();  // saves the state and lets go of its lock
    return realClose(fd);
}

FAKE_SG_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    {
        const std::lock_guard guard(lock());
        if (auto found = nodes().find(fd); found != nodes().end()) {
            if (request == SG_GET_VERSION_NUM) {
                *static_cast<int*>(argument) = found->second.version;
                return 0;
            }
            if (request == SG_IO) return sgIo(found->second, *static_cast<sg_io_hdr_t*>(argument));
            errno = EINVAL;
            return -1;
        }
    }
    static const auto realIoctl = next<int (*)(int, unsigned long, ...)>("ioctl");
    return realIoctl(fd, request, argument);
}

namespace {

// The node as ls -l would show it: a character device of root and the group.
void describeNode(struct stat* info) {
    std::memset(info, 0, sizeof *info);
    info->st_mode = S_IFCHR | 0660;
    info->st_uid = 0;
    const group* entry = getgrnam(environment("CHGR_FAKE_SG_GROUP", "tape").c_str());
    info->st_gid = entry != nullptr ? entry->gr_gid : 26;
    info->st_rdev = makedev(21, 0);
}

}  // namespace

FAKE_SG_EXPORT int stat(const char* path, struct stat* info) noexcept {
    if (isFakePath(path)) {
        describeNode(info);
        return 0;
    }
    static const auto realStat = next<int (*)(const char*, struct stat*)>("stat");
    return realStat(path, info);
}

FAKE_SG_EXPORT int lstat(const char* path, struct stat* info) noexcept {
    if (isFakeNode(path)) {
        describeNode(info);
        return 0;
    }
    static const auto realLstat = next<int (*)(const char*, struct stat*)>("lstat");
    return realLstat(path, info);
}
