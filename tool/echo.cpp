#include "echo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/untrusted_text.h"

namespace chgr {
namespace {

// A password this short occurs in ordinary words ("short" in "shorter"),
// and masking it there would garble chgr's own lines; in text from outside
// (host::shownText) it is masked at any length, and CHAP secrets are
// usually 12 characters or more.
constexpr std::size_t kShortestMaskedEverywhere = 8;

int outputErrno = 0;  // the first failed write to standard output

void write(std::FILE* stream, std::string_view text) {
    const std::string safe = withoutSecrets(text);
    if (std::fwrite(safe.data(), 1, safe.size(), stream) != safe.size() && stream == stdout && outputErrno == 0) {
        outputErrno = errno != 0 ? errno : EIO;
    }
}

}  // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: the ones below are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string withoutSecrets(std::string_view text) {
    std::string out = host::maskedPasswords(text);
    for (const char* variable : {"CHGR_ISCSI_PASSWORD", "CHGR_SERVE_PASSWORD"}) {
        const char* password = std::getenv(variable);
        if (password != nullptr && std::strlen(password) >= kShortestMaskedEverywhere) {
            out = host::withoutValue(out, password);
        }
    }
    return out;
}

void printOut(std::string_view text) { write(stdout, text); }

void printErr(std::string_view text) { write(stderr, text); }

void printLine(std::string_view prefix, std::string_view message) {
    // The pieces from outside were cut where they were quoted; the bound on
    // the whole line holds for any that a message shows bare (a path).
    constexpr std::size_t kLongestLine = 4096;
    std::string line = std::string(prefix) +
                       host::escapedText(withoutSecrets(message), kLongestLine, 0, host::Backslash::Kept) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void printFailure(std::string_view message) { printLine("chgr: ", message); }

std::optional<std::string> flushOut() {
    errno = 0;
    if (std::fflush(stdout) != 0 && outputErrno == 0) outputErrno = errno != 0 ? errno : EIO;
    if (outputErrno == 0 && std::ferror(stdout)) outputErrno = EIO;
    if (outputErrno == 0) return std::nullopt;
    return std::string("cannot write the output (") + std::strerror(outputErrno) +
           "); check the disk or the pipe it goes to, then run the command again";
}

}  // namespace chgr
