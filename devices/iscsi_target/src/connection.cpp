#include "iscsi_target/connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace target {

Connection::Connection(Portal& portal, std::string peer, std::string portalAddress)
    : portal_(portal), peer_(std::move(peer)), portalAddress_(std::move(portalAddress)) {
    portal_.attach(*this);
}

Connection::~Connection() {
    portal_.removeBacklog(backlog_);
    portal_.detach(*this);
}

void Connection::receive(std::span<const std::uint8_t> bytes) {
    if (phase_ == Phase::Closed) return;
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    work();
}

void Connection::resume() { work(); }

// A connection whose answers are not taken stops taking input; so does one
// with answers waiting while the portal's connections together hold their
// bound, and a connection with nothing waiting still gets its turn.
bool Connection::mayTakeInput() const {
    if (phase_ == Phase::Closed || backlog_ >= kOutputBacklog) return false;
    return backlog_ == 0 || portal_.backlog() < kPortalBacklog;
}

bool Connection::hasWork() const {
    if (!mayTakeInput()) return false;
    const std::size_t available = in_.size() - consumed_;
    if (available < kHeaderLength) return false;
    Header h;
    std::memcpy(h.data(), in_.data() + consumed_, kHeaderLength);
    // A header refused before its data is work too: the refusal.
    return dataLength(h) > kOurMaxRecvDataSegmentLength ||
           available >= kHeaderLength + ahsLength(h) + padded(dataLength(h));
}

std::size_t Connection::readRoom() const {
    if (!mayTakeInput()) return 0;
    // Whatever was read past the PDUs answered so far waits in in_; it never
    // holds more than one PDU and one read.
    const std::size_t waiting = in_.size() - consumed_;
    const std::size_t bound = kHeaderLength + std::size_t{255} * 4 + kOurMaxRecvDataSegmentLength + kMaxReadChunk;
    return waiting >= bound ? 0 : std::min(kMaxReadChunk, bound - waiting);
}

std::span<const std::uint8_t> Connection::output() const {
    if (out_.empty() || finished_) return {};
    return std::span(out_.front()).subspan(outSent_);
}

void Connection::sent(std::size_t bytes) {
    if (out_.empty()) return;
    bytes = std::min(bytes, out_.front().size() - outSent_);
    outSent_ += bytes;
    backlog_ -= bytes;
    portal_.removeBacklog(bytes);
    sentTotal_ += bytes;
    while (!answerEnds_.empty() && answerEnds_.front() <= sentTotal_) answerEnds_.pop_front();
    if (outSent_ == out_.front().size()) {
        if (out_.front().capacity() <= kKeptOutputBytes && out_.front().capacity() > spare_.capacity()) {
            spare_ = std::move(out_.front());
            spare_.clear();
        }
        out_.pop_front();
        outSent_ = 0;
    }
    if (out_.empty() && phase_ == Phase::Closed) finished_ = true;
}

void Connection::end(const std::string& reason) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::FullFeature) {
        portal_.log("session " + std::to_string(tsih_) + " of " + quoted(initiatorName_) + " from " + peer_ +
                    " ended: " + reason);
        phase_ = Phase::Closed;
        portal_.sessionEnded(*this);
    } else {
        portal_.log("connection from " + peer_ + " closed: " + reason);
    }
    closeQuietly(reason);
}

void Connection::closeQuietly(const std::string& reason) {
    phase_ = Phase::Closed;
    endReason_ = reason;
    write_.reset();
    if (out_.empty()) finished_ = true;
}

void Connection::fail(const std::string& reason) {
    end(reason);
    finished_ = true;
}

