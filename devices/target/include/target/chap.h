// CHAP with MD5 (RFC 1994, as iSCSI uses it in RFC 7143 section 12.1.3):
// the target sends an identifier and a challenge, the initiator answers
// MD5(identifier, secret, challenge).
#pragma once

#include <array>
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

}  // namespace target
