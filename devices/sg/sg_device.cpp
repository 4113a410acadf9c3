/*
 * Drives a medium changer through the Linux SG_IO ioctl. open() hands the new descriptor to an
 * SgDevice at once, checks the driver version and sends an INQUIRY through execute(), so a caller
 * only receives a device that identified itself as a changer. execute() translates a command into
 * an sg_io_hdr_t, then judges the ioctl result, host byte, driver byte and SCSI status in that
 * order. The text for a timeout or an unreachable device stays in lastError_ until the next
 * execute() clears it. When the node may not be opened, the permission helpers turn its owner,
 * group and mode into one line of advice.
 */
#include "devices/sg_device.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "devices/sense.h"
#include "devices/sg_codes.h"
#include "scsi/commands.h"
#include "scsi/inquiry.h"

namespace devices {
namespace {

// Used when a command gives its timeout as 0.
constexpr std::uint32_t kFallbackTimeoutSeconds = 60;
// A library busy with its own inventory answers BUSY for a moment.
constexpr int kInquiryAttempts = 4;

// An id without an entry in the group database, as can happen in a container, is shown as its
// number.
std::string groupName(gid_t gid) {
    if (const group* entry = getgrgid(gid)) return entry->gr_name;
    return std::to_string(gid);
}

std::string userName(uid_t uid) {
    if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
    return std::to_string(uid);
}

bool inGroup(gid_t gid) {
    // POSIX leaves open whether getgroups() lists the effective group, so it is compared
    // separately.
    if (getegid() == gid) return true;
    std::array<gid_t, 256> groups{};
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Octal as chmod takes it: the mask drops the file type bits, so 020660 gives "0660". Four digits
// and the NUL fit the buffer.
std::string modeText(mode_t mode) {
    std::array<char, 8> octal{};
    std::snprintf(octal.data(), octal.size(), "%04o", static_cast<unsigned>(mode & 07777));
    return octal.data();
}

const char* deviceTypeName(unsigned type) {
    switch (type) {
        case 0x00: return "disk";
        case 0x01: return "tape drive";
        case 0x05: return "CD/DVD drive";
        case 0x0c: return "storage array controller";
        case 0x0d: return "enclosure";
        default: return "device";
    }
}

}  // namespace

// Works from the given facts alone and makes no system calls. The order follows the kernel's own
// check: root passes the mode bits, and an owner is judged by the owner bits only, even where the
// group bits would grant more. With mode 0660, a caller who is neither owner nor member is told to
// join the group; with 0640 the missing group write permission comes first.
std::string permissionAdvice(std::string_view path, const NodeAccess& access) {
    const std::string node(path);
    const auto denied = node + ": permission denied (owner " + access.owner + ", group " + access.group + ", mode " +
                        modeText(access.mode) + "); ";
    constexpr unsigned ownerReadWrite = S_IRUSR | S_IWUSR;
    constexpr unsigned groupReadWrite = S_IRGRP | S_IWGRP;
    if (access.callerIsRoot) {
        return denied + "even root may not open it: a security policy (SELinux, AppArmor, a container) forbids it";
    }
    if (access.callerIsOwner) {
        if ((access.mode & ownerReadWrite) != ownerReadWrite) return denied + "the owner needs chmod u+rw " + node;
        return denied + "the owner has read-write access, so a security policy forbids it";
    }
    if ((access.mode & groupReadWrite) != groupReadWrite) {
        return denied + "group " + access.group + " has no read-write access: chmod g+rw " + node +
               (access.callerInGroup ? "" : ", and add this user to group " + access.group);
    }
    if (!access.callerInGroup) {
        return denied + "add this user to group " + access.group + " (then log in again), or run as root";
    }
    return denied + "group " + access.group + " has read-write access, so a security policy forbids it";
}

namespace {

// Gathers the facts for the overload above. stat() needs no permission on the node itself, so it
// usually works where open() was denied. Effective ids are used because those decide what open()
// may do.
std::string permissionAdvice(const std::string& node) {
    struct stat info {};
    if (::stat(node.c_str(), &info) != 0) {
        return node + ": permission denied; run as a user with read-write access to it";
    }
    NodeAccess access;
    access.owner = userName(info.st_uid);
    access.group = groupName(info.st_gid);
    access.mode = info.st_mode & 07777;
    access.callerIsRoot = geteuid() == 0;
    access.callerIsOwner = geteuid() == info.st_uid;
    access.callerInGroup = inGroup(info.st_gid);
    return permissionAdvice(node, access);
}

}  // namespace

base::Result<std::unique_ptr<SgDevice>> SgDevice::open(std::string_view path) {
    const std::string node(path);
    // O_NONBLOCK: an open that another program's exclusive open would hold
    // up ends at once with EBUSY; SG_IO itself stays synchronous.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since building the messages may change errno.
        const int error = errno;
        if (error == EBUSY) return base::Error{node + ": in use by another program; end it and try again"};
        if (error == EACCES || error == EPERM) return base::Error{permissionAdvice(node)};
        if (error == ENOENT) return base::Error{node + ": no such device; list the SCSI generic nodes with ls /dev/sg*"};
        return base::Error{node + ": cannot open: " + std::strerror(error)};
    }
    // From here the object owns fd, so each early return below closes it through the destructor.
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<SgDevice> device(new SgDevice(node, fd));
    int version = 0;
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0) {
        return base::Error{node + " is a character device that does not answer SG_IO (neither a SCSI generic node "
                                  "nor the changer driver's); name the changer's /dev/sgN or /dev/schN (see lsscsi -g)"};
    }
    if (version < sg::kMinimumVersion) {
        return base::Error{node + ": sg driver version " + std::to_string(version) +
                           " has no SG_IO; a kernel with sg 3.0 or later is needed"};
    }
    if (auto changer = device->checkChanger(); !changer) return changer.error();
    return device;
}

