// Device names as messages show them: never with a password.
#pragma once

#include <string>
#include <string_view>

namespace devices {

// iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN with the password
// replaced by "***"; other names come back unchanged. A password may itself
// hold '@' or '/', so the user part runs to the last '@' of the URL: this
// masks too much rather than too little. A user part without '%' but with
// ':' is masked after the ':', the password separator of other URLs.
inline std::string maskIscsiUrl(std::string_view url) {
    constexpr std::string_view scheme = "iscsi://";
    std::string masked(url);
    if (!url.starts_with(scheme)) return masked;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < scheme.size()) return masked;
    auto separator = url.find('%', scheme.size());
    if (separator == std::string_view::npos || separator > at) separator = url.find(':', scheme.size());
    if (separator == std::string_view::npos || separator > at) return masked;
    masked.replace(separator + 1, at - separator - 1, "***");
    return masked;
}

}  // namespace devices
