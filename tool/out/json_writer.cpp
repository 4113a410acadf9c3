#include "json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "format.h"

namespace chgr {
namespace {

using json_layout::kBreak, json_layout::kBreakBytes, json_layout::kDeepestIndent;

// What a byte of ASCII text becomes inside a JSON string, as nlohmann writes
// it: quote and backslash escaped, the control characters by their short
// escape or \u00xx, everything else (DEL included) as it is.
struct Escapes {
    std::array<std::array<char, 7>, 128> text{};
    std::array<std::uint8_t, 128> length{};
};

constexpr Escapes makeEscapes() {
    Escapes e;
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 128; ++c) {
        auto& t = e.text[c];
        auto put = [&](std::string_view s) {
            for (std::size_t i = 0; i < s.size(); ++i) t[i] = s[i];
            e.length[c] = static_cast<std::uint8_t>(s.size());
        };
        switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\t': put("\\t"); break;
        case '\n': put("\\n"); break;
        case '\f': put("\\f"); break;
        case '\r': put("\\r"); break;
        default:
            if (c < 0x20) {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                put(std::string_view(u, sizeof u));
            } else {
                t[0] = static_cast<char>(c);
                e.length[c] = 1;
            }
        }
    }
    return e;
}
constexpr Escapes kEscapes = makeEscapes();

// Bytes that a JSON string cannot hold as they are, or that are past ASCII.
constexpr std::array<bool, 256> makeSpecial() {
    std::array<bool, 256> special{};
    for (unsigned c = 0; c < 256; ++c) special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return special;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

bool plainAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (kSpecial[c]) return false;
    }
    return true;
}

bool ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

JsonWriter::JsonWriter(std::string& out, unsigned depth, Spill spill)
    : out_(out), spill_(std::move(spill)), at_(out.data() + out.size()), end_(at_), depth_(depth) {}

JsonWriter::~JsonWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

void JsonWriter::grow(std::size_t n) {
    // Half again what is held: the room past the text is written (zeroed)
    // when `out` grows, so a document kept whole costs at most half more.
    constexpr std::size_t kAhead = 4096;
    const auto used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(used + used / 2, used + n + kAhead));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
}

// A new line at `level`, after a comma when `comma`.
void JsonWriter::newLine(unsigned level, bool comma) {
    if (level > kDeepestIndent) {
        put(comma ? ",\n" : "\n");
        std::memset(room(std::size_t{level} * 2), ' ', std::size_t{level} * 2);
        at_ += std::size_t{level} * 2;
        return;
    }
    // The whole separator is copied (a copy of known size) and the cursor
    // moved by the part wanted.
    std::memcpy(room(kBreakBytes - 1), kBreak.data() + (comma ? 0 : 1), kBreakBytes - 1);
    at_ += (comma ? 2 : 1) + std::size_t{level} * 2;
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!started_) {  // the document itself: whoever placed it wrote what goes before
        started_ = true;
        return;
    }
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    newLine(depth_, (filled_ & bit) != 0);
    filled_ |= bit;
}

// A key deeper than the separator table reaches: no document goes there, but
// a writer asked for one still writes it right.
void JsonWriter::deepKey(std::string_view name) {
    beforeValue();
    char* to = room(name.size() + 4);
    *to = '"';
    // NOLINTBEGIN(bugprone-not-null-terminated-result): JSON text in the writer's room, never a C string
    std::memcpy(to + 1, name.data(), name.size());
    std::memcpy(to + 1 + name.size(), "\": ", 3);
    // NOLINTEND(bugprone-not-null-terminated-result)
    at_ += name.size() + 4;
    afterKey_ = true;
}

void JsonWriter::open(char bracket) {
    beforeValue();
    put(bracket);
    ++depth_;
    filled_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::close(char bracket) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    --depth_;
    if (filled_ & bit) newLine(depth_, false);
    put(bracket);
    const auto used = static_cast<std::size_t>(at_ - out_.data());
    if (spill_ && used >= kSpillBytes) {
        spill_(std::string_view(out_.data(), used));
        at_ = out_.data();
    }
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::number(std::uint64_t value) {
    beforeValue();
    if (value < 10) {  // most numbers of an entry: addresses, codes, LUN
        put(static_cast<char>('0' + value));
        return;
    }
    constexpr std::size_t kDigits = 20;
    char* to = room(kDigits);
    at_ = std::to_chars(to, to + kDigits, value).ptr;
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    put(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
    beforeValue();
    put(std::string_view("null"));
}

void JsonWriter::string(std::string_view text) {
    beforeValue();
    quoted(text);
}

void JsonWriter::quoted(std::string_view text) {
    if (plainAscii(text)) {
        char* to = room(text.size() + 2);
        *to = '"';
        std::memcpy(to + 1, text.data(), text.size());
        to[text.size() + 1] = '"';
        at_ += text.size() + 2;
        return;
    }
    if (!ascii(text)) {
        // Bytes past ASCII: nlohmann's own check of UTF-8, with U+FFFD for
        // what is not, so a stray byte cannot break the text.
        put(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    put('"');
    for (unsigned char c : text) put(std::string_view(kEscapes.text[c].data(), kEscapes.length[c]));
    put('"');
}

void JsonWriter::hexString(std::span<const std::uint8_t> bytes) {
    beforeValue();
    const std::size_t length = bytes.empty() ? 0 : bytes.size() * 3 - 1;
    char* to = room(length + 2);
    *to = '"';
    writeHexBytes(to + 1, bytes);
    to[length + 1] = '"';
    at_ += length + 2;
}

}  // namespace chgr
