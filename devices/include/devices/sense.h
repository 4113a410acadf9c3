// Sense data as base::ScsiReply carries it: fixed format (SPC-4 4.5.3).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/scsi_device.h"
#include "scsi/sense.h"

namespace devices {

// Stores the sense bytes a device returned. Fixed format is kept as it came
// (cut to the reply's room); descriptor format (SPC-4 4.5.2) is rewritten as
// fixed with its key, ASC and ASCQ. False when the bytes are neither.
inline bool storeSense(std::span<const std::uint8_t> raw, base::ScsiReply& reply) {
    const std::uint8_t responseCode = raw.empty() ? 0 : raw[0] & 0x7f;
    if ((responseCode == scsi::kCurrentFixedSense || responseCode == scsi::kDeferredFixedSense) && raw.size() >= 3) {
        const auto n = std::min(raw.size(), reply.sense.size());
        reply.sense = {};
        std::copy_n(raw.begin(), n, reply.sense.begin());
        reply.senseLength = static_cast<std::uint8_t>(n);
        return true;
    }
    if ((responseCode == scsi::kCurrentDescriptorSense || responseCode == scsi::kDeferredDescriptorSense) &&
        raw.size() >= 4) {
        const auto fixed = base::ScsiReply::checkCondition(raw[1] & 0x0f, raw[2], raw[3]);
        reply.sense = fixed.sense;
        reply.sense[0] =
            responseCode == scsi::kCurrentDescriptorSense ? scsi::kCurrentFixedSense : scsi::kDeferredFixedSense;
        reply.senseLength = fixed.senseLength;
        return true;
    }
    return false;
}

}  // namespace devices
