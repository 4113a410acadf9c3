// What the target adds to the logical unit's INQUIRY data: the library
// knows itself, the target knows the port it is reached through (SPC-3
// 7.6.3, and RFC 7143's iSCSI names for its designators).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/scsi_device.h"
#include "iscsi_target/portal.h"

namespace target {

struct TargetPort {
    std::string_view targetName;
    std::uint16_t portalGroupTag = kPortalGroupTag;
    std::uint16_t relativePort = 1;  // the one port of this target
};

// Runs an INQUIRY on the library and, for the standard data and the device
// identification page, adds the target's part: the iSCSI version
// descriptor, and the target port's designators (relative target port,
// SCSI name strings of the target port and of the target).
base::ScsiReply inquiryThroughPort(Library& library, const base::ScsiCommand& command, const TargetPort& port);

}  // namespace target
