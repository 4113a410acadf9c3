// Preloaded into chgr (LD_PRELOAD): close() of a file whose name ends in
// $FAILING_CLOSE_SUFFIX closes it and then reports EIO, as NFS reports a
// write it could not complete only when the file is closed.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const Close realClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const char* suffix = std::getenv("FAILING_CLOSE_SUFFIX");
    char name[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = suffix != nullptr ? readlink(link.c_str(), name, sizeof name - 1) : -1;
    const int result = realClose(fd);
    if (result != 0 || length <= 0) return result;
    const std::string path(name, static_cast<std::size_t>(length));
    const std::string wanted(suffix);
    if (path.size() < wanted.size() || path.compare(path.size() - wanted.size(), wanted.size(), wanted) != 0) {
        return result;
    }
    errno = EIO;
    return -1;
}
