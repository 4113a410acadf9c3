// The state file's JSON reading held to nlohmann's parser: both must take and
// refuse the same texts and read the same values from them, but for the
// texts the state file refuses on purpose although they are JSON:
//   - a key given twice in one object (nlohmann keeps the last value),
//   - bytes after a zero byte that ends the value (nlohmann stops reading there),
//   - values nested deeper than sim::json::kMaxDepth.
// Used by the tests and by the fuzzer, which aborts on a disagreement.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace simtest {

struct JsonEvent {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, OtherNumber, String, StartObject, Key, EndObject,
                                     StartArray, EndArray };
    Kind kind;
    std::uint64_t number = 0;  // boolean or unsigned
    std::string text;          // string or key

    bool operator==(const JsonEvent&) const = default;
};

class JsonRecorder final : public sim::json::Events {
public:
    std::vector<JsonEvent> events;

    void null() override { add(JsonEvent::Kind::Null); }
    void boolean(bool b) override { add(JsonEvent::Kind::Boolean, b ? 1 : 0); }
    void unsignedNumber(std::uint64_t n) override { add(JsonEvent::Kind::Unsigned, n); }
    void otherNumber() override { add(JsonEvent::Kind::OtherNumber); }
    void string(std::string_view s) override { add(JsonEvent::Kind::String, 0, s); }
    void startObject() override { add(JsonEvent::Kind::StartObject); }
    void key(std::string_view k) override { add(JsonEvent::Kind::Key, 0, k); }
    void endObject() override { add(JsonEvent::Kind::EndObject); }
    void startArray() override { add(JsonEvent::Kind::StartArray); }
    void endArray() override { add(JsonEvent::Kind::EndArray); }

    void add(JsonEvent::Kind kind, std::uint64_t number = 0, std::string_view text = {}) {
        events.push_back(JsonEvent{kind, number, std::string(text)});
    }
};

// nlohmann's reading, with what the state file's rules add to it.
struct NlohmannReading {
    bool accepted = false;
    bool repeatedKey = false;
    std::size_t depth = 0;  // the deepest nesting
    std::vector<JsonEvent> events;
};

class NlohmannRecorder final : public nlohmann::json_sax<nlohmann::json> {
public:
    NlohmannReading reading;

    bool null() override { return add(JsonEvent::Kind::Null); }
    bool boolean(bool b) override { return add(JsonEvent::Kind::Boolean, b ? 1 : 0); }
    bool number_integer(number_integer_t) override { return add(JsonEvent::Kind::OtherNumber); }
    bool number_unsigned(number_unsigned_t n) override { return add(JsonEvent::Kind::Unsigned, n); }
    bool number_float(number_float_t, const string_t&) override { return add(JsonEvent::Kind::OtherNumber); }
    bool string(string_t& s) override { return add(JsonEvent::Kind::String, 0, s); }
    bool binary(binary_t&) override { return false; }  // not in a JSON text
    bool start_object(std::size_t) override {
        open();
        return add(JsonEvent::Kind::StartObject);
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) reading.repeatedKey = true;
        return add(JsonEvent::Kind::Key, 0, k);
    }
    bool end_object() override {
        keys_.pop_back();
        return add(JsonEvent::Kind::EndObject);
    }
    bool start_array(std::size_t) override {
        open();
        return add(JsonEvent::Kind::StartArray);
    }
    bool end_array() override {
        keys_.pop_back();
        return add(JsonEvent::Kind::EndArray);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    void open() {
        keys_.emplace_back();
        reading.depth = std::max(reading.depth, keys_.size());
    }
    bool add(JsonEvent::Kind kind, std::uint64_t number = 0, std::string_view text = {}) {
        reading.events.push_back(JsonEvent{kind, number, std::string(text)});
        return true;
    }
    std::vector<std::set<std::string>> keys_;  // of each open container (empty for arrays)
};

inline NlohmannReading nlohmannReading(std::string_view text) {
    NlohmannRecorder recorder;
    recorder.reading.accepted =
        nlohmann::json::sax_parse(text.begin(), text.end(), &recorder, nlohmann::detail::input_format_t::json, true);
    return recorder.reading;
}

// Empty when the two readings agree by the rule above; else what differs.
inline std::string jsonDisagreement(simdjson::ondemand::parser& parser, std::string_view text) {
    const NlohmannReading theirs = nlohmannReading(text);
    const bool refusedOnPurpose = theirs.repeatedKey || text.find('\0') != std::string_view::npos ||
                                  theirs.depth > sim::json::kMaxDepth;
    const bool expected = theirs.accepted && !refusedOnPurpose;
    JsonRecorder ours;
    const auto problem = sim::json::problem(parser, sim::json::Text(text), &ours);
    if (problem.has_value() == expected) {
        if (expected) return "refused (" + *problem + ") but nlohmann reads it";
        return theirs.accepted ? "taken though it breaks a rule of the state file" : "taken but nlohmann refuses it";
    }
    if (expected && ours.events != theirs.events) {
        return "read as " + std::to_string(ours.events.size()) + " events against nlohmann's " +
               std::to_string(theirs.events.size());
    }
    return {};
}

}  // namespace simtest
