// iSCSI PDUs (RFC 7143): the 48-byte basic header segment, its fields at
// named offsets, and the opcodes and codes this target speaks. Every integer
// on the wire is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "scsi/bytes.h"

namespace target {

inline constexpr std::size_t kHeaderLength = 48;
using Header = std::array<std::uint8_t, kHeaderLength>;

// Opcodes, byte 0 bits 0-5; bit 6 is the immediate-delivery flag.
namespace op {
inline constexpr std::uint8_t kNopOut = 0x00;
inline constexpr std::uint8_t kScsiCommand = 0x01;
inline constexpr std::uint8_t kTaskRequest = 0x02;
inline constexpr std::uint8_t kLoginRequest = 0x03;
inline constexpr std::uint8_t kTextRequest = 0x04;
inline constexpr std::uint8_t kDataOut = 0x05;
inline constexpr std::uint8_t kLogoutRequest = 0x06;
inline constexpr std::uint8_t kSnack = 0x10;
inline constexpr std::uint8_t kNopIn = 0x20;
inline constexpr std::uint8_t kScsiResponse = 0x21;
inline constexpr std::uint8_t kTaskResponse = 0x22;
inline constexpr std::uint8_t kLoginResponse = 0x23;
inline constexpr std::uint8_t kTextResponse = 0x24;
inline constexpr std::uint8_t kDataIn = 0x25;
inline constexpr std::uint8_t kLogoutResponse = 0x26;
inline constexpr std::uint8_t kR2t = 0x31;
inline constexpr std::uint8_t kReject = 0x3F;
}  // namespace op

inline constexpr std::uint8_t kImmediateBit = 0x40;
inline constexpr std::uint8_t kOpcodeMask = 0x3F;
inline constexpr std::uint8_t kFinalBit = 0x80;
inline constexpr std::uint32_t kReservedTag = 0xFFFFFFFF;

// Where each field lies in the basic header segment, named as RFC 7143
// section 11 draws each PDU. The fields every PDU has come first; each PDU's
// own fields are in its own namespace, so that one offset may mean a
// different field in each.
namespace bhs {
inline constexpr std::size_t kOpcode = 0;
inline constexpr std::size_t kFlags = 1;              // opcode-specific; bit 7 is the final bit in most
inline constexpr std::size_t kTotalAhsLength = 4;     // in 4-byte words
inline constexpr std::size_t kDataSegmentLength = 5;  // 24 bits
inline constexpr std::size_t kInitiatorTaskTag = 16;
}  // namespace bhs

// The sequence numbers of every PDU an initiator sends (a Data-Out has
// ExpStatSN only), and of every PDU a target sends.
namespace from_initiator {
inline constexpr std::size_t kCmdSn = 24;
inline constexpr std::size_t kExpStatSn = 28;
}  // namespace from_initiator
namespace from_target {
inline constexpr std::size_t kStatSn = 24;
inline constexpr std::size_t kExpCmdSn = 28;
inline constexpr std::size_t kMaxCmdSn = 32;
}  // namespace from_target

inline constexpr std::size_t kLunLength = 8;

namespace scsi_command {
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kExpectedDataTransferLength = 20;
inline constexpr std::size_t kCdb = 32;
inline constexpr std::size_t kCdbLength = 16;
}  // namespace scsi_command

namespace scsi_response {
inline constexpr std::size_t kResponse = 2;
inline constexpr std::size_t kStatus = 3;
inline constexpr std::size_t kExpDataSn = 36;
inline constexpr std::size_t kResidualCount = 44;
}  // namespace scsi_response

namespace task_request {
inline constexpr std::size_t kFunction = bhs::kFlags;  // bits 0-6
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kReferencedTaskTag = 20;
inline constexpr std::size_t kRefCmdSn = 32;
}  // namespace task_request

namespace task_response {
inline constexpr std::size_t kResponse = 2;
}  // namespace task_response

namespace data_out {
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kTargetTransferTag = 20;
inline constexpr std::size_t kDataSn = 36;
inline constexpr std::size_t kBufferOffset = 40;
}  // namespace data_out

namespace data_in {
inline constexpr std::size_t kStatus = 3;  // with the S bit
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kTargetTransferTag = 20;
inline constexpr std::size_t kDataSn = 36;
inline constexpr std::size_t kBufferOffset = 40;
inline constexpr std::size_t kResidualCount = 44;
}  // namespace data_in

namespace r2t {
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kTargetTransferTag = 20;
inline constexpr std::size_t kR2tSn = 36;
inline constexpr std::size_t kBufferOffset = 40;
inline constexpr std::size_t kDesiredDataTransferLength = 44;
}  // namespace r2t

namespace text_request {
inline constexpr std::size_t kTargetTransferTag = 20;
}  // namespace text_request

namespace text_response {
inline constexpr std::size_t kTargetTransferTag = 20;
}  // namespace text_response

namespace login_request {
inline constexpr std::size_t kVersionMax = 2;
inline constexpr std::size_t kVersionMin = 3;
inline constexpr std::size_t kIsid = 8;  // 6 bytes
inline constexpr std::size_t kTsih = 14;
inline constexpr std::size_t kCid = 20;
}  // namespace login_request

namespace login_response {
inline constexpr std::size_t kVersionMax = 2;
inline constexpr std::size_t kVersionActive = 3;
inline constexpr std::size_t kIsid = 8;  // 6 bytes
inline constexpr std::size_t kTsih = 14;
inline constexpr std::size_t kStatusClass = 36;
inline constexpr std::size_t kStatusDetail = 37;
}  // namespace login_response

namespace logout_request {
inline constexpr std::size_t kReasonCode = bhs::kFlags;  // bits 0-6
inline constexpr std::size_t kCid = 20;
}  // namespace logout_request

namespace logout_response {
inline constexpr std::size_t kResponse = 2;
inline constexpr std::size_t kTime2Wait = 40;
inline constexpr std::size_t kTime2Retain = 42;
}  // namespace logout_response

namespace nop_out {
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kTargetTransferTag = 20;
}  // namespace nop_out

namespace nop_in {
inline constexpr std::size_t kLun = 8;
inline constexpr std::size_t kTargetTransferTag = 20;
}  // namespace nop_in

namespace reject {
inline constexpr std::size_t kReason = 2;
}  // namespace reject

// Login flags, byte 1.
inline constexpr std::uint8_t kTransitBit = 0x80;
inline constexpr std::uint8_t kContinueBit = 0x40;
enum class Stage : std::uint8_t { Security = 0, Operational = 1, FullFeature = 3 };

// SCSI Command flags, byte 1.
inline constexpr std::uint8_t kReadBit = 0x40;
inline constexpr std::uint8_t kWriteBit = 0x20;
// SCSI Response and Data-In flags, byte 1.
inline constexpr std::uint8_t kOverflowBit = 0x04;
inline constexpr std::uint8_t kUnderflowBit = 0x02;
inline constexpr std::uint8_t kStatusBit = 0x01;  // Data-In carries the status

// Login status, class << 8 | detail.
namespace login {
inline constexpr std::uint16_t kSuccess = 0x0000;
inline constexpr std::uint16_t kInitiatorError = 0x0200;
inline constexpr std::uint16_t kAuthenticationFailed = 0x0201;
inline constexpr std::uint16_t kForbidden = 0x0202;
inline constexpr std::uint16_t kNotFound = 0x0203;
inline constexpr std::uint16_t kUnsupportedVersion = 0x0205;
inline constexpr std::uint16_t kTooManyConnections = 0x0206;
inline constexpr std::uint16_t kMissingParameter = 0x0207;
inline constexpr std::uint16_t kSessionTypeUnsupported = 0x0209;
inline constexpr std::uint16_t kNoSuchSession = 0x020A;
inline constexpr std::uint16_t kInvalidDuringLogin = 0x020B;
inline constexpr std::uint16_t kTargetError = 0x0300;
inline constexpr std::uint16_t kServiceUnavailable = 0x0301;
}  // namespace login

// Task management functions (request byte 1 bits 0-6) and responses.
namespace task {
inline constexpr std::uint8_t kAbortTask = 1;
inline constexpr std::uint8_t kAbortTaskSet = 2;
inline constexpr std::uint8_t kClearAca = 3;
inline constexpr std::uint8_t kClearTaskSet = 4;
inline constexpr std::uint8_t kLogicalUnitReset = 5;
inline constexpr std::uint8_t kTargetWarmReset = 6;
inline constexpr std::uint8_t kTargetColdReset = 7;
inline constexpr std::uint8_t kTaskReassign = 8;

inline constexpr std::uint8_t kComplete = 0;
inline constexpr std::uint8_t kNoSuchTask = 1;
inline constexpr std::uint8_t kNoSuchLun = 2;
inline constexpr std::uint8_t kNotSupported = 5;
}  // namespace task

// Reject reasons.
namespace reject_reason {
inline constexpr std::uint8_t kProtocolError = 0x04;
inline constexpr std::uint8_t kCommandNotSupported = 0x05;
inline constexpr std::uint8_t kInvalidField = 0x09;
}  // namespace reject_reason

// PDU fields are big-endian like SCSI's (RFC 7143 section 11): the same
// helpers, with the field's offset in the PDU.
using scsi::get16;
using scsi::get24;
using scsi::get32;
inline void put16(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { scsi::put16(b.data() + at, v); }
inline void put24(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { scsi::put24(b.data() + at, v); }
inline void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { scsi::put32(b.data() + at, v); }

inline std::uint8_t opcodeOf(const Header& h) { return h[bhs::kOpcode] & kOpcodeMask; }
inline bool immediate(const Header& h) { return (h[bhs::kOpcode] & kImmediateBit) != 0; }
inline std::uint32_t dataLength(const Header& h) { return get24(h, bhs::kDataSegmentLength); }
inline std::size_t ahsLength(const Header& h) { return std::size_t{h[bhs::kTotalAhsLength]} * 4; }
inline std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
inline std::uint32_t initiatorTaskTag(const Header& h) { return get32(h, bhs::kInitiatorTaskTag); }
// A login response's status, class << 8 | detail as the login namespace writes it.
inline std::uint16_t loginStatus(const Header& h) { return get16(h, login_response::kStatusClass); }
// The only logical unit here is LUN 0: all eight bytes of the field at
// `lun` zero.
inline bool addressesLunZero(const Header& h, std::size_t lun) {
    for (std::size_t i = lun; i < lun + kLunLength; ++i) {
        if (h[i] != 0) return false;
    }
    return true;
}

// Serial number arithmetic (RFC 1982) on 32-bit sequence numbers.
inline bool serialBefore(std::uint32_t a, std::uint32_t b) {
    return a != b && static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace target
