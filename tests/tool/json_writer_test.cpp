// The JSON writer against nlohmann's dump of the same document: the bytes
// programs already parse, wherever the writer's room grows or its text is
// spilled, and for any string it is given.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "json_writer.h"

namespace chgr {
namespace {

using nlohmann::json;

std::string dumped(const json& document) { return document.dump(2, ' ', false, json::error_handler_t::replace); }

std::string hexOf(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += (out.empty() ? "" : " ") + std::string(pair);
    }
    return out;
}

// Every kind of value, entry after entry, so that growing the room and
// spilling the text fall on each kind of token somewhere.
void writeEntries(JsonWriter& out, json& expected, int entries) {
    out.beginObject();
    out.key("entries");
    out.beginArray();
    expected = json::object();
    expected["entries"] = json::array();
    for (int i = 0; i < entries; ++i) {
        const std::string label = std::string(static_cast<std::size_t>(i % 40), 'A' + i % 26) + "\"\\";
        const std::uint8_t tag[4] = {static_cast<std::uint8_t>(i), 0xAB, 0x00, 0xFF};
        out.beginObject();
        out.field("bool", i % 2 == 0);
        out.key("empty");
        out.beginArray();
        out.endArray();
        out.key("hex");
        out.hexString(tag);
        out.field("label", std::string_view(label));
        out.key("names");
        out.beginArray();
        for (int n = 0; n < i % 3; ++n) out.string("N");
        out.endArray();
        out.nullField("none");
        out.field("number", std::uint64_t{1} << (i % 64));
        out.endObject();
        expected["entries"].push_back(json{{"bool", i % 2 == 0},
                                           {"empty", json::array()},
                                           {"hex", hexOf(tag)},
                                           {"label", label},
                                           {"names", json(std::vector<std::string>(static_cast<std::size_t>(i % 3), "N"))},
                                           {"none", nullptr},
                                           {"number", std::uint64_t{1} << (i % 64)}});
    }
    out.endArray();
    out.endObject();
}

TEST(JsonWriter, WritesNlohmannsLayoutWhereverItsRoomGrowsOrItSpills) {
    // The room doubles from what `out` holds: after 5,000 bytes or more, one
    // byte more before the document moves every later growth by one byte
    // within it, so the runs between them grow the room at every token.
    std::vector<std::size_t> befores = {0, 1, 4095};
    for (std::size_t before = 5000; before < 5400; ++before) befores.push_back(before);
    for (std::size_t before : befores) {
        for (bool spilling : {false, true}) {
            if (spilling && before > 5000) continue;
            std::string out(before, 'x');
            std::string spilled;
            json expected;
            {
                JsonWriter::Spill spill;
                if (spilling) spill = [&](std::string_view text) { spilled += text; };
                JsonWriter writer(out, 0, spill);
                writeEntries(writer, expected, spilling ? 400 : 200);
            }
            const std::string text = spilled + out;
            ASSERT_EQ(text.substr(0, before), std::string(before, 'x'));
            ASSERT_EQ(text.substr(before), dumped(expected)) << before << (spilling ? " spilling" : "");
            if (spilling) {
                EXPECT_GT(spilled.size(), JsonWriter::kSpillBytes);
            }
        }
    }
}

// Past the depth whose indent is copied in one piece, the layout is the same.
TEST(JsonWriter, KeepsTheLayoutAtAnyDepth) {
    std::string out;
    json expected = json::object();
    {
        JsonWriter writer(out);
        json* at = &expected;
        for (int level = 0; level < 20; ++level) {
            writer.beginObject();
            writer.field("level", level);
            writer.key("next");
            (*at)["level"] = level;
            at = &(*at)["next"];
        }
        writer.beginArray();
        writer.number(7);
        writer.endArray();
        *at = json::array({7});
        for (int level = 0; level < 20; ++level) writer.endObject();
    }
    EXPECT_EQ(out, dumped(expected));
}

// Strings from outside: escapes as nlohmann writes them, and bytes that are
// not UTF-8 replaced rather than passed on.
TEST(JsonWriter, EscapesEveryStringAsNlohmannDoes) {
    const std::string cases[] = {
        "",
        "plain",
        std::string("\x00\x01\x1f", 3),
        "\b\f\n\r\t\"\\/\x7f",
        "caf\xC3\xA9",
        "bad \xFF byte",
        "cut \xC3",
    };
    for (const std::string& text : cases) {
        std::string out;
        {
            JsonWriter writer(out);
            writer.beginArray();
            writer.string(text);
            writer.endArray();
        }
        EXPECT_EQ(out, dumped(json::array({text}))) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

}  // namespace
}  // namespace chgr
