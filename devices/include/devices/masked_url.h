// Device names as messages show them: never with a password.
#pragma once

#include <string>
#include <string_view>

namespace devices {

// A device name as messages show it: the password of any URL-like name
// (SCHEME://[USER[%PASSWORD]@]HOST...) replaced by "***", whatever the
// scheme's spelling, so a mistyped name cannot show a secret either; other
// names come back unchanged. A password may itself hold '@' or '/', so the
// user part runs to the last '@': this masks too much rather than too
// little. When what follows that '@' is not HOST[:PORT]/TARGET/LUN, the '@'
// may have been the password's own, and everything after the separator is
// masked. A user part without '%' but with ':' is masked after the ':', the
// password separator of other URLs.
inline std::string maskIscsiUrl(std::string_view url) {
    std::string masked(url);
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return masked;
    const auto start = scheme + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return masked;
    auto separator = url.find('%', start);
    if (separator == std::string_view::npos || separator > at) separator = url.find(':', start);
    if (separator == std::string_view::npos || separator > at) return masked;
    const auto rest = url.substr(at + 1);
    const auto firstSlash = rest.find('/');
    const bool restIsAPortalPath = firstSlash != std::string_view::npos && firstSlash > 0 &&
                                   rest.find('/', firstSlash + 1) != std::string_view::npos;
    if (!restIsAPortalPath) {
        masked.replace(separator + 1, std::string::npos, "***");
        return masked;
    }
    masked.replace(separator + 1, at - separator - 1, "***");
    return masked;
}

}  // namespace devices
