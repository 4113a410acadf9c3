// A JSON text read into one flat array of nodes (a tape) instead of a tree of
// heap objects: a state file of 65,535 cartridges is then read with a few
// allocations, and its strings point into the text itself unless they hold
// escapes. The text must outlive the tape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace sim::jsontape {

enum class Type : std::uint8_t { Null, Boolean, Unsigned, OtherNumber, String, Array, Object };

// A value, in document order; a container's elements (an object's members as
// key, value, key, value...) follow it.
struct Node {
    Type type = Type::Null;
    bool decoded = false;  // string: its bytes are in Tape::decoded, not in the text
    bool truth = false;    // boolean
    std::uint32_t extent = 0;  // container: index past its last node; string: length
    std::uint64_t value = 0;   // container: elements or members; string: offset; unsigned: the number

    bool operator==(const Node&) const = default;
};

struct Tape;

class Value {
public:
    Value(const Tape& tape, std::uint32_t index) : tape_(&tape), index_(index) {}

    Type type() const { return node().type; }
    bool isObject() const { return type() == Type::Object; }
    bool isArray() const { return type() == Type::Array; }
    bool isString() const { return type() == Type::String; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isUnsigned() const { return type() == Type::Unsigned; }

    std::size_t size() const { return static_cast<std::size_t>(node().value); }  // containers
    std::string_view string() const;
    bool truth() const { return node().truth; }
    std::uint64_t number() const { return node().value; }

    template <bool kMembers>
    class Children;
    // Arrays: `for (Value element : array.elements())`.
    Children<false> elements() const;
    // Objects: `for (const Member& member : object.members())`, in document order.
    Children<true> members() const;
    // The member named `key`; of several with one name the last counts, as in
    // a JSON object reader that keeps one value per name.
    std::optional<Value> find(std::string_view key) const;

private:
    const Node& node() const;
    std::uint32_t next() const;  // the index of the value after this one and all inside it
    const Tape* tape_;
    std::uint32_t index_;
};

struct Member {
    std::string_view key;
    Value value;
};

struct Tape {
    std::string_view text;
    std::string decoded;  // strings with escapes, written out
    std::vector<Node> nodes;

    Value root() const { return Value(*this, 0); }
};

inline const Node& Value::node() const { return tape_->nodes[index_]; }

inline std::uint32_t Value::next() const {
    const Node& n = node();
    return n.type == Type::Array || n.type == Type::Object ? n.extent : index_ + 1;
}

inline std::string_view Value::string() const {
    const Node& n = node();
    const std::string_view from = n.decoded ? std::string_view(tape_->decoded) : tape_->text;
    return from.substr(static_cast<std::size_t>(n.value), n.extent);
}

// The values inside a container in document order: an array's elements, or
// an object's members (each a key and its value).
template <bool kMembers>
class Value::Children {
public:
    class iterator {
    public:
        iterator(const Tape& tape, std::uint32_t index) : tape_(&tape), index_(index) {}
        auto operator*() const {
            if constexpr (kMembers) {
                return Member{Value(*tape_, index_).string(), Value(*tape_, index_ + 1)};
            } else {
                return Value(*tape_, index_);
            }
        }
        iterator& operator++() {
            index_ = Value(*tape_, kMembers ? index_ + 1 : index_).next();
            return *this;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const Tape* tape_;
        std::uint32_t index_;
    };
    Children(const Tape& tape, std::uint32_t first, std::uint32_t end) : begin_(tape, first), end_(tape, end) {}
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }

private:
    iterator begin_;
    iterator end_;
};

inline Value::Children<false> Value::elements() const { return {*tape_, index_ + 1, next()}; }
inline Value::Children<true> Value::members() const { return {*tape_, index_ + 1, next()}; }

inline std::optional<Value> Value::find(std::string_view key) const {
    std::optional<Value> found;
    for (const auto& member : members()) {
        if (member.key == key) found = member.value;
    }
    return found;
}

// Strict JSON (RFC 8259) as nlohmann::json::parse reads it: UTF-8 checked,
// one leading byte order mark skipped, nothing but white space after the
// value up to the end or a zero byte. Nothing when the text is not JSON.
std::optional<Tape> readFast(std::string_view text);
// The same through nlohmann's parser: slower, and the judge of what is JSON;
// on a fault, the byte offset nlohmann reports.
host::Result<Tape> readChecked(std::string_view text);
// readFast, with readChecked's verdict and message when it refuses the text.
host::Result<Tape> read(std::string_view text);

}  // namespace sim::jsontape
