// Shared pieces of the command handlers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "model.h"
#include "scsi/vocabulary.h"

namespace sim {

// The handlers speak the SCSI vocabulary unqualified: opcodes, sense, fields.
using namespace ::scsi;

inline base::ScsiReply fail(Sense s) { return base::ScsiReply::checkCondition(s.key, s.asc, s.ascq); }

// Copies a text into a fixed field, padded with spaces.
inline void putText(std::uint8_t* field, std::size_t width, std::string_view text) {
    // The whole field is blanked first, so a short text leaves no old bytes behind it; a long one
    // is cut at `width`, and no terminator is written.
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A small data-in answer built whole, then cut to the allocation length and
// to the room the initiator gave.
inline base::ScsiReply answer(std::span<std::uint8_t> data, std::uint32_t allocationLength,
                              std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min({bytes.size(), std::size_t{allocationLength}, data.size()});
    std::copy_n(bytes.begin(), n, data.begin());
    return base::ScsiReply::good(static_cast<std::uint32_t>(n));
}

base::ScsiReply readElementStatus(LibraryState& state, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);

}  // namespace sim
