// The walk over a whole JSON text that decides whether it keeps the state
// file's JSON rules, and says where it first does not.
#include "json_text.h"

#include "base/untrusted_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <new>
#include <utility>
#include <vector>

namespace sim::json {

static_assert(kMaxDepth == simdjson::DEFAULT_MAX_DEPTH, "the parsers are made with simdjson's default depth");

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t byteOrderMark(std::string_view text) { return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; }

}  // namespace

Text::Text(std::string_view text) {
    bytes_.reserve(room(text.size()));
    bytes_.assign(text);
    skipped_ = byteOrderMark(bytes_);
}

Text::Text(std::string&& text) : bytes_(std::move(text)) {
    if (bytes_.capacity() < room(bytes_.size())) bytes_.reserve(room(bytes_.size()));
    skipped_ = byteOrderMark(bytes_);
}

simdjson::padded_string_view Text::document() const {
    return simdjson::padded_string_view(bytes_.data() + skipped_, bytes_.size() - skipped_,
                                        bytes_.capacity() - skipped_);
}

simdjson::padded_string_view Text::part(std::string_view inside) const {
    const std::size_t offset = static_cast<std::size_t>(inside.data() - bytes_.data());
    return simdjson::padded_string_view(inside.data(), inside.size(), bytes_.capacity() - offset);
}

std::size_t Text::byteNumber(const char* at) const {
    return static_cast<std::size_t>(at - bytes_.data()) + 1;
}

namespace {

// simdjson 3.0.1 does not check the string buffer that its On-Demand parser
// allocates (ondemand::parser::allocate): when that allocation fails, the
// parse goes on and the first string is written through a null pointer. The
// buffer is private; an explicit instantiation may name it all the same.
template <auto Buffer>
struct StringBuffer {
    friend const std::uint8_t* stringBufferOf(const ondemand::parser& parser) { return (parser.*Buffer).get(); }
};
template struct StringBuffer<&ondemand::parser::string_buf>;
const std::uint8_t* stringBufferOf(const ondemand::parser& parser);

}  // namespace

simdjson::simdjson_result<ondemand::document> iterate(ondemand::parser& parser, simdjson::padded_string_view text) {
    if (parser.capacity() < text.length() || !stringBufferOf(parser)) {
        if (parser.allocate(text.length()) != simdjson::SUCCESS || !stringBufferOf(parser)) throw std::bad_alloc();
    }
    return parser.iterate(text);
}

std::string notJson(simdjson::error_code error, const Text& text, const char* at) {
    const std::string place = at ? "at byte " + std::to_string(text.byteNumber(at)) : std::string();
    switch (error) {
    case simdjson::DEPTH_ERROR:
        return "nests values more than " + std::to_string(kMaxDepth) + " levels deep" +
               (at ? " (" + place + ")" : std::string()) + "; a state file has three";
    case simdjson::TRAILING_CONTENT:
        return "has more after the end of the document" + (at ? " (" + place + ")" : std::string()) +
               "; a state file is one JSON object";
    default: break;
    }
    if (at) return "is not valid JSON (" + place + ")";
    // Faults found before the values are walked (bad UTF-8, a control
    // character in a string) have no place; simdjson says what they are.
    std::string why = simdjson::error_message(error);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "is not valid JSON (" + why + ")";
}

