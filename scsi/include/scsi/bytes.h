// Every multi-byte number in a CDB or in parameter data is big-endian (SPC
// 3.6): fields are read and written through these, never byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace scsi {

constexpr std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
constexpr std::uint32_t get24(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{p[at]} << 16) | (std::uint32_t{p[at + 1]} << 8) | p[at + 2];
}
constexpr std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{p[at]} << 24) | get24(p, at + 1);
}

constexpr void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
constexpr void put24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    put16(p + 1, v);
}
constexpr void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    put24(p + 1, v);
}

}  // namespace scsi
