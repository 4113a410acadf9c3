// The state file's text as simdjson's On-Demand API reads it, and the JSON
// rules every state file is held to: RFC 8259 as nlohmann's parser reads it,
// a leading byte order mark (which editors add) skipped, and besides
//   - a key given twice in one object is refused (a hand edit that repeats
//     "cartridges" would otherwise empty the library),
//   - nothing may follow the value, not even after a zero byte,
//   - values nest at most kMaxDepth levels (a state file has three).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::json {

namespace ondemand = simdjson::ondemand;

inline constexpr std::size_t kMaxDepth = 1024;

// A text and the room after it that simdjson reads past its end.
class Text {
public:
    // Copies `text`.
    explicit Text(std::string_view text);
    // Takes a text read with room() reserved for it.
    explicit Text(std::string&& text);
    static std::size_t room(std::size_t size) { return size + simdjson::SIMDJSON_PADDING; }

    // The document without its byte order mark.
    simdjson::padded_string_view document() const;
    // A value inside document(), with the room after it that simdjson needs.
    simdjson::padded_string_view part(std::string_view inside) const;
    // The place of `at` (inside document()) as the how-manieth byte of the
    // text, counting the byte order mark.
    std::size_t byteNumber(const char* at) const;
    std::string_view whole() const { return bytes_; }

private:
    std::string bytes_;
    std::size_t skipped_ = 0;
};

// What the walk over a whole text meets, in document order; for checking the
// reading against another JSON parser.
class Events {
public:
    virtual ~Events() = default;
    virtual void null() {}
    virtual void boolean(bool) {}
    virtual void unsignedNumber(std::uint64_t) {}  // a whole number without a sign that fits 64 bits
    virtual void otherNumber() {}
    virtual void string(std::string_view) {}
    virtual void startObject() {}
    virtual void key(std::string_view) {}
    virtual void endObject() {}
    virtual void startArray() {}
    virtual void endArray() {}
};

// parser.iterate(text), with its buffers allocated first; std::bad_alloc
// when they cannot be.
simdjson::simdjson_result<ondemand::document> iterate(ondemand::parser& parser, simdjson::padded_string_view text);

// The first way the text breaks the rules above, as the end of a line that
// names the file: "is not valid JSON (at byte 23: ...)", "layout has the key
// "slot" twice (at byte 60)"; nothing when it keeps them. Reads every value.
std::optional<std::string> problem(ondemand::parser& parser, const Text& text, Events* events = nullptr);

// The message for a fault that simdjson reports at `at` (or nowhere known).
std::string notJson(simdjson::error_code error, const Text& text, const char* at = nullptr);

}  // namespace sim::json
