// Device names as messages show them: never with a password.
#pragma once

#include <string>
#include <string_view>

namespace devices {

// iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN with the password
// replaced by "***"; other names come back unchanged. A password may itself
// hold '@' or '/', so the user part runs to the last '@' of the URL: this
// masks too much rather than too little.
inline std::string maskIscsiUrl(std::string_view url) {
    constexpr std::string_view scheme = "iscsi://";
    std::string masked(url);
    if (!url.starts_with(scheme)) return masked;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < scheme.size()) return masked;
    const auto percent = url.find('%', scheme.size());
    if (percent == std::string_view::npos || percent > at) return masked;
    masked.replace(percent + 1, at - percent - 1, "***");
    return masked;
}

}  // namespace devices
