#include "iscsi_target/inquiry.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "iscsi_target/pdu.h"
#include "scsi/inquiry.h"

namespace target {
namespace {

using scsi::kAssociationTarget;
using scsi::kAssociationTargetPort;
using scsi::kCodeSetBinary;
using scsi::kCodeSetUtf8;
using scsi::kDesignatorRelativeTargetPort;
using scsi::kDesignatorScsiName;
using scsi::kDeviceIdentification;
using scsi::kPiv;
using scsi::kProtocolIscsi;

// Room for the library's answer before the target's part is added: its
// standard data and its designators are far shorter.
constexpr std::size_t kLibraryAnswerRoom = 1024;

// Version descriptors, bytes 58-73 of the standard data (SPC-3 table 85).
constexpr std::size_t kFirstVersionDescriptor = 58;
constexpr std::size_t kVersionDescriptorsEnd = 74;
constexpr std::uint16_t kVersionIscsi = scsi::kVersionDescriptorIscsi;

void appendDesignator(std::vector<std::uint8_t>& page, std::uint8_t codeSet, std::uint8_t kind,
                      std::span<const std::uint8_t> value) {
    page.insert(page.end(), {static_cast<std::uint8_t>(kProtocolIscsi | codeSet), static_cast<std::uint8_t>(kPiv | kind),
                             0, static_cast<std::uint8_t>(value.size())});
    page.insert(page.end(), value.begin(), value.end());
}

// A SCSI name string: UTF-8, ended by a zero and padded with zeros to a
// multiple of four bytes (SPC-3 7.6.3.11).
void appendScsiName(std::vector<std::uint8_t>& page, std::uint8_t association, std::string_view name) {
    std::vector<std::uint8_t> value(name.begin(), name.end());
    value.resize((name.size() + 1 + 3) / 4 * 4, 0);
    appendDesignator(page, kCodeSetUtf8, association | kDesignatorScsiName, value);
}

// An iSCSI target port's SCSI name: "TARGET,t,0xTPGT" (RFC 7143, SCSI port names).
std::string targetPortName(const TargetPort& port) {
    char tag[16];
    std::snprintf(tag, sizeof tag, ",t,0x%04x", port.portalGroupTag);
    return std::string(port.targetName) + tag;
}

void addPortDesignators(std::vector<std::uint8_t>& page, const TargetPort& port) {
    const std::array<std::uint8_t, 4> relative{0, 0, static_cast<std::uint8_t>(port.relativePort >> 8),
                                               static_cast<std::uint8_t>(port.relativePort)};
    appendDesignator(page, kCodeSetBinary, kAssociationTargetPort | kDesignatorRelativeTargetPort, relative);
    appendScsiName(page, kAssociationTargetPort, targetPortName(port));
    appendScsiName(page, kAssociationTarget, port.targetName);
    put16(page, 2, static_cast<std::uint32_t>(page.size() - 4));
}

// The transport's version descriptor in the first free place, unless the
// library named it already.
void addTransportVersion(std::vector<std::uint8_t>& data) {
    if (data.size() < kVersionDescriptorsEnd) data.resize(kVersionDescriptorsEnd, 0);
    for (std::size_t at = kFirstVersionDescriptor; at < kVersionDescriptorsEnd; at += 2) {
        const std::uint16_t present = get16(data, at);
        if (present == kVersionIscsi) return;
        if (present == 0) {
            put16(data, at, kVersionIscsi);
            break;
        }
    }
    data[4] = static_cast<std::uint8_t>(std::max<std::size_t>(data[4], data.size() - 5));
}

}  // namespace

base::ScsiReply inquiryThroughPort(Library& library, const base::ScsiCommand& command, const TargetPort& port) {
    const auto cdb = command.cdb;
    const bool evpd = cdb.size() >= 6 && (cdb[1] & 0x01) != 0;
    const bool ours = cdb.size() >= 6 && (cdb[1] & 0x02) == 0 && (evpd ? cdb[2] == kDeviceIdentification : cdb[2] == 0);
    if (!ours || command.direction != base::DataDirection::In) return library.execute(command);

    // The library's whole answer first, whatever the allocation length: the
    // target's part goes after it, and then the answer is cut.
    std::array<std::uint8_t, 16> wide{};
    std::copy_n(cdb.begin(), std::min(cdb.size(), wide.size()), wide.begin());
    put16(wide, 3, kLibraryAnswerRoom);
    std::vector<std::uint8_t> whole(kLibraryAnswerRoom, 0);
    base::ScsiCommand asked = command;
    asked.cdb = std::span<const std::uint8_t>(wide).first(cdb.size());
    asked.data = whole;
    base::ScsiReply reply = library.execute(asked);
    if (reply.outcome != base::ScsiReply::Outcome::Completed || reply.status != base::kScsiGood) return reply;
    whole.resize(std::min<std::size_t>(reply.bytesMoved, whole.size()));
    // An answer the library sent cut short (a fault rule) goes on as it came.
    if (evpd && whole.size() >= 4 && whole.size() == 4u + get16(whole, 2)) addPortDesignators(whole, port);
    if (!evpd && whole.size() >= 5 && whole.size() == 5u + whole[4]) addTransportVersion(whole);
    const std::size_t n = std::min({whole.size(), std::size_t{get16(cdb, 3)}, command.data.size()});
    std::copy_n(whole.begin(), n, command.data.begin());
    reply.bytesMoved = static_cast<std::uint32_t>(n);
    return reply;
}

}  // namespace target
