// The text of Login and Text PDUs: key=value pairs, each ended by a NUL
// byte, and the answers this target gives to the operational keys an
// initiator offers (RFC 7143 section 13).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace target {

inline constexpr std::size_t kMaxKeyLength = 63;
inline constexpr std::size_t kMaxValueLength = 8192;  // CHAP challenges and responses in hex are the longest

struct KeyValue {
    std::string key;
    std::string value;
};

// The pairs of a data segment; nothing for a malformed one (a pair without
// '=', an empty or overlong key, an overlong value, a key given twice, a
// last pair without its NUL).
std::optional<std::vector<KeyValue>> parseText(std::span<const std::uint8_t> text);
// A list value ("CRC32C,None") names `wanted`.
bool listHas(std::string_view list, std::string_view wanted);
void appendText(std::vector<std::uint8_t>& out, std::string_view key, std::string_view value);

// This target's own limits, declared or offered.
inline constexpr std::uint32_t kOurMaxRecvDataSegmentLength = 65536;
inline constexpr std::uint32_t kOurMaxBurstLength = 262144;
inline constexpr std::uint32_t kOurFirstBurstLength = 65536;
// During login every PDU's data segment is at most this long.
inline constexpr std::uint32_t kLoginDataSegmentLength = 8192;

// What a login settled on; a key the initiator does not send keeps its
// default (RFC 7143 section 13), as operationalDefaults() sets them.
struct Operational {
    std::uint32_t peerMaxRecvDataSegmentLength = 0;  // the longest data segment we may send
    std::uint32_t maxBurstLength = 0;
    std::uint32_t firstBurstLength = 0;
    bool immediateData = false;
    // InitialR2T needs no field: this target always settles on Yes.
};
Operational operationalDefaults();

// The answer to one key of a login's operational (or security) stage, or
// nothing when the key needs no answer (a declaration such as InitiatorName
// or MaxRecvDataSegmentLength). Keys this target does not know are answered
// NotUnderstood, values out of range Reject. The security keys, AuthMethod
// and CHAP_*, are the CHAP exchange's.
std::optional<std::string> answerOperational(const KeyValue& pair, Operational& settled);

}  // namespace target
