// The yardstick of a move (`chgr load`, `chgr unload`): reads a simulated
// library's state file as a move must (into memory, parsed for its
// elements) and writes it back as durably as chgr saves it, and does nothing
// else: a file of its own beside the old one, created exclusively, given the
// old one's mode, owner and group, written, flushed, renamed over the old
// one, and the directory flushed. It writes back the bytes it read, which
// are chgr's own save of that state; what chgr takes beyond this is the
// cost of the class driver, the miniport, the commands and its own reading.
//
//   state_rewrite_yardstick STATE_FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "state_cells.h"

namespace {

int failed(const char* what, const std::string& name) {
    std::fprintf(stderr, "state_rewrite_yardstick: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    return 1;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    yardstick::State state;
    if (int failure = state.open("state_rewrite_yardstick", argc, argv)) return failure;
    const std::string name = argv[1];
    struct stat old {};
    if (::stat(name.c_str(), &old) != 0) return failed("cannot stat", name);
    const std::string temporary = name + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failed("cannot create", temporary);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
    const bool written = writeAll(fd, std::string_view(state.text.data(), state.text.size())) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), name.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return failed("cannot write", name);
    }
    std::string directory = name.substr(0, name.find_last_of('/') + 1);
    if (directory.empty()) directory = ".";
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || ::fsync(dirFd) != 0) return failed("cannot flush the directory of", name);
    ::close(dirFd);
    return 0;
}
