// Small text helpers shared by the commands: printf-style formatting, the
// platform's fixed-width text fields, labels, hex dumps, element type names.
#pragma once

#include <mcd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/untrusted_text.h"
#include "devices/masked_url.h"

namespace chgr {

// printf into a std::string (the C format conversions mtx's output is made of).
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// chgr's own notation for where a password goes, in help and advice
// ("iscsi://[USER[%PASSWORD]@]HOST...", "USER%PASSWORD@HOST"): not a secret.
inline bool isPasswordNotation(std::string_view user, std::string_view password) {
    return (password == "PASSWORD" && user.ends_with("USER")) || (password == "PASSWORD]" && user.ends_with("[USER["));
}

// The names chgr's output may hold: iSCSI's, and its own notation.
inline constexpr base::NameShapes kNameShapes{devices::isIscsiAddress, isPasswordNotation};

// Text from outside (arguments, environment, files, device answers) as
// messages show it: passwords masked, control characters escaped (\n,
// \x1B...), cut with "..." (base/untrusted_text.h).
std::string printable(std::string_view text);
std::string quoted(std::string_view text);  // 'text', printable, a quote in it escaped
// A device name where a format shows it bare (mtx's status line): masked and
// escaped, cut only past any path's length.
std::string deviceNameText(std::string_view name);

// A bar-code label as mtx prints it: the tag up to its first byte outside
// 32..126 (no control character, DEL included), trailing spaces kept. The view, for the status lines of a large
// library, points into the tag.
std::string_view volumeLabelView(std::span<const std::uint8_t> tag);
std::string volumeLabel(std::span<const std::uint8_t> tag);
// TEXT without the spaces that pad a fixed field to its end.
std::string_view withoutPadding(std::string_view text);
template <std::size_t N>
std::string volumeLabel(const UCHAR (&tag)[N]) {
    return volumeLabel(std::span<const std::uint8_t>(tag, N));
}

// A fixed-width text field of a platform record (vendor, product...): its
// bytes up to the first zero byte, padding kept, each byte outside 32..126
// shown as '.' so output stays text.
std::string fixedText(std::span<const std::uint8_t> field);
template <std::size_t N>
std::string fixedText(const UCHAR (&field)[N]) {
    return fixedText(std::span<const std::uint8_t>(field, N));
}

// Bytes as upper-case hex pairs separated by spaces ("41 42 ..."); past
// `limit` bytes, " ..." stands for the rest.
std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit = SIZE_MAX);
void appendHexBytes(std::string& out, std::span<const std::uint8_t> bytes);
// The same into room for 3 * size - 1 characters.
void writeHexBytes(char* to, std::span<const std::uint8_t> bytes);

std::optional<ELEMENT_TYPE> parseElementType(std::string_view word);
std::string_view elementTypeName(ULONG type);  // "slot", "drive", ...

}  // namespace chgr
