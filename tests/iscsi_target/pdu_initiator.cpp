/*
 * Plays the initiator's side of iSCSI against a connection in the same process. A request usually
 * starts in header(), becomes wire bytes in serialize() and goes through send(), which records it,
 * feeds it to the connection and returns what drain() collects. drain() advances expStatSn, which
 * the next header() puts into its request. cmdSn is only copied by header(): whoever sends a
 * non-immediate command advances it, as command() does.
 */
#include "pdu_initiator.h"

#include <algorithm>
#include <cstring>

namespace target_test {

using namespace target;

std::map<std::string, std::string> Pdu::keys() const {
    std::map<std::string, std::string> out;
    auto parsed = parseText(data);
    // Text that does not parse gives an empty map, and a key that comes twice keeps its last
    // value.
    if (parsed) {
        for (auto& kv : *parsed) out[kv.key] = kv.value;
    }
    return out;
}

std::vector<std::uint8_t> text(std::initializer_list<std::string> pairs) {
    std::vector<std::uint8_t> out;
    for (const std::string& pair : pairs) {
        out.insert(out.end(), pair.begin(), pair.end());
        out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> serialize(const Header& header, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // The length field holds the size without padding, while the bytes sent are padded: 5 bytes of
    // data are announced as 5 and take 8 after the header.
    put24(out, bhs::kDataSegmentLength, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.resize(kHeaderLength + padded(data.size()), 0);
    return out;
}

void countingRandom(std::span<std::uint8_t> bytes) {
    // The counter runs on across calls and wraps from 255 to 0, so two challenges in a row differ
    // but a whole run repeats exactly.
    static std::uint8_t next = 0;
    for (auto& b : bytes) b = next++;
}

std::vector<Pdu> Initiator::send(std::span<const std::uint8_t> bytes) {
    transcript_.insert(transcript_.end(), bytes.begin(), bytes.end());
    connection_.receive(bytes);
    return drain();
}

std::vector<Pdu> Initiator::send(const Header& header, std::span<const std::uint8_t> data) {
    return send(serialize(header, data));
}

std::vector<Pdu> Initiator::drain() {
    std::vector<Pdu> pdus;
    for (;;) {
        auto out = connection_.output();
        // Empty output is the end only when no work is left; otherwise the connection needs
        // another turn before it can answer.
        if (out.empty() && connection_.hasWork()) {
            connection_.resume();  // the next turn, as the server gives it
            continue;
        }
        if (out.empty()) break;
        // The bytes are copied before sent() tells the connection that they have gone.
        pending_.insert(pending_.end(), out.begin(), out.end());
        connection_.sent(out.size());
        connection_.resume();
    }
    std::size_t pos = 0;
    // Only whole PDUs are taken. A tail shorter than a header, or than the length its header
    // announces, stays in pending_ for the next call.
    while (pending_.size() - pos >= kHeaderLength) {
        Pdu pdu;
        std::memcpy(pdu.header.data(), pending_.data() + pos, kHeaderLength);
        const std::size_t length = dataLength(pdu.header);
        const std::size_t total = kHeaderLength + ahsLength(pdu.header) + padded(length);
        if (pending_.size() - pos < total) break;
        const auto* data = pending_.data() + pos + kHeaderLength + ahsLength(pdu.header);
        pdu.data.assign(data, data + length);
        // Status-bearing answers move ExpStatSN on, as an initiator tracks it.
        expStatSn = std::max(expStatSn, pdu.u32(from_target::kStatSn) + 1);
        pdus.push_back(std::move(pdu));
        pos += total;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return pdus;
}

Header Initiator::header(std::uint8_t opcode, bool immediateDelivery) {
    Header h{};
    h[bhs::kOpcode] = static_cast<std::uint8_t>(opcode | (immediateDelivery ? kImmediateBit : 0));
    h[bhs::kFlags] = kFinalBit;
    put32(h, bhs::kInitiatorTaskTag, nextItt++);
    put32(h, from_initiator::kCmdSn, cmdSn);
    put32(h, from_initiator::kExpStatSn, expStatSn);
    return h;
}

std::vector<Pdu> Initiator::loginRequest(std::span<const std::uint8_t> keys, std::uint8_t csg, std::uint8_t nsg,
                                         bool transit) {
    Header h = header(op::kLoginRequest, true);
    // The current stage sits in bits 2 and 3 and the next one in bits 0 and 1, which stay zero
    // without a transit. Stage 1 to stage 3 with transit gives 0x80 | 0x04 | 0x03 = 0x87.
    h[bhs::kFlags] = static_cast<std::uint8_t>((transit ? kTransitBit : 0) | csg << 2 | (transit ? nsg : 0));
    std::memcpy(h.data() + login_request::kIsid, isid.data(), isid.size());
    return send(h, keys);
}

Pdu Initiator::logIn(std::initializer_list<std::string> operational, std::string targetName,
                     std::string initiatorName) {
    auto first = loginRequest(text({"InitiatorName=" + initiatorName, "TargetName=" + targetName,
                                    "SessionType=Normal", "AuthMethod=None"}),
                              0, 1, true);
    // A refused first stage ends the login here, and its answer goes back so that the caller can
    // read the status. No answer at all gives an empty Pdu.
    if (first.empty() || first.back().header[login_response::kStatusClass] != 0) return first.empty() ? Pdu{} : first.back();
    std::vector<std::uint8_t> keys;
    for (const std::string& pair : operational) {
        keys.insert(keys.end(), pair.begin(), pair.end());
        keys.push_back(0);
    }
    auto second = loginRequest(keys, 1, 3, true);
    if (second.empty()) return Pdu{};
    auto declared = second.back().keys();
    // Without the key in the final answer peerMaxRecv keeps its earlier value.
    if (declared.count("MaxRecvDataSegmentLength")) peerMaxRecv = std::stoul(declared["MaxRecvDataSegmentLength"]);
    return second.back();
}

ScsiResult Initiator::command(std::initializer_list<std::uint8_t> cdb, std::uint32_t expected, bool read,
                              std::vector<std::uint8_t> dataOut, std::uint64_t lun, std::size_t immediate) {
    Header h = header(op::kScsiCommand);
    const bool write = !dataOut.empty();
    // Data to send makes the command a write even though `read` is true by default.
    h[bhs::kFlags] = static_cast<std::uint8_t>(kFinalBit | (read && !write ? kReadBit : 0) | (write ? kWriteBit : 0));
    put16(h, scsi_command::kLun, static_cast<std::uint32_t>(lun & 0x3FFF));
    put32(h, scsi_command::kExpectedDataTransferLength, expected);
    std::copy(cdb.begin(), cdb.end(), h.begin() + scsi_command::kCdb);
    const std::uint32_t itt = get32(h, bhs::kInitiatorTaskTag);
    // The header already holds the old number; the next command needs the one after it.
    ++cmdSn;
    const std::size_t first = std::min(immediate, dataOut.size());
    ScsiResult result;
    std::vector<Pdu> answers = send(h, std::span(dataOut).first(first));
    // Answer each R2T with the data it asks for, in one Data-Out each.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Pdu& pdu = answers[i];
        result.pdus.push_back(pdu);
        if (pdu.opcode() == op::kR2t) {
            const std::uint32_t offset = pdu.u32(r2t::kBufferOffset);
            const std::uint32_t length = pdu.u32(r2t::kDesiredDataTransferLength);
            Header out{};
            out[bhs::kOpcode] = op::kDataOut;
            out[bhs::kFlags] = kFinalBit;
            put32(out, bhs::kInitiatorTaskTag, itt);
            put32(out, data_out::kTargetTransferTag, pdu.u32(r2t::kTargetTransferTag));
            put32(out, from_initiator::kExpStatSn, expStatSn);
            put32(out, data_out::kBufferOffset, offset);
            // Both ends are clamped to dataOut. For 1300 bytes, an R2T at offset 1024 for 512
            // bytes gets the last 276, and an offset past the end gets an empty Data-Out.
            const auto slice = std::span(dataOut).subspan(std::min<std::size_t>(offset, dataOut.size()),
                                                          std::min<std::size_t>(length, dataOut.size() - std::min<std::size_t>(offset, dataOut.size())));
            auto more = send(out, slice);
            // The loop goes by index because answers grows here. The insert may move the elements,
            // so `pdu` must not be used after it.
            answers.insert(answers.end(), more.begin(), more.end());
        } else if (pdu.opcode() == op::kDataIn) {
            const std::uint32_t offset = pdu.u32(data_in::kBufferOffset);
            // Growing to the end of each piece lets Data-In arrive in any order; a gap stays zero.
            if (result.data.size() < offset + pdu.data.size()) result.data.resize(offset + pdu.data.size());
            std::copy(pdu.data.begin(), pdu.data.end(), result.data.begin() + offset);
            if (pdu.flags() & kStatusBit) {
                result.status = pdu.header[data_in::kStatus];
                result.residual = pdu.u32(data_in::kResidualCount);
                result.responseFlags = pdu.flags();
            }
        } else if (pdu.opcode() == op::kScsiResponse) {
            result.status = pdu.header[scsi_response::kStatus];
            result.residual = pdu.u32(scsi_response::kResidualCount);
            result.responseFlags = pdu.flags();
            if (pdu.data.size() >= 2) {
                // The response data starts with a two-byte sense length. It is cut to the bytes
                // that really follow, so a length too large cannot read past the segment.
                const std::size_t n = std::min<std::size_t>(get16(pdu.data, 0), pdu.data.size() - 2);
                result.sense.assign(pdu.data.begin() + 2, pdu.data.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            }
        }
    }
    return result;
}

}  // namespace target_test
