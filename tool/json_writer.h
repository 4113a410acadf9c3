// JSON text written as it goes, in the layout nlohmann's dump(2) gives a
// document: two spaces a level, "key": value, empty containers as {} and [].
// Keys come out in the order they are written; the documents write them in
// byte order, which is the order of nlohmann's default (std::map) objects,
// so the bytes stay those that programs parsing chgr's output already know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace chgr {

class JsonWriter {
public:
    // Takes the text written so far when it has grown past kSpillBytes,
    // which the writer then writes over; without one, the whole text stays
    // in `out`.
    using Spill = std::function<void(std::string_view text)>;
    static constexpr std::size_t kSpillBytes = 64 * 1024;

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
    void key(std::string_view name);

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
