// Device names as messages show them: never with a password.
#pragma once

#include <string>
#include <string_view>

#include "base/untrusted_text.h"

namespace devices {

// A device name as messages show it: the password of any URL-like name
// (SCHEME://[USER[%PASSWORD]@]HOST...) replaced by "***", whatever the
// scheme's spelling, so a mistyped name cannot show a secret either; other
// names come back unchanged. The name is one word, spaces and all: the rule
// is host::maskedWord's.
inline std::string maskIscsiUrl(std::string_view url) { return host::maskedWord(url); }

}  // namespace devices