void Connection::work() {
    for (std::size_t taken = 0; taken < kPdusPerTurn && mayTakeInput() && takePdu(); ++taken) {
    }
    if (consumed_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    // An idle connection holds no input room: it grows while a PDU arrives.
    if (in_.empty() && in_.capacity() > 0) std::vector<std::uint8_t>().swap(in_);
}

// One PDU off the front of the input, once all of it is there.
bool Connection::takePdu() {
    const std::size_t available = in_.size() - consumed_;
    if (available < kHeaderLength) return false;
    Header h;
    std::memcpy(h.data(), in_.data() + consumed_, kHeaderLength);
    if (!headerAcceptable(h)) return false;
    const std::size_t ahs = ahsLength(h);
    const std::size_t total = kHeaderLength + ahs + padded(dataLength(h));
    if (available < total) return false;
    auto data = std::span<const std::uint8_t>(in_).subspan(consumed_ + kHeaderLength + ahs, dataLength(h));
    consumed_ += total;
    tookCommand_ = false;
    dispatch(h, data);
    // Its answers hold a place in the window until they have gone out.
    if (tookCommand_ && emitted_ > sentTotal_) answerEnds_.push_back(emitted_);
    return true;
}

// Checked before any of the data segment is waited for.
bool Connection::headerAcceptable(const Header& h) {
    const std::uint32_t limit = phase_ == Phase::Login ? kLoginDataSegmentLength : kOurMaxRecvDataSegmentLength;
    if (dataLength(h) > limit) {
        fail("a PDU announced a data segment of " + std::to_string(dataLength(h)) + " bytes, more than the " +
             std::to_string(limit) + " negotiated");
        return false;
    }
    return true;
}

void Connection::dispatch(const Header& h, std::span<const std::uint8_t> data) {
    const std::uint8_t opcode = opcodeOf(h);
    if (phase_ == Phase::Login) {
        if (opcode != op::kLoginRequest) {
            loginFailed(h, login::kInvalidDuringLogin, "a PDU other than a login request arrived during login");
            return;
        }
        loginRequest(h, data);
        return;
    }
    if (logoutSent_) return;  // nothing more after the logout answer
    switch (opcode) {
        case op::kNopOut: nopOut(h, data); return;
        case op::kScsiCommand:
            if (!normal_) return rejectPdu(h, reject_reason::kProtocolError);
            scsiCommand(h, data);
            return;
        case op::kDataOut: dataOut(h, data); return;
        case op::kTaskRequest:
            if (!normal_) return rejectPdu(h, reject_reason::kProtocolError);
            taskRequest(h);
            return;
        case op::kTextRequest: textRequest(h, data); return;
        case op::kLogoutRequest: logoutRequest(h); return;
        case op::kLoginRequest:  // the login phase is over
        case op::kSnack:         // ErrorRecoveryLevel 0
            rejectPdu(h, reject_reason::kProtocolError);
            return;
        default: rejectPdu(h, reject_reason::kCommandNotSupported); return;
    }
}

// CmdSN rules (RFC 7143 4.2.2.1): a non-immediate command must be the next
// one expected and within the MaxCmdSN sent, else it is dropped (it lies
// outside the window, or repeats one already taken). An immediate command
// carries the next CmdSN without taking it; the RFC lets a target take only
// some of those, and here they take a place in the same window, so that a
// pipeline of them is as bounded as any other. A task management request
// and a logout (`immediateAlways`) are always taken.
bool Connection::acceptCommandNumber(const Header& h, bool immediateAlways) {
    if (immediate(h)) {
        if (!immediateAlways && answersWaiting() >= kCommandWindow) return false;
        tookCommand_ = true;
        return true;
    }
    const std::uint32_t sn = get32(h, from_initiator::kCmdSn);
    if (sn != expCmdSn_ || serialBefore(advertisedMaxCmdSn_, sn)) return false;
    ++expCmdSn_;
    tookCommand_ = true;
    return true;
}

// The window closes by each command whose answers wait to go out.
std::uint32_t Connection::maxCmdSn() {
    // A write waiting for its data closes the window behind it.
    if (write_) return expCmdSn_ - 1;
    const auto waiting = static_cast<std::uint32_t>(std::min<std::size_t>(answersWaiting(), kCommandWindow));
    const std::uint32_t max = expCmdSn_ + kCommandWindow - 1 - waiting;
    if (serialBefore(advertisedMaxCmdSn_, max)) advertisedMaxCmdSn_ = max;
    return advertisedMaxCmdSn_;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the opcode, then the task tag, in the header's order
Header Connection::responseHeader(std::uint8_t opcode, std::uint32_t itt) {
    Header h{};
    h[bhs::kOpcode] = opcode;
    h[bhs::kFlags] = kFinalBit;
    put32(h, bhs::kInitiatorTaskTag, itt);
    return h;
}

// Target transfer tags of R2Ts and pings: never 0 (no ping outstanding)
// nor the reserved tag.
std::uint32_t Connection::takeTransferTag() {
    const std::uint32_t tag = nextTransferTag_++;
    if (nextTransferTag_ == kReservedTag || nextTransferTag_ == 0) nextTransferTag_ = 1;
    return tag;
}

void Connection::stampSequence(Header& h, bool advanceStatSn) {
    put32(h, from_target::kStatSn, statSn_);
    if (advanceStatSn) ++statSn_;
    put32(h, from_target::kExpCmdSn, expCmdSn_);
    put32(h, from_target::kMaxCmdSn, maxCmdSn());
}

void Connection::emit(const Header& header, std::span<const std::uint8_t> data) {
    Header h = header;
    put24(h, bhs::kDataSegmentLength, static_cast<std::uint32_t>(data.size()));
    // The front piece may be on its way out: it is never added to.
    if (out_.size() < 2) out_.push_back(std::exchange(spare_, {}));
    std::vector<std::uint8_t>& piece = out_.back();
    const std::size_t before = piece.size();
    // Grown once for a long Data-In, not step by step as it is appended.
    const std::size_t needed = before + h.size() + padded(data.size());
    if (needed > piece.capacity()) piece.reserve(std::max(needed, 2 * piece.capacity()));
    piece.insert(piece.end(), h.begin(), h.end());
    piece.insert(piece.end(), data.begin(), data.end());
    piece.resize(piece.size() + padded(data.size()) - data.size(), 0);
    const std::size_t added = piece.size() - before;
    backlog_ += added;
    portal_.addBacklog(added);
    emitted_ += added;
}

void Connection::rejectPdu(const Header& rejected, std::uint8_t reason) {
    Header h = responseHeader(op::kReject, kReservedTag);
    h[reject::kReason] = reason;
    stampSequence(h, true);
    emit(h, rejected);
}

void Connection::nopOut(const Header& h, std::span<const std::uint8_t> data) {
    const std::uint32_t itt = initiatorTaskTag(h);
    const std::uint32_t ttt = get32(h, nop_out::kTargetTransferTag);
    if (ttt != kReservedTag && ttt == pingTag_) pingTag_ = 0;  // the answer to our ping
    if (itt == kReservedTag) {
        if (!immediate(h)) rejectPdu(h, reject_reason::kProtocolError);
        return;
    }
    if (!acceptCommandNumber(h)) return;
    Header reply = responseHeader(op::kNopIn, itt);
    std::memcpy(reply.data() + nop_in::kLun, h.data() + nop_out::kLun, kLunLength);
    put32(reply, nop_in::kTargetTransferTag, kReservedTag);
    stampSequence(reply, true);
    emit(reply, data.first(std::min<std::size_t>(data.size(), settled_.peerMaxRecvDataSegmentLength)));
}

void Connection::ping() {
    if (phase_ != Phase::FullFeature || pingTag_ != 0) return;
    pingTag_ = takeTransferTag();
    Header h = responseHeader(op::kNopIn, kReservedTag);
    put32(h, nop_in::kTargetTransferTag, pingTag_);
    stampSequence(h, false);  // a NOP-In with the reserved tag takes no StatSN
    emit(h);
}

void Connection::textRequest(const Header& h, std::span<const std::uint8_t> data) {
    if (!acceptCommandNumber(h)) return;
    const std::uint32_t itt = initiatorTaskTag(h);
    if (pendingText_.size() + data.size() > kMaxTextLength) {
        fail("the text request's keys run past " + std::to_string(kMaxTextLength) + " bytes");
        return;
    }
    pendingText_.insert(pendingText_.end(), data.begin(), data.end());
    Header reply = responseHeader(op::kTextResponse, itt);
    put32(reply, text_response::kTargetTransferTag, kReservedTag);
    if ((h[bhs::kFlags] & kContinueBit) != 0) {
        // More keys follow: an empty answer asks for them.
        reply[bhs::kFlags] = 0;
        put32(reply, text_response::kTargetTransferTag, 1);
        stampSequence(reply, true);
        emit(reply);
        return;
    }
    auto keys = parseText(pendingText_);
    pendingText_.clear();
    if (!keys) return rejectPdu(h, reject_reason::kProtocolError);
    std::vector<std::uint8_t> answer;
    for (const KeyValue& pair : *keys) {
        if (pair.key == "SendTargets") {
            // A discovery session may ask for every target, or one by name; a
            // normal session only for its own (an empty value, or its name).
            const auto& targets = portal_.targets();
            for (std::size_t t = 0; t < targets.size(); ++t) {
                const bool all = pair.value == "All" && !normal_;
                const bool named = pair.value == targets[t].name && (!normal_ || t == target_);
                const bool ours = pair.value.empty() && (!normal_ || t == target_);
                if (all || named || ours) {
                    appendText(answer, "TargetName", targets[t].name);
                    appendText(answer, "TargetAddress", portalAddress_ + "," + std::to_string(kPortalGroupTag));
                }
            }
        } else {
            appendText(answer, pair.key, "NotUnderstood");
        }
    }
    if (answer.size() > settled_.peerMaxRecvDataSegmentLength) answer.clear();
    stampSequence(reply, true);
    emit(reply, answer);
}

void Connection::logoutRequest(const Header& h) {
    if (!acceptCommandNumber(h, true)) return;
    const std::uint8_t reason = h[logout_request::kReasonCode] & 0x7F;
    Header reply = responseHeader(op::kLogoutResponse, initiatorTaskTag(h));
    std::uint8_t response = 0;  // closed successfully
    if (reason == 1 && get16(h, logout_request::kCid) != cid_) response = 1;  // CID not found
    if (reason == 2) response = 2;                                // connection recovery is not supported
    reply[logout_response::kResponse] = response;
    stampSequence(reply, true);
    emit(reply);
    if (response != 0) return;
    logoutSent_ = true;
    end("logout");
}

void Connection::taskRequest(const Header& h) {
    if (!acceptCommandNumber(h, true)) return;
    const std::uint8_t function = h[task_request::kFunction] & 0x7F;
    Header reply = responseHeader(op::kTaskResponse, initiatorTaskTag(h));
    const bool lunZero = addressesLunZero(h, task_request::kLun);
    std::uint8_t response = task::kComplete;
    switch (function) {
        case task::kAbortTask: {
            const std::uint32_t referenced = get32(h, task_request::kReferencedTaskTag);
            if (write_ && write_->itt == referenced) {
                write_.reset();
            } else if (!serialBefore(get32(h, task_request::kRefCmdSn), expCmdSn_)) {
                // Neither running nor already answered.
                response = task::kNoSuchTask;
            }
            break;
        }
        case task::kAbortTaskSet:
        case task::kClearTaskSet:
            if (!lunZero) response = task::kNoSuchLun;
            else write_.reset();
            break;
        case task::kLogicalUnitReset:
            if (!lunZero) response = task::kNoSuchLun;
            else portal_.resetLogicalUnit(target_);
            break;
        case task::kTargetWarmReset: portal_.resetLogicalUnit(target_); break;
        default: response = task::kNotSupported; break;
    }
    reply[task_response::kResponse] = response;
    stampSequence(reply, true);
    emit(reply);
}

void Connection::logicalUnitReset() {
    write_.reset();
    if (normal_ && phase_ == Phase::FullFeature) attention_ = scsi::kDeviceResetOccurred;
}

}  // namespace target
