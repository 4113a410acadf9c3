// JSON text written as it goes, in the layout nlohmann's dump(2) gives a
// document: two spaces a level, "key": value, empty containers as {} and [].
// Keys come out in the order they are written; the documents write them in
// byte order, which is the order of nlohmann's default (std::map) objects,
// so the bytes stay those that programs parsing chgr's output already know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace chgr {

namespace json_layout {
// ",\n" and the indent of the deepest level the documents reach (and one
// space more), so that a separator and its indent are one copy of a fixed
// size, from the comma or from the newline.
inline constexpr std::size_t kDeepestIndent = 14;
inline constexpr std::size_t kBreakBytes = 3 + 2 * kDeepestIndent;
constexpr std::array<char, kBreakBytes> makeBreak() {
    std::array<char, kBreakBytes> text{};
    text[0] = ',';
    text[1] = '\n';
    for (std::size_t i = 2; i < text.size(); ++i) text[i] = ' ';
    return text;
}
inline constexpr std::array<char, kBreakBytes> kBreak = makeBreak();
}  // namespace json_layout

class JsonWriter {
public:
    // Takes the text written so far when it has grown past kSpillBytes,
    // which the writer then writes over; without one, the whole text stays
    // in `out`.
    using Spill = std::function<void(std::string_view text)>;
    static constexpr std::size_t kSpillBytes = std::size_t{64} * 1024;

    // `depth` is the nesting level of the document's first value (1 for a
    // document inside an array). The text goes after what `out` holds; when
    // the writer ends, `out` holds what was not spilled.
    explicit JsonWriter(std::string& out, unsigned depth = 0, Spill spill = {});
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // One of the program's own names (letters, digits, '_'), written as it is.
    // Inline, so that a name known where it is written is copied at its
    // known size: an entry of the status document has twenty of them.
    void key(std::string_view name) {
        using json_layout::kBreak, json_layout::kBreakBytes, json_layout::kDeepestIndent;
        // A key always starts a line of its object: the separator, the
        // indent and the quoted name go into one room. Keys are this
        // program's own words: nothing in them to escape.
        if (depth_ > kDeepestIndent) return deepKey(name);
        const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
        const bool comma = (filled_ & bit) != 0;
        filled_ |= bit;
        char* to = room(kBreakBytes + name.size() + 3);
        std::memcpy(to, kBreak.data() + (comma ? 0 : 1), kBreakBytes - 1);
        to += (comma ? 2 : 1) + std::size_t{depth_} * 2;
        *to = '"';
        // NOLINTBEGIN(bugprone-not-null-terminated-result): JSON text in the writer's room, never a C string
        std::memcpy(to + 1, name.data(), name.size());
        std::memcpy(to + 1 + name.size(), "\": ", 3);
        // NOLINTEND(bugprone-not-null-terminated-result)
        at_ = to + name.size() + 4;
        afterKey_ = true;
    }

    void number(std::uint64_t value);
    void boolean(bool value);
    void null();
    void string(std::string_view text);
    // Bytes as upper-case hex pairs separated by spaces, as a string.
    void hexString(std::span<const std::uint8_t> bytes);

    template <class Value>
    void field(std::string_view name, Value value) {
        key(name);
        if constexpr (std::is_same_v<Value, bool>) {
            boolean(value);
        } else if constexpr (std::is_integral_v<Value>) {
            number(value);
        } else {
            string(value);
        }
    }
    void nullField(std::string_view name) {
        key(name);
        null();
    }

private:
    // Room for n more bytes at the cursor; `out` grows ahead of the text and
    // is cut to it when the writer ends.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
        return at_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void grow(std::size_t n);
    void deepKey(std::string_view name);
    void beforeValue();
    void quoted(std::string_view text);
    void open(char bracket);
    void close(char bracket);
    void newLine(unsigned level, bool comma);

    std::string& out_;
    Spill spill_;
    char* at_;
    char* end_;
    unsigned depth_;
    // One bit a level: set once the container at that level holds a value.
    std::uint64_t filled_ = 0;
    bool afterKey_ = false;
    bool started_ = false;
};

}  // namespace chgr
