// Text that came from outside (arguments, environment, files, device
// answers) as a message may show it: passwords masked, control characters
// escaped so it cannot add a line or drive the terminal, and cut to a bounded
// length. Shared by the tool and the devices behind the host, whose messages
// quote such text too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secrets.h"

namespace base {

// Bytes of escaped text a message shows of one piece before "...".
inline constexpr std::size_t kShownTextLimit = 200;

namespace untrusted_detail {

inline bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The ':' of "SCHEME://" (after any quote or bracket a message put first),
// which separates no password.
inline bool endsAScheme(std::string_view word, std::size_t colon) {
    if (word.substr(colon + 1, 2) != "//") return false;
    std::size_t start = 0;
    while (start < colon && !isSchemeCharacter(word[start])) ++start;
    if (start == colon) return false;
    for (std::size_t i = start; i < colon; ++i) {
        if (!isSchemeCharacter(word[i])) return false;
    }
    return true;
}

// Where the password of the user part before `at` starts: after its first
// '%' (the iSCSI separator) or its first ':' that ends no "SCHEME://" (other
// URLs' separator), whichever comes first. From the first rather than the
// last, so a password that holds ':' or '%' itself stays hidden; a user
// name that holds one is masked along with it.
inline std::size_t passwordSeparator(std::string_view word, std::size_t at) {
    std::size_t separator = word.substr(0, at).find('%');
    for (std::size_t i = 0; i < at && i < separator; ++i) {
        if (word[i] == ':' && !endsAScheme(word, i)) return i;
    }
    return separator;
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a value and its width, each named at every call
inline void appendHex(std::string& out, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The length of the well-formed UTF-8 sequence at text[i] and its code
// point, or 0 when the bytes there are not one.
inline std::size_t utf8Sequence(std::string_view text, std::size_t i, char32_t& point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
    point = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Code points a terminal acts on or that reorder or split the line it shows:
// C1 controls, line and paragraph separators, bidirectional controls.
inline bool isInvisibleControl(char32_t point) {
    return point < 0xA0 || point == 0x2028 || point == 0x2029 || (point >= 0x200E && point <= 0x200F) ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace untrusted_detail

// What only the code that knows a kind of name can say about it, for
// finding the password in a word. Without them (the default) all of a URL's
// word after its password separator is masked and nothing is taken for a
// notation: more is masked, never less.
struct NameShapes {
    // What follows a URL's last '@' is the scheme's address (iSCSI's
    // HOST/TARGET/LUN), so that this '@' ends the user part.
    bool (*isAddress)(std::string_view afterAt) = nullptr;
    // USER and PASSWORD around the separator are a notation for where a
    // password goes (in help and advice), not a password.
    bool (*isNotation)(std::string_view user, std::string_view password) = nullptr;
};

// The part of WORD that maskedWord masks (see there), or a null view.
inline std::string_view passwordIn(std::string_view word, const NameShapes& shapes = {}) {
    const std::size_t at = word.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::size_t separator = untrusted_detail::passwordSeparator(word, at);
    if (separator == std::string_view::npos) return {};
    const std::string_view password = word.substr(separator + 1, at - separator - 1);
    if (shapes.isNotation != nullptr && shapes.isNotation(word.substr(0, separator), password)) return {};
    const bool url = word.find("://") != std::string_view::npos;
    if (url && (shapes.isAddress == nullptr || !shapes.isAddress(word.substr(at + 1)))) return word.substr(separator + 1);
    return password;
}

// One word with its password masked: in a word that has an '@', whatever
// lies between the password separator (see passwordSeparator) and the last
// '@' becomes "***", whatever the scheme's spelling. A password may itself
// hold '@' or '/': when what follows the last '@' of a URL is not the
// scheme's address (SHAPES), that '@' may be the password's own, and all of
// the word after the separator is masked.
inline std::string maskedWord(std::string_view word, const NameShapes& shapes = {}) {
    std::string masked(word);
    const std::string_view password = passwordIn(word, shapes);
    if (password.data() == nullptr) return masked;
    masked.replace(static_cast<std::size_t>(password.data() - word.data()), password.size(), "***");
    return masked;
}

// Every whitespace-separated word of TEXT through maskedWord.
inline std::string maskedPasswords(std::string_view text, const NameShapes& shapes = {}) {
    if (text.find('@') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !untrusted_detail::isSpace(text[end])) ++end;
        out += maskedWord(text.substr(i, end - i), shapes);
        while (end < text.size() && untrusted_detail::isSpace(text[end])) out.push_back(text[end++]);
        i = end;
    }
    return out;
}

enum class Backslash { Kept, Escaped };

// TEXT with control characters escaped (\n, \t, \xNN, \u{NNNN}), bytes that
// are not UTF-8 as \xNN, QUOTE (when not 0) as \QUOTE and, for a quoted
// piece, '\' as \\; cut after LIMIT bytes of the result with "...".
// Printable ASCII and UTF-8 stay.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the limit and the quote have defaults and differ in meaning and type width
inline std::string escapedText(std::string_view text, std::size_t limit = kShownTextLimit, char quote = 0,
                               Backslash backslash = Backslash::Escaped) {
    using namespace untrusted_detail;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if ((c == '\\' && backslash == Backslash::Escaped) || (quote != 0 && c == static_cast<unsigned char>(quote))) out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            ++i;
            continue;
        }
        char32_t point = 0;
        const std::size_t length = c >= 0x80 ? utf8Sequence(text, i, point) : 0;
        if (length == 0) {
            out += "\\x";
            appendHex(out, c, 2);
            ++i;
        } else if (isInvisibleControl(point)) {
            out += "\\u{";
            appendHex(out, static_cast<unsigned>(point), 4);
            out += "}";
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// TEXT with its passwords and every secret of this run masked (see
// Secrets): done before anything is escaped or cut, so that no cut can leave
// part of one behind.
inline std::string withoutPasswords(std::string_view text, const NameShapes& shapes = {}) {
    return maskedPasswords(maskedWord(Secrets::ofThisRun().masked(text), shapes), shapes);
}

// A piece of untrusted text as a message quotes it: QUOTE TEXT QUOTE, its
// passwords masked, escaped and cut.
inline std::string shownText(std::string_view text, char quote = '\'', const NameShapes& shapes = {}) {
    return quote + escapedText(withoutPasswords(text, shapes), kShownTextLimit, quote) + quote;
}

}  // namespace base