SgDevice::~SgDevice() {
    if (fd_ >= 0) ::close(fd_);
}

// Asks for standard INQUIRY data and accepts only a medium changer. BUSY is tried again, up to
// kInquiryAttempts commands in all; any other answer ends the loop at once.
base::Result<void> SgDevice::checkChanger() {
    // Byte 4 is the allocation length and must match the size of data below.
    std::array<std::uint8_t, 6> cdb{scsi::kInquiry, 0, 0, 0, 96, 0};
    std::array<std::uint8_t, 96> data{};
    base::ScsiReply reply;
    for (int attempt = 0; attempt < kInquiryAttempts; ++attempt) {
        reply = execute({.cdb = cdb, .data = data, .direction = base::DataDirection::In, .timeoutSeconds = 10});
        if (reply.outcome != base::ScsiReply::Outcome::Completed || reply.status != base::kScsiBusy) break;
    }
    if (reply.outcome != base::ScsiReply::Outcome::Completed) return base::Error{lastError_};
    // Without at least one byte moved, data[0] would still be its initial 0 and the device would
    // be reported as a disk.
    if (reply.status != base::kScsiGood || reply.bytesMoved < 1) {
        return base::Error{path_ + ": the device did not answer INQUIRY (status " + std::to_string(reply.status) +
                           "); check the cabling and that the library is on"};
    }
    // The low five bits hold the device type; the upper three are the peripheral qualifier.
    const unsigned type = data[0] & 0x1f;
    if (type != scsi::kPeripheralChanger) {
        return base::Error{path_ + " is a " + deviceTypeName(type) + " (device type " + std::to_string(type) +
                           "), not a medium changer; name the changer's /dev/sgN (see lsscsi -g)"};
    }
    return {};
}

// Shared by the two ways a timeout shows up in execute(): the host byte and the driver byte.
std::string SgDevice::timedOut(std::uint32_t seconds) const {
    return path_ + ": the command timed out after " + std::to_string(seconds) +
           " s; check that the library is on and not stuck, then retry";
}