namespace {

bool digits(std::string_view& t) {
    const std::size_t n = std::min(t.find_first_not_of("0123456789"), t.size());
    t.remove_prefix(n);
    return n != 0;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool numberGrammar(std::string_view t) {
    if (t.starts_with('-')) t.remove_prefix(1);
    if (t.starts_with('0')) {
        t.remove_prefix(1);
    } else if (!digits(t)) {
        return false;
    }
    if (t.starts_with('.')) {
        t.remove_prefix(1);
        if (!digits(t)) return false;
    }
    if (t.starts_with('e') || t.starts_with('E')) {
        t.remove_prefix(1);
        if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
        if (!digits(t)) return false;
    }
    return t.empty();
}

std::string_view token(std::string_view raw) {
    const std::size_t end = raw.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? std::string_view() : raw.substr(0, end + 1);
}

// A number as JSON has it and nlohmann's parser reads it: whole numbers
// beyond 64 bits, which simdjson refuses, are read as a double, refused only
// when too large for one.
bool readableNumber(std::string_view t) {
    if (!numberGrammar(t)) return false;
    const std::string copy(t);
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// The text of a number as it stands; a document's may fail, a value's not.
simdjson::error_code rawToken(ondemand::value& v, std::string_view& raw) {
    raw = v.raw_json_token();
    return simdjson::SUCCESS;
}
simdjson::error_code rawToken(ondemand::document& doc, std::string_view& raw) { return doc.raw_json_token().get(raw); }

class Walk {
public:
    Walk(ondemand::document& doc, const Text& text, Events* events) : doc_(doc), text_(text), events_(events) {}

    std::optional<std::string> run() {
        ondemand::json_type type;
        if (auto e = doc_.type().get(type)) return fault(e), problem_;
        if (type == ondemand::json_type::object || type == ondemand::json_type::array) {
            ondemand::value root;
            if (auto e = doc_.get_value().get(root)) return fault(e), problem_;
            if (!value(root, 1)) return problem_;
        } else if (!scalar(doc_, type) || type != ondemand::json_type::string) {
            // A document of one number, true, false or null is checked for
            // what follows by simdjson itself (or by number() below).
            return problem_;
        }
        const char* after = nullptr;
        if (doc_.current_location().get(after) == simdjson::SUCCESS) fault(simdjson::TRAILING_CONTENT, after);
        return problem_;
    }

private:
    struct Step {
        std::string_view key;  // in an object
        std::size_t index = 0;  // in an array
        bool inArray = false;
    };
    struct Key {
        std::string_view name;
        const char* at;
    };

    bool fault(simdjson::error_code error, const char* at = nullptr) {
        if (!problem_) {
            if (!at && doc_.current_location().get(at) != simdjson::SUCCESS) at = nullptr;
            problem_ = notJson(error, text_, at);
        }
        return false;
    }

    std::string place() const {
        if (path_.empty()) return "the document";
        std::string name;
        for (const Step& step : path_) {
            if (step.inArray) {
                name += '[';
                name += std::to_string(step.index);
                name += ']';
            } else {
                if (!name.empty()) name += '.';
                name += step.key;
            }
        }
        return name;
    }

    bool value(ondemand::value v, std::size_t depth) {
        ondemand::json_type type;
        if (auto e = v.type().get(type)) return fault(e);
        switch (type) {
        case ondemand::json_type::object: {
            ondemand::object o;
            if (auto e = v.get_object().get(o)) return fault(e);
            return object(o, depth);
        }
        case ondemand::json_type::array: {
            ondemand::array a;
            if (auto e = v.get_array().get(a)) return fault(e);
            return array(a, depth);
        }
        default: return scalar(v, type);
        }
    }

    bool deeper(std::size_t depth) { return depth <= kMaxDepth || fault(simdjson::DEPTH_ERROR); }

    bool object(ondemand::object o, std::size_t depth) {
        if (!deeper(depth)) return false;
        if (events_) events_->startObject();
        std::vector<Key> keys;
        for (auto member : o) {
            ondemand::field field;
            if (auto e = std::move(member).get(field)) return fault(e);
            // Its place first: taking the key out of its escapes consumes it.
            const char* at = field.key().raw() - 1;
            std::string_view name;
            if (auto e = field.unescaped_key().get(name)) return fault(e);
            if (events_) events_->key(name);
            keys.push_back(Key{name, at});
            path_.push_back(Step{.key = name, .index = 0, .inArray = false});
            if (!value(field.value(), depth + 1)) return false;
            path_.pop_back();
        }
        if (!keysOnce(keys)) return false;
        if (events_) events_->endObject();
        return true;
    }

    // Of keys given more than once, the one whose second mention comes first.
    bool keysOnce(std::vector<Key>& keys) {
        std::sort(keys.begin(), keys.end(),
                  [](const Key& a, const Key& b) { return a.name != b.name ? a.name < b.name : a.at < b.at; });
        const Key* again = nullptr;
        for (std::size_t i = 1; i < keys.size(); ++i) {
            if (keys[i].name == keys[i - 1].name && (!again || keys[i].at < again->at)) again = &keys[i];
        }
        if (!again) return true;
        if (!problem_) {
            problem_ = base::escapedText(place()) + " has the key " + base::shownText(again->name, '"') + " twice (the second at byte " +
                       std::to_string(text_.byteNumber(again->at)) + ")";
        }
        return false;
    }

    bool array(ondemand::array a, std::size_t depth) {
        if (!deeper(depth)) return false;
        if (events_) events_->startArray();
        path_.push_back(Step{.key = {}, .index = 0, .inArray = true});
        for (auto element : a) {
            ondemand::value v;
            if (auto e = std::move(element).get(v)) return fault(e);
            if (!value(v, depth + 1)) return false;
            ++path_.back().index;
        }
        path_.pop_back();
        if (events_) events_->endArray();
        return true;
    }

    // Of a document that is one scalar, the token `t` must be all: only white
    // space may follow it.
    bool nothingAfter(std::string_view t) {
        const std::string_view doc = text_.document();
        const std::size_t next = doc.find_first_not_of(" \t\r\n", static_cast<std::size_t>(t.data() + t.size() - doc.data()));
        return next == std::string_view::npos || fault(simdjson::TRAILING_CONTENT, doc.data() + next);
    }

    // true, false or null, read from the token itself: simdjson 3.0.1 takes
    // a document of "falses" for false, and refuses one of "false" that more
    // than one byte of white space follows.
    template <typename V>
    bool literal(V& v, ondemand::json_type type) {
        std::string_view raw;
        if (auto e = rawToken(v, raw)) return fault(e);
        const std::string_view t = token(raw);
        const bool isNull = type == ondemand::json_type::null;
        if (isNull ? t != "null" : t != "true" && t != "false") {
            return fault(isNull ? simdjson::N_ATOM_ERROR : simdjson::T_ATOM_ERROR);
        }
        if constexpr (std::is_same_v<V, ondemand::document>) {
            if (!nothingAfter(t)) return false;
        } else {
            // Read, so that the walk goes on past it.
            bool value = false;
            if (isNull ? v.is_null().get(value) != simdjson::SUCCESS || !value : v.get_bool().get(value) != simdjson::SUCCESS) {
                return fault(isNull ? simdjson::N_ATOM_ERROR : simdjson::T_ATOM_ERROR);
            }
        }
        if (events_) isNull ? events_->null() : events_->boolean(t == "true");
        return true;
    }

    // A value or the document itself, when it is a scalar.
    template <typename V>
    bool scalar(V& v, ondemand::json_type type) {
        switch (type) {
        case ondemand::json_type::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return fault(e);
            if (events_) events_->string(s);
            return true;
        }
        case ondemand::json_type::boolean:
        case ondemand::json_type::null: return literal(v, type);
        case ondemand::json_type::number: return number(v);
        default: return fault(simdjson::TAPE_ERROR);
        }
    }

    template <typename V>
    bool number(V& v) {
        std::string_view raw;
        if (auto e = rawToken(v, raw)) return fault(e);
        const std::string_view t = token(raw);
        if constexpr (std::is_same_v<V, ondemand::document>) {
            // Read from the token itself: simdjson 3.0.1 refuses a document
            // of one number that much white space follows.
            if (!readableNumber(t)) return fault(simdjson::NUMBER_ERROR);
            if (!nothingAfter(t)) return false;
            std::uint64_t whole = 0;
            const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), whole);
            if (events_ && error == std::errc() && end == t.data() + t.size()) {
                events_->unsignedNumber(whole);
            } else if (events_) {
                events_->otherNumber();
            }
            return true;
        } else {
            ondemand::number n;
            if (auto e = v.get_number().get(n)) {
                if (e != simdjson::NUMBER_ERROR || !readableNumber(t)) return fault(e);
                if (events_) events_->otherNumber();
                return true;
            }
            if (!events_) return true;
            const bool whole = n.get_number_type() != ondemand::number_type::floating_point_number;
            if (whole && !t.starts_with('-')) {
                events_->unsignedNumber(n.is_uint64() ? n.get_uint64() : static_cast<std::uint64_t>(n.get_int64()));
            } else {
                events_->otherNumber();
            }
            return true;
        }
    }

    ondemand::document& doc_;
    const Text& text_;
    Events* events_;
    std::vector<Step> path_;
    std::optional<std::string> problem_;
};

}  // namespace

std::optional<std::string> problem(ondemand::parser& parser, const Text& text, Events* events) {
    ondemand::document doc;
    if (auto e = iterate(parser, text.document()).get(doc)) return notJson(e, text);
    return Walk(doc, text, events).run();
}

}  // namespace sim::json
