// CHAP with MD5 (RFC 1994, as iSCSI uses it in RFC 7143 section 12.1.3):
// the target sends an identifier and a challenge, the initiator answers
// MD5(identifier, secret, challenge).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace target {

inline constexpr std::size_t kChapDigestLength = 16;
inline constexpr std::size_t kChapChallengeLength = 16;
// RFC 7143 12.1.3: a CHAP secret of fewer than 12 bytes is open to an
// offline dictionary attack on a single captured exchange.
inline constexpr std::size_t kMinChapSecretLength = 12;

struct ChapAccount {
    std::string user;
    std::string secret;
};

std::array<std::uint8_t, kChapDigestLength> chapDigest(std::uint8_t identifier, std::string_view secret,
                                                      std::span<const std::uint8_t> challenge);

// An iSCSI binary value: 0x followed by hex digits (0b base64 is not taken).
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text);
std::string encodeHex(std::span<const std::uint8_t> bytes);

// Compares in time independent of where the bytes differ.
bool sameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Slows down guessing: after a failed CHAP authentication, the logins of the
// same initiator name from the same address are refused for 1 s, doubling
// with each further failure up to 30 s; a success forgets the failures. The
// table is bounded: when it is full, the entry whose wait ends first goes.
class ChapThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kEntries = 1024;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{30};

    struct Failure {
        std::uint32_t failures = 0;          // in a row, this one included
        std::uint32_t refusedWhileWaiting = 0;  // logins turned away since the last one logged
        std::chrono::seconds wait{0};        // before the next login is taken
        bool worthALogLine = false;          // the 1st, 2nd, 4th, 8th... failure, and each at the longest wait
    };

    // How long the next login of this initiator from this address must still
    // wait; nothing when it may go on. A login turned away is counted.
    std::optional<std::chrono::seconds> waitLeft(const std::string& initiator, const std::string& address, Clock::time_point now);
    Failure failed(const std::string& initiator, const std::string& address, Clock::time_point now);
    void succeeded(const std::string& initiator, const std::string& address);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        std::uint32_t failures = 0;
        std::uint32_t refusedWhileWaiting = 0;
        Clock::time_point until{};
    };
    Entry* find(const std::string& key);
    std::vector<Entry> entries_;
};

}  // namespace target
