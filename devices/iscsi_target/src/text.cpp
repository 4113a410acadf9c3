#include "iscsi_target/text.h"

#include <algorithm>
#include <charconv>

namespace target {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    // Decimal or 0x-hex, as RFC 7143 writes numerical values.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> boolean(std::string_view text) {
    if (text == "Yes") return true;
    if (text == "No") return false;
    return std::nullopt;
}

constexpr std::uint32_t kMaxSegment = 16777215;  // 2^24 - 1

// How a key is answered: its kind and result function in RFC 7143 section
// 13, with this target's value on the other side of the function.
enum class Kind {
    Declaration,      // taken by the first request, answered with nothing
    Declared,         // a number the initiator declares, answered with nothing
    Minimum,          // a number in range; the answer is the lesser of offer and ours
    Maximum,          // ... the greater
    And,              // Yes or No; the answer is offer AND ours
    Or,               // ... offer OR ours
    List,             // the answer is ours if the offered list names it
    Irrelevant,       // whatever the offer, no value here applies
};

struct LoginKey {
    std::string_view name;
    Kind kind;
    std::uint64_t low = 0;  // a number's range
    std::uint64_t high = 0;
    std::uint32_t byDefault = 0;  // the value a login keeps when the key is not offered; And, Or: 1 for Yes
    std::uint32_t ours = 0;       // this target's side of the result function
    std::string_view list{};      // List: the one value this target takes, also the default
    // Where the login keeps the result, if anything here uses it.
    std::uint32_t Operational::*number = nullptr;
    bool Operational::*flag = nullptr;
};

// Every key a login may offer but the security keys (AuthMethod, CHAP_*),
// which the CHAP exchange answers. A key not here is NotUnderstood.
constexpr LoginKey kLoginKeys[] = {
    {.name = "InitiatorName", .kind = Kind::Declaration},
    {.name = "TargetName", .kind = Kind::Declaration},
    {.name = "SessionType", .kind = Kind::Declaration},
    {.name = "InitiatorAlias", .kind = Kind::Declaration},
    {.name = "HeaderDigest", .kind = Kind::List, .list = "None"},
    {.name = "DataDigest", .kind = Kind::List, .list = "None"},
    {.name = "MaxRecvDataSegmentLength", .kind = Kind::Declared, .low = 512, .high = kMaxSegment, .byDefault = 8192,
     .number = &Operational::peerMaxRecvDataSegmentLength},
    {.name = "MaxBurstLength", .kind = Kind::Minimum, .low = 512, .high = kMaxSegment, .byDefault = 262144,
     .ours = kOurMaxBurstLength, .number = &Operational::maxBurstLength},
    {.name = "FirstBurstLength", .kind = Kind::Minimum, .low = 512, .high = kMaxSegment, .byDefault = 65536,
     .ours = kOurFirstBurstLength, .number = &Operational::firstBurstLength},
    {.name = "ImmediateData", .kind = Kind::And, .byDefault = 1, .ours = 1, .flag = &Operational::immediateData},
    {.name = "InitialR2T", .kind = Kind::Or, .byDefault = 1, .ours = 1},
    {.name = "DataPDUInOrder", .kind = Kind::Or, .byDefault = 1, .ours = 1},
    {.name = "DataSequenceInOrder", .kind = Kind::Or, .byDefault = 1, .ours = 1},
    {.name = "IFMarker", .kind = Kind::And, .byDefault = 0, .ours = 0},
    {.name = "OFMarker", .kind = Kind::And, .byDefault = 0, .ours = 0},
    {.name = "IFMarkInt", .kind = Kind::Irrelevant},  // markers are off
    {.name = "OFMarkInt", .kind = Kind::Irrelevant},
    {.name = "MaxConnections", .kind = Kind::Minimum, .low = 1, .high = 65535, .byDefault = 1, .ours = 1},
    {.name = "MaxOutstandingR2T", .kind = Kind::Minimum, .low = 1, .high = 65535, .byDefault = 1, .ours = 1},
    {.name = "ErrorRecoveryLevel", .kind = Kind::Minimum, .low = 0, .high = 2, .byDefault = 0, .ours = 0},
    {.name = "DefaultTime2Wait", .kind = Kind::Maximum, .low = 0, .high = 3600, .byDefault = 2, .ours = 2},
    {.name = "DefaultTime2Retain", .kind = Kind::Minimum, .low = 0, .high = 3600, .byDefault = 20, .ours = 0},
};

const LoginKey* loginKey(std::string_view name) {
    for (const LoginKey& key : kLoginKeys) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

}  // namespace

bool listHas(std::string_view list, std::string_view wanted) {
    while (true) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == wanted) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::optional<std::vector<KeyValue>> parseText(std::span<const std::uint8_t> text) {
    std::vector<KeyValue> pairs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto* begin = text.data() + pos;
        const auto* nul = std::find(begin, text.data() + text.size(), std::uint8_t{0});
        if (nul == text.data() + text.size()) return std::nullopt;  // the last pair needs its NUL
        std::string_view pair(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin));
        pos += pair.size() + 1;
        if (pair.empty()) continue;  // padding between pairs
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq > kMaxKeyLength) return std::nullopt;
        if (pair.size() - eq - 1 > kMaxValueLength) return std::nullopt;
        KeyValue kv{std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1))};
        for (const KeyValue& seen : pairs) {
            if (seen.key == kv.key) return std::nullopt;
        }
        pairs.push_back(std::move(kv));
    }
    return pairs;
}

void appendText(std::vector<std::uint8_t>& out, std::string_view key, std::string_view value) {
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
}

Operational operationalDefaults() {
    Operational defaults;
    for (const LoginKey& key : kLoginKeys) {
        if (key.number) defaults.*key.number = key.byDefault;
        if (key.flag) defaults.*key.flag = key.byDefault != 0;
    }
    return defaults;
}

std::optional<std::string> answerOperational(const KeyValue& pair, Operational& settled) {
    const LoginKey* key = loginKey(pair.key);
    if (!key) return "NotUnderstood";
    const std::string reject = "Reject";
    switch (key->kind) {
        case Kind::Declaration: return std::nullopt;
        case Kind::Irrelevant: return "Irrelevant";
        case Kind::List: return listHas(pair.value, key->list) ? std::string(key->list) : reject;
        case Kind::And:
        case Kind::Or: {
            const auto offer = boolean(pair.value);
            if (!offer) return reject;
            const bool ours = key->ours != 0;
            const bool result = key->kind == Kind::And ? *offer && ours : *offer || ours;
            if (key->flag) settled.*key->flag = result;
            return yesNo(result);
        }
        case Kind::Declared:
        case Kind::Minimum:
        case Kind::Maximum: {
            const auto offer = number(pair.value);
            if (!offer || *offer < key->low || *offer > key->high) return reject;
            const auto n = static_cast<std::uint32_t>(*offer);
            const std::uint32_t result = key->kind == Kind::Declared ? n
                                         : key->kind == Kind::Minimum ? std::min(n, key->ours)
                                                                      : std::max(n, key->ours);
            if (key->number) settled.*key->number = result;
            // A first burst is never longer than the whole burst (RFC 7143 13.14).
            settled.firstBurstLength = std::min(settled.firstBurstLength, settled.maxBurstLength);
            if (key->kind == Kind::Declared) return std::nullopt;  // this target declares its own separately
            return std::to_string(result);
        }
    }
    return "NotUnderstood";
}

}  // namespace target
