// The state file's JSON reading against nlohmann's parser: both take the same
// texts, refuse the same texts and read the same values, but for the texts
// refused on purpose (json_reference.h); and the lines that say where a text
// breaks the rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json_reference.h"

namespace simtest {
namespace {

std::optional<std::string> problemOf(std::string_view text) {
    simdjson::ondemand::parser parser;
    return sim::json::problem(parser, sim::json::Text(text));
}

TEST(JsonText, ReadsWhatNlohmannReadsAndRefusesWhatItRefuses) {
    const std::string cases[] = {
        // Structure.
        "{}", "[]", " \t\r\n{ } \n", "[1,2,[3,[]],{}]", R"({"a":{"b":[true,false,null]}})", "", "   ", "{", "}", "[1,]",
        R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"({"a":1 "b":2})", "[1 2]", "{} {}", "{}x", "[]]", "[[]", "\x0c{}",
        std::string("{}\0", 3), std::string("{}\0x", 4), std::string("\0", 1), std::string("{\0}", 3),
        std::string(1000, '[') + std::string(1000, ']'), std::string(5000, '[') + std::string(5000, ']'),
        std::string(5000, '['), R"({"a":[{"b":{}}],"c":{"d":[[]]}})", "[{},{}]", R"([{"a":1},{"a":1}])",
        // Top-level scalars and literals.
        "true", "false", "null", "tru", "nul", "nulll", "True", "falses", "trues", "nullx", "nullxy", "null1", "false\n\n\n\n\n", "true \t", "null\r\n", "[falses]", "[nullx]", "true1", "false\"", "\"text\"", "7", "7 8", "\"a\" \"b\"", "null x",
        // Documents of one scalar with much white space after it.
        "7" + std::string(2000, ' '), "-7" + std::string(2000, '\n'), "1.5" + std::string(2000, ' '),
        "\"a\"" + std::string(2000, ' '), "null" + std::string(2000, '\t'), "7" + std::string(2000, ' ') + "x",
        // Numbers: only a whole number without a sign that fits 64 bits is unsigned.
        "[0]", "[-0]", "[01]", "[1.]", "[.5]", "[1.5]", "[1e5]", "[1E+5]", "[1e-5]", "[1e]", "[-]", "[+1]", "[--1]",
        "[18446744073709551615]", "[18446744073709551616]", "[99999999999999999999999]", "[-9223372036854775809]",
        "[-9223372036854775808]", "[9223372036854775807]", "[9223372036854775808]", "[4096,65535,65536]", "[1true]",
        "702552727367273673774", "\xef\xbb\xbf" "702552727367273673774", "702552727367273673774 x", "702552727367273673774 \n", "-702552727367273673774", "18446744073709551616 ",
        // Other numbers are doubles: too large for one is refused, too small reads as zero.
        "[1e308]", "[1e309]", "[-1e400]", "[1.7976931348623157e308]", "[1.7976931348623159e308]", "[1e-400]",
        "[0.0000e500]", "[0e999]", "[0.001e311]", "[0.001e310]", "[-0.0]", std::string(1, '[') + std::string(400, '7') + "]",
        std::string("[-") + std::string(400, '7') + "]", std::string("[0.") + std::string(400, '0') + "1]",
        std::string(1, '[') + std::string(300, '7') + "]",
        // Strings: escapes, surrogates, control characters, UTF-8.
        R"(["a\"b\\c\/d\b\f\n\r\t"])", R"(["\u0041\u00e9\u20AC\u0000"])", R"(["\ud83d\ude00"])", R"(["\ud83d"])",
        R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ude00"])", R"(["\x"])", R"(["\u12"])", R"(["\u12G4"])",
        "[\"a\tb\"]", "[\"a\x7f" "b\"]", "[\"\x01\"]", "[\"caf\xc3\xa9\"]", "[\"\xe2\x82\xac\"]", "[\"\xf0\x9f\x98\x80\"]",
        "[\"\xc0\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x80\x80\"]", "[\"\xe0\xa0\x80\"]", "[\"\xed\xa0\x80\"]",
        "[\"\xed\x9f\xbf\"]", "[\"\xf0\x80\x80\x80\"]", "[\"\xf4\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\"]",
        "[\"\x80\"]", "[\"\xc3\"]", "[\"\xe2\x82\"]", "\"unterminated", "[\"a\\\"]", R"({"k\u00e9y":1})",
        // Byte order marks, whole and cut.
        "\xef\xbb\xbf{}", "\xef\xbb{}", "\xef{}", "{}\xef\xbb\xbf", "\xef\xbb\xbf\xef\xbb\xbf{}",
        // Keys given twice, as written or through escapes.
        R"({"a":1,"a":[2]})", R"({"a":1,"\u0061":2})", R"({"a":{"b":1,"b":2}})", R"({"a":1,"b":2,"c":3,"b":4})",
    };
    simdjson::ondemand::parser parser;
    for (const std::string& text : cases) {
        EXPECT_EQ(jsonDisagreement(parser, text), "") << "'" << text.substr(0, 40) << "'";
    }
}

// Every byte of a state file replaced by each of the bytes that change what
// a JSON text means, or removed: the readings agree on each result.
TEST(JsonText, AgreesOnEveryOneByteChangeOfAStateFile) {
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
    simdjson::ondemand::parser parser;
    for (std::size_t at = 0; at < file.size(); ++at) {
        std::string removed = file;
        removed.erase(at, 1);
        EXPECT_EQ(jsonDisagreement(parser, removed), "") << "without byte " << at;
        for (char c : replacements) {
            std::string changed = file;
            changed[at] = c;
            EXPECT_EQ(jsonDisagreement(parser, changed), "") << "byte " << at << " as " << (c & 0xFF);
        }
    }
}

TEST(JsonText, EachRefusalSaysWhereAndWhat) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"layout": {"slot": 1,}})", "is not valid JSON (at byte 23)"},
        {R"({"cartridges":[{"at":1}], "cartridges":[]})", R"(the document has the key "cartridges" twice (the second at byte 27))"},
        {R"({"a":[{"b":1},{"c":1,"c":2}]})", R"(a[1] has the key "c" twice (the second at byte 22))"},
        {std::string("{\"a\":1}\0garbage", 15), "has more after the end of the document (at byte 8); a state file is one JSON object"},
        {"{} []", "has more after the end of the document (at byte 4)"},
        {"\xef\xbb\xbf{\"a\":1,\"a\":2}", "the second at byte 11"},
        {std::string(1100, '[') + std::string(1100, ']'), "nests values more than 1024 levels deep"},
        {"[\"\xc3\"]", "is not valid JSON (the input is not valid UTF-8)"},
    };
    for (const Case& c : cases) {
        const auto problem = problemOf(c.text);
        ASSERT_TRUE(problem) << c.message;
        EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
    }
    EXPECT_EQ(problemOf("\xef\xbb\xbf{\"a\":1}"), std::nullopt);  // the byte order mark editors add
}

}  // namespace
}  // namespace simtest
