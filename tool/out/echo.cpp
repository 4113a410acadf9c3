#include "echo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/untrusted_text.h"
#include "format.h"

namespace chgr {
namespace {

int outputErrno = 0;  // the first failed write to standard output

// Most output (a status report of tens of thousands of lines) holds neither
// an '@' nor a secret, and is written as it is, without a copy.
bool mayHoldSecrets(std::string_view text) {
    return text.find('@') != std::string_view::npos || base::Secrets::ofThisRun().anyIn(text);
}

void emit(std::FILE* stream, std::string_view text) {
    std::string masked;
    if (mayHoldSecrets(text)) {
        masked = withoutSecrets(text);
        text = masked;
    }
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() && stream == stdout && outputErrno == 0) {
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

void keepSecretsOfEnvironment() {
    for (auto [variable, source] : {std::pair{"CHGR_ISCSI_PASSWORD", base::SecretSource::IscsiPasswordVariable},
                                    std::pair{"CHGR_SERVE_PASSWORD", base::SecretSource::ServePasswordVariable}}) {
        if (const char* value = std::getenv(variable)) base::Secrets::ofThisRun().keep(source, value);
    }
}

std::string withoutSecrets(std::string_view text) {
    return base::Secrets::ofThisRun().masked(base::maskedPasswords(text, kNameShapes));
}

void keepOutOfOutput(std::string secret) { base::Secrets::ofThisRun().keep(base::SecretSource::ChapSecretFile, secret); }

void printOut(std::string_view text) { emit(stdout, text); }

void printErr(std::string_view text) { emit(stderr, text); }

void printLine(std::string_view prefix, std::string_view message) {
    // The pieces from outside were cut where they were quoted; the bound on
    // the whole line holds for any that a message shows bare (a path).
    constexpr std::size_t kLongestLine = 4096;
    std::string line = std::string(prefix) +
                       base::escapedText(withoutSecrets(message), kLongestLine, 0, base::Backslash::Kept) + "\n";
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
