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

// A numerical key within [low, high]; its answer is the lesser (or greater)
// of the offer and this target's value.
std::optional<std::uint32_t> inRange(const KeyValue& pair, std::uint64_t low, std::uint64_t high) {
    auto n = number(pair.value);
    if (!n || *n < low || *n > high) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

constexpr std::uint32_t kMaxSegment = 16777215;  // 2^24 - 1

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

std::optional<std::string> answerOperational(const KeyValue& pair, Operational& settled) {
    const std::string_view key = pair.key;
    const std::string reject = "Reject";
    if (key == "HeaderDigest" || key == "DataDigest") return listHas(pair.value, "None") ? "None" : reject;
    if (key == "MaxRecvDataSegmentLength") {
        auto n = inRange(pair, 512, kMaxSegment);
        if (!n) return reject;
        settled.peerMaxRecvDataSegmentLength = *n;
        return std::nullopt;  // declarative: this target declares its own separately
    }
    if (key == "MaxBurstLength" || key == "FirstBurstLength") {
        auto n = inRange(pair, 512, kMaxSegment);
        if (!n) return reject;
        const bool burst = key == "MaxBurstLength";
        const std::uint32_t value = std::min(*n, burst ? kOurMaxBurstLength : kOurFirstBurstLength);
        (burst ? settled.maxBurstLength : settled.firstBurstLength) = value;
        settled.firstBurstLength = std::min(settled.firstBurstLength, settled.maxBurstLength);
        return std::to_string(value);
    }
    if (key == "ImmediateData") {
        auto b = boolean(pair.value);
        if (!b) return reject;
        settled.immediateData = *b;
        return pair.value;
    }
    if (key == "InitialR2T" || key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
        // OR with this target's Yes: the answer is Yes whatever is offered.
        return boolean(pair.value) ? "Yes" : reject;
    }
    if (key == "IFMarker" || key == "OFMarker") return boolean(pair.value) ? "No" : reject;
    if (key == "IFMarkInt" || key == "OFMarkInt") return "Irrelevant";
    if (key == "MaxConnections" || key == "MaxOutstandingR2T") return inRange(pair, 1, 65535) ? "1" : reject;
    if (key == "ErrorRecoveryLevel") return inRange(pair, 0, 2) ? "0" : reject;
    if (key == "DefaultTime2Wait") {
        auto n = inRange(pair, 0, 3600);
        return n ? std::to_string(std::max<std::uint32_t>(*n, 2)) : reject;
    }
    if (key == "DefaultTime2Retain") return inRange(pair, 0, 3600) ? "0" : reject;
    return "NotUnderstood";
}

}  // namespace target