base::ScsiReply SgDevice::execute(const base::ScsiCommand& command) {
    lastError_.clear();  // of this command only
    // cmd_len is an unsigned char and dxfer_len an unsigned int, so larger sizes would be cut
    // silently by the casts below.
    if (command.cdb.empty() || command.cdb.size() > 255 || command.data.size() > UINT_MAX) {
        lastError_ = path_ + ": a command of this size cannot be sent through SG_IO";
        return base::ScsiReply::unreachable();
    }
    std::array<std::uint8_t, 32> sense{};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = command.direction == base::DataDirection::In    ? SG_DXFER_FROM_DEV
                             : command.direction == base::DataDirection::Out ? SG_DXFER_TO_DEV
                                                                             : SG_DXFER_NONE;
    header.cmd_len = static_cast<unsigned char>(command.cdb.size());
    header.cmdp = const_cast<unsigned char*>(command.cdb.data());
    // Without a data phase the length and pointer stay zero, and bytesMoved comes out as 0
    // whatever the command's data span holds.
    if (command.direction != base::DataDirection::None) {
        header.dxfer_len = static_cast<unsigned>(command.data.size());
        header.dxferp = command.data.data();
    }
    header.mx_sb_len = static_cast<unsigned char>(sense.size());
    header.sbp = sense.data();
    const std::uint32_t seconds = command.timeoutSeconds != 0 ? command.timeoutSeconds : kFallbackTimeoutSeconds;
    // The header wants milliseconds: 10 s becomes 10000. Above 4294967 s the product would wrap to
    // a short timeout, so the largest value is used instead.
    header.timeout = seconds > UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;

    int result = 0;
    do {
        result = ::ioctl(fd_, SG_IO, &header);
    } while (result != 0 && errno == EINTR);
    // A failed ioctl leaves no result in the header to judge; the fields below count only after it
    // returned 0.
    if (result != 0) {
        lastError_ = path_ + ": SG_IO failed: " + std::strerror(errno) + "; check that the library is still attached";
        return base::ScsiReply::unreachable();
    }

    // The host byte comes before the SCSI status, because a command that never reached the device
    // can leave status at 0, which would read as GOOD.
    switch (header.host_status) {
        case sg::kDidOk:
            break;
        case sg::kDidTimeOut:
            lastError_ = timedOut(seconds);
            return base::ScsiReply::timedOut();
        case sg::kDidBusBusy:
        case sg::kDidReset:
        case sg::kDidSoftError:
        case sg::kDidImmRetry:
        case sg::kDidRequeue:
        case sg::kDidTransportDisrupted:
            // Transient on the path to the device: worth another attempt.
            return base::ScsiReply::busy();
        default:
            lastError_ = path_ + ": the device cannot be reached (host status " + std::to_string(header.host_status) +
                         "); check the cabling and that the library is on";
            return base::ScsiReply::unreachable();
    }
    if ((header.driver_status & sg::kDriverMask) == sg::kDriverTimeout) {
        lastError_ = timedOut(seconds);
        return base::ScsiReply::timedOut();
    }

    base::ScsiReply reply;
    reply.status = header.status;
    const int resid = std::clamp(header.resid, 0, static_cast<int>(header.dxfer_len));
    // resid is the part of the buffer that was not transferred: of 96 bytes asked for with resid
    // 60, 36 were moved. The clamp above turns a negative resid into 0.
    reply.bytesMoved = header.dxfer_len - static_cast<unsigned>(resid);
    // Sense data may also be flagged by the driver byte alone, so either sign is enough to store
    // it.
    if (reply.status == base::kScsiCheckCondition || (header.driver_status & sg::kDriverSense) != 0) {
        // Only the bytes the driver wrote are passed on; the rest of the buffer is just its zero
        // fill.
        const auto written = std::min<std::size_t>(header.sb_len_wr, sense.size());
        storeSense(std::span(sense).first(written), reply);
    }
    return reply;
}

}  // namespace devices
