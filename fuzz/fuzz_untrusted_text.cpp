// Text from outside as chgr's messages show it, on any bytes: the escaped
// form holds no control character and reads back to the very bytes it came
// from (no two texts look alike), stays within its bound when cut, and a
// password put into a URL of any shape never survives the masking.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/untrusted_text.h"
#include "format.h"

namespace {

void appendUtf8(std::string& out, unsigned long point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// The bytes an escaped piece stands for, or nothing when it is no escaped form.
std::optional<std::string> unescaped(std::string_view text, char quote) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == quote) return std::nullopt;  // a bare quote would end the piece
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        const char c = text[i];
        if (c == 'n' || c == 't' || c == 'r') {
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : '\r');
        } else if (c == '\\' || c == quote) {
            out.push_back(c);
        } else if (c == 'x' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
            i += 2;
        } else if (c == 'u' && i + 6 < text.size() && text[i + 1] == '{' && text[i + 6] == '}') {
            appendUtf8(out, std::strtoul(std::string(text.substr(i + 2, 4)).c_str(), nullptr, 16));
            i += 6;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string whole = base::escapedText(text, std::string::npos, '\'');
    for (char c : whole) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) std::abort();
    }
    const auto back = unescaped(whole, '\'');
    if (!back || *back != text) std::abort();

    const std::string cut = base::escapedText(text, base::kShownTextLimit, '\'');
    constexpr std::size_t kLongestEscape = 8;  // \u{NNNN}
    if (cut.size() > base::kShownTextLimit + kLongestEscape + 3) std::abort();
    if (cut != whole && (cut.size() < 3 || cut.compare(cut.size() - 3, 3, "...") != 0 ||
                         whole.compare(0, cut.size() - 3, cut, 0, cut.size() - 3) != 0)) {
        std::abort();
    }

    // As the host and the devices mask (no shapes) and as chgr's output does.
    for (const base::NameShapes& shapes : {base::NameShapes{}, chgr::kNameShapes}) {
        const std::string masked = base::maskedPasswords(text, shapes);
        if (base::maskedPasswords(masked, shapes) != masked) std::abort();
    }

    // The input as a password, in each spelling a device name may have. A
    // password with a byte the name's other parts lack can only appear in
    // the masked name by leaking. (NAME://X@HOST reads as a URL whose user
    // is X: so no user here is a word a scheme could be.)
    std::string password;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') password.push_back(c);
    }
    for (const std::string_view shape : {"iscsi://u%@h:1/t:x/0", "iscsi:/u%@h/t/0", "u_:@h", "ISCSI://u:@h/t/0", "x%@"}) {
        if (password.find_first_not_of(std::string(shape) + "*") == std::string::npos) continue;
        const auto at = shape.find('@');
        const std::string url = std::string(shape.substr(0, at)) + password + std::string(shape.substr(at));
        for (const base::NameShapes& shapes : {base::NameShapes{}, chgr::kNameShapes}) {
            if (base::maskedPasswords(url, shapes).find(password) != std::string::npos) std::abort();
            if (base::maskedWord(url, shapes).find(password) != std::string::npos) std::abort();
        }
    }
    return 0;
}
