// The state file's fast JSON reader against nlohmann's parser: both must take
// the same texts, refuse the same texts and read the same values, or a file
// would load in one build and not in another.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json_tape.h"

namespace simtest {
namespace {

using sim::jsontape::Tape;
using sim::jsontape::Type;
using sim::jsontape::Value;

// Node by node; strings by their bytes, wherever each reader keeps them.
std::string differenceBetween(const Tape& fast, const Tape& checked) {
    if (fast.nodes.size() != checked.nodes.size()) {
        return std::to_string(fast.nodes.size()) + " nodes against " + std::to_string(checked.nodes.size());
    }
    for (std::uint32_t i = 0; i < fast.nodes.size(); ++i) {
        const auto& a = fast.nodes[i];
        const auto& b = checked.nodes[i];
        const bool same = a.type == b.type && a.truth == b.truth &&
                          (a.type == Type::String ? Value(fast, i).string() == Value(checked, i).string()
                                                  : a.extent == b.extent && a.value == b.value);
        if (!same) return "node " + std::to_string(i) + " differs";
    }
    return {};
}

void expectSameVerdict(std::string_view text, const std::string& what) {
    auto fast = sim::jsontape::readFast(text);
    auto checked = sim::jsontape::readChecked(text);
    ASSERT_EQ(fast.has_value(), checked.ok()) << what << (checked.ok() ? " is JSON" : " is not JSON");
    if (fast) {
        EXPECT_EQ(differenceBetween(*fast, checked.value()), "") << what;
    }
}

TEST(JsonTape, ReadsWhatNlohmannReadsAndRefusesWhatItRefuses) {
    const std::string cases[] = {
        // Structure.
        "{}", "[]", " \t\r\n{ } \n", "[1,2,[3,[]],{}]", R"({"a":{"b":[true,false,null]}})", "", "   ", "{", "}", "[1,]",
        R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"({"a":1 "b":2})", "[1 2]", "{} {}", "{}x", "[]]", "[[]", "\x0c{}",
        std::string("{}\0", 3), std::string("{}\0x", 4), std::string("\0", 1), std::string("{\0}", 3), std::string(5000, '[') + std::string(5000, ']'), std::string(5000, '['),
        // Top-level scalars and literals.
        "true", "false", "null", "tru", "nul", "nulll", "True", "\"text\"", "7",
        // Numbers: only a whole number without a sign that fits 64 bits is unsigned.
        "[0]", "[-0]", "[01]", "[1.]", "[.5]", "[1.5]", "[1e5]", "[1E+5]", "[1e-5]", "[1e]", "[-]", "[+1]", "[--1]",
        "[18446744073709551615]", "[18446744073709551616]", "[99999999999999999999999]", "[-9223372036854775809]",
        "[4096,65535,65536]", "[1true]",
        // Other numbers are doubles: too large for one is refused, too small reads as zero.
        "[1e308]", "[1e309]", "[-1e400]", "[1.7976931348623157e308]", "[1.7976931348623159e308]", "[1e-400]",
        "[0.0000e500]", "[0e999]", "[0.001e311]", "[0.001e310]", "[-0.0]", std::string(1, '[') + std::string(400, '7') + "]",
        std::string("[-") + std::string(400, '7') + "]", std::string("[0.") + std::string(400, '0') + "1]",
        // Strings: escapes, surrogates, control characters, UTF-8.
        R"(["a\"b\\c\/d\b\f\n\r\t"])", R"(["\u0041\u00e9\u20AC\u0000"])", R"(["\ud83d\ude00"])", R"(["\ud83d"])",
        R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ude00"])", R"(["\x"])", R"(["\u12"])", R"(["\u12G4"])",
        "[\"a\tb\"]", "[\"a\x7f" "b\"]", "[\"\x01\"]", "[\"caf\xc3\xa9\"]", "[\"\xe2\x82\xac\"]", "[\"\xf0\x9f\x98\x80\"]",
        "[\"\xc0\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x80\x80\"]", "[\"\xe0\xa0\x80\"]", "[\"\xed\xa0\x80\"]",
        "[\"\xed\x9f\xbf\"]", "[\"\xf0\x80\x80\x80\"]", "[\"\xf4\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\"]",
        "[\"\x80\"]", "[\"\xc3\"]", "[\"\xe2\x82\"]", "\"unterminated", "[\"a\\\"]",
        // Byte order marks, whole and cut.
        "\xef\xbb\xbf{}", "\xef\xbb{}", "\xef{}", "{}\xef\xbb\xbf",
        // Keys given twice.
        R"({"a":1,"a":[2]})",
    };
    for (const std::string& text : cases) expectSameVerdict(text, "'" + text.substr(0, 40) + "'");
}

// Every byte of a state file replaced by each of the bytes that change what
// a JSON text means, or removed: the readers agree on each result.
TEST(JsonTape, AgreesOnEveryOneByteChangeOfAStateFile) {
    const std::string file = R"({
  "version": 1,
  "identity": {"barcodeReader":true,"product":"QEN R4","revision":"0100","serial":"Q1","vendor":"QEN"},
  "move": [14,14,14,14],
  "layout": {"drive":{"count":1,"first":256},"slot":{"count":3,"first":4096}},
  "drives": [{"dvcid":false,"serial":"QDRV000001"}],
  "exceptions": [{"at":4097,"asc":131,"ascq":0}],
  "faults": ["busy:2"],
  "cartridges": [
    {"at":4096,"label":"A\"B\\C","source":4098,"inverted":true},
    {"at":4097,"label":"caf\u00e9"}
  ]
}
)";
    const std::string replacements = std::string("\"\\{}[],:0-e. x\t\x80\xc3\x01") + std::string(1, '\0');
    for (std::size_t at = 0; at < file.size(); ++at) {
        std::string removed = file;
        removed.erase(at, 1);
        expectSameVerdict(removed, "without byte " + std::to_string(at));
        for (char c : replacements) {
            std::string changed = file;
            changed[at] = c;
            expectSameVerdict(changed, "byte " + std::to_string(at) + " as " + std::to_string(c & 0xFF));
        }
    }
}

TEST(JsonTape, StringsWithoutEscapesStayInTheTextAndTheLastOfTwoKeysCounts) {
    const std::string text = R"({"label":"TP000001L8","quoted":"A\"B","label":"LAST"})";
    auto tape = sim::jsontape::readFast(text);
    ASSERT_TRUE(tape);
    const Value root = tape->root();
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root.find("label")->string(), "LAST");
    EXPECT_EQ(root.find("quoted")->string(), "A\"B");
    EXPECT_FALSE(root.find("missing"));
    EXPECT_FALSE(tape->nodes[2].decoded);  // "TP000001L8"
    EXPECT_TRUE(tape->nodes[4].decoded);   // "A\"B"
}

TEST(JsonTape, AFaultSaysAtWhichByte) {
    auto refused = sim::jsontape::read(R"({"layout": {"slot": 1,}})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "is not valid JSON (at byte 23)");
}

}  // namespace
}  // namespace simtest
