// Device names as messages show them: never with a password.
#pragma once

#include <string>
#include <string_view>

#include "base/untrusted_text.h"

namespace devices {

// HOST/TARGET/LUN or more: what an iSCSI URL has after its user part, so
// that the '@' before it ends the user part.
inline bool isIscsiAddress(std::string_view afterAt) {
    const std::size_t slash = afterAt.find('/');
    return slash != std::string_view::npos && slash > 0 && afterAt.find('/', slash + 1) != std::string_view::npos;
}

// A device name as messages show it: the password of any URL-like name
// (SCHEME://[USER[%PASSWORD]@]HOST...) replaced by "***", whatever the
// scheme's spelling, so a mistyped name cannot show a secret either; other
// names come back unchanged. The name is one word, spaces and all: the rule
// is base::maskedWord's, with iSCSI's address.
inline std::string maskIscsiUrl(std::string_view url) { return base::maskedWord(url, {.isAddress = isIscsiAddress}); }

}  // namespace devices
