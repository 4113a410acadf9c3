// Preloaded into chgr serve: getrandom(2) answers as on a kernel without it
// (ENOSYS); with CHGR_TEST_NO_URANDOM set, /dev/urandom cannot be opened
// either, so the system gives no random bytes at all.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    (void)buffer;
    (void)length;
    (void)flags;
    errno = ENOSYS;
    return -1;
}

static int refused(const char* path) {
    return getenv("CHGR_TEST_NO_URANDOM") != NULL && strcmp(path, "/dev/urandom") == 0;
}

typedef int (*OpenCall)(const char*, int, ...);

static int forward(const char* name, const char* path, int flags, va_list more) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = (mode_t)va_arg(more, int);
    OpenCall next = (OpenCall)dlsym(RTLD_NEXT, name);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

static int openUnlessRefused(const char* name, const char* path, int flags, va_list more) {
    if (refused(path)) {
        errno = ENOENT;
        return -1;
    }
    return forward(name, path, flags, more);
}

int open(const char* path, int flags, ...) {
    va_list more;
    va_start(more, flags);
    const int fd = openUnlessRefused("open", path, flags, more);
    va_end(more);
    return fd;
}

// The same call under its large-file name, as glibc has it on 64-bit systems.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
