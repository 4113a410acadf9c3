// The text form of fault rules, shared by the state file and the tool.
#include <charconv>
#include <cstdio>

#include "model.h"

namespace sim {

namespace {

using Kind = FaultRule::Kind;

struct Named {
    std::string_view name;
    Kind kind;
};
// Read in both directions: parseFaultRule looks a rule up by name, formatFaultRule by kind, so one
// row serves both ways.
constexpr Named kPlainRules[] = {
    {"refuse-dvcid", Kind::RefuseDvcid},   {"refuse-voltag", Kind::RefuseVoltag},
    {"offline", Kind::Offline},            {"magazine-removed", Kind::MagazineRemoved},
    {"selftest-fail", Kind::FailSelfTest},
};

// The number must fill the whole text: empty input, trailing characters and values too large for T
// are refused. On "12x" the value is already set to 12 when false comes back, so callers must drop
// it.
template <class T>
bool parseNumber(std::string_view text, int base, T& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// One or two hex digits without a prefix. The length limit keeps the value at FF or below, so the
// cast loses nothing.
bool parseByte(std::string_view text, std::uint8_t& value) {
    unsigned v = 0;
    if (text.size() > 2 || !parseNumber(text, 16, v)) return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

// Callers pass the whole rule, not the piece that failed, so the message shows what was given.
base::Error bad(std::string_view text) {
    return base::Error{"fault rule " + base::shownText(text, '"') +
                       " is not one of fail:OP[@N]:KEY/ASC/ASCQ, refuse-dvcid, refuse-voltag, offline, "
                       "magazine-removed, selftest-fail, truncate:N, busy[:N], unreachable-after:N, silent-after:N"};
}

// "fail:A5@2:04/15/01"
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the whole rule, for messages, and the part after its name
base::Result<FaultRule> parseFail(std::string_view text, std::string_view rest) {
    FaultRule rule;
    rule.kind = Kind::FailCommand;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return bad(text);
    std::string_view which = rest.substr(0, colon);
    std::string_view sense = rest.substr(colon + 1);
    const auto at = which.find('@');
    if (at != std::string_view::npos) {
        // Zero is refused because formatFaultRule takes an nth of 0 to mean that no "@N" was
        // given.
        if (!parseNumber(which.substr(at + 1), 10, rule.nth) || rule.nth == 0) return bad(text);
        which = which.substr(0, at);
    }
    if (!parseByte(which, rule.opcode)) return bad(text);
    const auto s1 = sense.find('/');
    // A missing first slash carries over into s2, so the one check below covers both.
    const auto s2 = s1 == std::string_view::npos ? s1 : sense.find('/', s1 + 1);
    if (s2 == std::string_view::npos) return bad(text);
    // The last piece runs to the end of the text, so a third slash lands in it and makes parseByte
    // fail.
    if (!parseByte(sense.substr(0, s1), rule.senseKey) || rule.senseKey > 0x0F ||
        !parseByte(sense.substr(s1 + 1, s2 - s1 - 1), rule.asc) || !parseByte(sense.substr(s2 + 1), rule.ascq)) {
        return bad(text);
    }
    return rule;
}

}  // namespace

base::Result<FaultRule> parseFaultRule(std::string_view text) {
    // Compared with the whole text, so "offline:1" matches no row and is refused further down.
    for (const Named& n : kPlainRules) {
        if (text == n.name) return FaultRule{.kind = n.kind};
    }
    const auto colon = text.find(':');
    const std::string_view head = text.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (head == "fail") return parseFail(text, rest);
    FaultRule rule;
    if (head == "busy") {
        rule.kind = Kind::Busy;
        // Only a bare "busy" may go without a number; "busy:" has a colon and fails in
        // parseNumber, as does "truncate" alone.
        if (colon == std::string_view::npos) return rule;
    } else if (head == "truncate") {
        rule.kind = Kind::TruncateDataIn;
    } else if (head == "unreachable-after") {
        rule.kind = Kind::UnreachableAfter;
    } else if (head == "silent-after") {
        rule.kind = Kind::SilentAfter;
    } else {
        return bad(text);
    }
    if (!parseNumber(rest, 10, rule.count)) return bad(text);
    return rule;
}

// Gives text that parseFaultRule accepts, in one spelling: "fail:a5:4/15/1" comes back as
// "fail:A5:04/15/01", and "busy:0" as "busy".
std::string formatFaultRule(const FaultRule& rule) {
    char text[64];
    switch (rule.kind) {
        case Kind::FailCommand:
            if (rule.nth != 0) {
                std::snprintf(text, sizeof text, "fail:%02X@%u:%02X/%02X/%02X", rule.opcode, rule.nth, rule.senseKey,
                              rule.asc, rule.ascq);
            } else {
                std::snprintf(text, sizeof text, "fail:%02X:%02X/%02X/%02X", rule.opcode, rule.senseKey, rule.asc,
                              rule.ascq);
            }
            return text;
        case Kind::TruncateDataIn: return "truncate:" + std::to_string(rule.count);
        case Kind::Busy: return rule.count == 0 ? "busy" : "busy:" + std::to_string(rule.count);
        case Kind::UnreachableAfter: return "unreachable-after:" + std::to_string(rule.count);
        case Kind::SilentAfter: return "silent-after:" + std::to_string(rule.count);
        // The kinds without a number get their names from the table below.
        default: break;
    }
    for (const Named& n : kPlainRules) {
        if (n.kind == rule.kind) return std::string(n.name);
    }
    // Reached only by a kind that has neither a case above nor a row in the table; parseFaultRule
    // refuses this text.
    return "?";
}

}  // namespace sim
