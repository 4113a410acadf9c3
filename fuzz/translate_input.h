// The inputs of the translation fuzzers: the report bytes and their size,
// the address map, the request's count and label flag and the output room
// all come from the fuzzer's bytes. The report is allocated at exactly its
// size, so AddressSanitizer stops any read past it.
//
// Input layout (little-endian), shorter inputs read as zero-padded:
//   0  FirstElement[7], NumberOfElements[7]  16 bits each
//  28  NumberOfElements of the request        32 bits
//  32  VolumeTagInfo                           8 bits
//  33  output room                            32 bits, modulo kMaxRoom + 1
//  37  report size                            32 bits, modulo kMaxReport + 1
//  41  report bytes; a report size beyond them reads as a cleared buffer
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "miniport.h"

namespace fuzz {

inline constexpr std::uint32_t kMaxRoom = 64 * 1024;
inline constexpr std::uint32_t kMaxReport = 64 * 1024;
inline constexpr std::size_t kParametersLength = 41;

struct TranslateCase {
    CHANGER_MINIPORT_DATA device{};
    ULONG numberOfElements = 0;
    BOOLEAN volumeTagInfo = FALSE;
    ULONG room = 0;
    std::vector<std::uint8_t> report;
};

class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <class T>
    T take() {
        std::array<std::uint8_t, sizeof(T)> raw{};
        for (std::size_t i = 0; i < raw.size() && at_ < bytes_.size(); i++) {
            raw[i] = bytes_[at_++];
        }
        T value;
        std::memcpy(&value, raw.data(), sizeof value);
        return value;
    }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(std::min(at_, bytes_.size())); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

inline TranslateCase readTranslateCase(std::span<const std::uint8_t> bytes) {
    Input input(bytes);
    TranslateCase c;
    for (USHORT& first : c.device.AddressMap.FirstElement) first = input.take<std::uint16_t>();
    for (USHORT& count : c.device.AddressMap.NumberOfElements) count = input.take<std::uint16_t>();
    c.device.AddressMap.Valid = TRUE;
    c.numberOfElements = input.take<std::uint32_t>();
    c.volumeTagInfo = input.take<std::uint8_t>();
    c.room = input.take<std::uint32_t>() % (kMaxRoom + 1);
    const ULONG reportSize = input.take<std::uint32_t>() % (kMaxReport + 1);
    static_assert(28 + 4 + 1 + 4 + 4 == kParametersLength);

    std::span<const std::uint8_t> rest = input.rest();
    c.report.assign(reportSize, 0);
    std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), reportSize), c.report.begin());
    return c;
}

inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzz
