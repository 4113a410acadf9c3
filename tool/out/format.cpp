#include "format.h"

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/untrusted_text.h"

namespace chgr {

std::string strf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above; clang 14 loses it across va_copy
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string printable(std::string_view text) {
    return base::escapedText(base::withoutPasswords(text, kNameShapes), base::kShownTextLimit);
}

std::string quoted(std::string_view text) { return base::shownText(text, '\'', kNameShapes); }

std::string deviceNameText(std::string_view name) {
    constexpr std::size_t kLongestName = 4096;  // PATH_MAX
    return base::escapedText(base::withoutPasswords(name, kNameShapes), kLongestName, 0, base::Backslash::Kept);
}

std::string_view volumeLabelView(std::span<const std::uint8_t> tag) {
    std::size_t length = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time, as a status report reads tens of thousands
        // of tags. A byte below 32 borrows into its top bit when 32 is taken
        // from each byte; a byte of 127 or more has its top bit set, itself
        // or once 1 is added. Borrows and carries come only out of such
        // bytes and only mark the bytes after them, so the lowest mark is
        // the first byte that ends the label.
        constexpr std::uint64_t kSpaces = 0x2020202020202020, kOnes = 0x0101010101010101,
                                kTops = 0x8080808080808080;
        for (; length + 8 <= tag.size(); length += 8) {
            std::uint64_t word;
            std::memcpy(&word, tag.data() + length, sizeof word);
            const std::uint64_t stop = (((word - kSpaces) & ~word) | word | (word + kOnes)) & kTops;
            if (stop != 0) {
                length += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
                return {reinterpret_cast<const char*>(tag.data()), length};
            }
        }
    }
    while (length < tag.size() && tag[length] >= 32 && tag[length] < 127) ++length;
    return {reinterpret_cast<const char*>(tag.data()), length};
}

std::string volumeLabel(std::span<const std::uint8_t> tag) { return std::string(volumeLabelView(tag)); }

std::string_view withoutPadding(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

std::string fixedText(std::span<const std::uint8_t> field) {
    std::string out;
    for (std::uint8_t b : field) {
        if (b == 0) break;  // an unfilled field ends at its first zero byte
        out.push_back(b >= 32 && b < 127 ? static_cast<char>(b) : '.');
    }
    return out;
}

namespace {
// "00 " .. "FF ": three bytes a pair, so a tag of 36 bytes is 36 copies
// rather than 36 calls through printf.
constexpr std::size_t kHexPairsLength = std::size_t{256} * 3;
constexpr std::array<char, kHexPairsLength> makeHexPairs() {
    std::array<char, kHexPairsLength> pairs{};
    constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[b * 3] = kHex[b >> 4];
        pairs[b * 3 + 1] = kHex[b & 15];
        pairs[b * 3 + 2] = ' ';
    }
    return pairs;
}
constexpr std::array<char, kHexPairsLength> kHexPairs = makeHexPairs();
}  // namespace

void writeHexBytes(char* to, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i, to += 3) {
        std::memcpy(to, &kHexPairs[std::size_t{bytes[i]} * 3], 3);
    }
    std::memcpy(to, &kHexPairs[std::size_t{bytes.back()} * 3], 2);
}

void appendHexBytes(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 3 - 1);
    writeHexBytes(out.data() + at, bytes);
}

std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string out;
    const std::size_t n = bytes.size() < limit ? bytes.size() : limit;
    appendHexBytes(out, bytes.first(n));
    if (n < bytes.size()) out += " ...";
    return out;
}

namespace {
struct TypeName {
    ELEMENT_TYPE type;
    std::string_view name;
};
constexpr std::array<TypeName, 7> kTypeNames{{
    {AllElements, "all"},
    {ChangerTransport, "transport"},
    {ChangerSlot, "slot"},
    {ChangerIEPort, "ie"},
    {ChangerDrive, "drive"},
    {ChangerDoor, "door"},
    {ChangerKeypad, "keypad"},
}};
}  // namespace

std::optional<ELEMENT_TYPE> parseElementType(std::string_view word) {
    if (word == "port" || word == "ieport" || word == "import/export") return ChangerIEPort;
    if (word == "slots") return ChangerSlot;
    if (word == "drives") return ChangerDrive;
    for (const TypeName& t : kTypeNames) {
        if (t.name == word && t.type <= ChangerDrive) return t.type;
    }
    return std::nullopt;
}

std::string_view elementTypeName(ULONG type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return "unknown";
}

}  // namespace chgr
