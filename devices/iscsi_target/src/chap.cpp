/*
 * Computes and compares CHAP digests, converts binary values to and from their 0x text form, and
 * slows down repeated failed logins. The throttle keeps one entry per address and lower-cased
 * initiator name, and takes the time from its caller. waitLeft tells whether an attempt must still
 * wait, failed lengthens the wait, and succeeded drops the entry so that counting starts over.
 */
#include "iscsi_target/chap.h"

#include <nettle/md5.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cctype>

namespace target {

std::array<std::uint8_t, kChapDigestLength> chapDigest(std::uint8_t identifier, std::string_view secret,
                                                      std::span<const std::uint8_t> challenge) {
    md5_ctx context;
    md5_init(&context);
    // CHAP hashes the identifier, the secret and the challenge in this order; the peer's digest
    // matches only if both sides keep to it.
    md5_update(&context, 1, &identifier);
    md5_update(&context, secret.size(), reinterpret_cast<const std::uint8_t*>(secret.data()));
    md5_update(&context, challenge.size(), challenge.data());
    std::array<std::uint8_t, kChapDigestLength> digest{};
    md5_digest(&context, digest.size(), digest.data());
    return digest;
}

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    // At least one digit must follow the prefix, so a bare "0x" is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    text.remove_prefix(2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    // An odd count of digits has an implied leading zero.
    std::size_t i = 0;
    // "0xabc" gives the bytes 0a, bc. Taking the single digit first leaves an even count, so
    // text[i + 1] below stays in range.
    if (text.size() % 2 == 1) {
        const int low = nibble(text[0]);
        if (low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(low));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string encodeHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// The sizes are compared first because memeql_sec reads the same length from both; its time does
// not depend on where the bytes differ.
bool sameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}

namespace {

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the initiator name, then its address, as the log line names them
std::string throttleKey(const std::string& initiator, const std::string& address) {
    // iSCSI names compare without regard to case.
    std::string key = address + " ";
    for (unsigned char c : initiator) key += static_cast<char>(std::tolower(c));
    return key;
}

}  // namespace

// The pointer refers into entries_, so use it before entries are added or removed.
ChapThrottle::Entry* ChapThrottle::find(const std::string& key) {
    auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    return at == entries_.end() ? nullptr : &*at;
}

std::optional<std::chrono::seconds> ChapThrottle::waitLeft(const std::string& initiator, const std::string& address,
                                                         Clock::time_point now) {
    Entry* entry = find(throttleKey(initiator, address));
    if (!entry || now >= entry->until) return std::nullopt;
    // An attempt during the wait is counted but does not lengthen it.
    ++entry->refusedWhileWaiting;
    // Rounded up, so 200 ms left is reported as 1 second, never as 0.
    return std::chrono::ceil<std::chrono::seconds>(entry->until - now);
}

ChapThrottle::Failure ChapThrottle::failed(const std::string& initiator, const std::string& address,
                                           Clock::time_point now) {
    const std::string key = throttleKey(initiator, address);
    Entry* entry = find(key);
    if (!entry) {
        if (entries_.size() >= kEntries) {
            // When full, the entry whose wait ends soonest gives way, and its failure count is
            // forgotten.
            auto first = std::min_element(entries_.begin(), entries_.end(),
                                          [](const Entry& a, const Entry& b) { return a.until < b.until; });
            entries_.erase(first);
        }
        entries_.push_back(Entry{.key = key});
        entry = &entries_.back();
    }
    ++entry->failures;
    // The first failure waits kFirstWait, the second twice that, the sixth and later 32 times,
    // each cut to kLongestWait. The limit of 5 also keeps the shift small however many failures
    // there are.
    const std::uint32_t doublings = std::min<std::uint32_t>(entry->failures - 1, 5);
    const auto wait = std::min(kLongestWait, kFirstWait * (1 << doublings));
    entry->until = now + wait;
    const std::uint32_t n = entry->failures;
    // n & (n - 1) is 0 for 1, 2, 4, 8 and so on, so log lines thin out until the longest wait is
    // reached.
    Failure failure{.failures = n, .refusedWhileWaiting = entry->refusedWhileWaiting, .wait = wait,
                    .worthALogLine = (n & (n - 1)) == 0 || wait == kLongestWait};
    // Cleared only once reported; until then refusals add up for the next log line.
    if (failure.worthALogLine) entry->refusedWhileWaiting = 0;
    return failure;
}

void ChapThrottle::succeeded(const std::string& initiator, const std::string& address) {
    const std::string key = throttleKey(initiator, address);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

}  // namespace target
