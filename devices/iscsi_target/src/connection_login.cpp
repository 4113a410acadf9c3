// The login phase: security negotiation (AuthMethod None, or CHAP with MD5
// when the target has an account), then the operational keys, then the
// full feature phase.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "iscsi_target/connection.h"

namespace target {
namespace {

// The first match wins, so of a repeated key this sees one value, while loginKeys walks over every
// pair. The pointer leads into the caller's vector and holds as long as that vector is left alone;
// null means the key was not sent.
const KeyValue* find(const std::vector<KeyValue>& keys, std::string_view key) {
    for (const KeyValue& pair : keys) {
        if (pair.key == key) return &pair;
    }
    return nullptr;
}

// RFC 3720 3.2.6.1: iSCSI names are at most 223 bytes and printable.
bool plausibleName(std::string_view name) {
    // Space (0x20) counts as unprintable here, and an empty name is refused like one that is too
    // long.
    return !name.empty() && name.size() <= 223 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// The mask drops everything above the two stage bits, so a caller shifts first to reach the
// current stage: flags 0x87 give 0x21 & 3 = 1 as the current stage, and unshifted 0x87 & 3 = 3 as
// the next.
Stage stageOf(std::uint8_t bits) { return static_cast<Stage>(bits & 0x03); }

// HOST:PORT without the port: the initiator's address, whatever port it
// comes from.
std::string addressOf(const std::string& peer) {
    // The last colon splits, so a host that contains colons itself keeps them. The CHAP throttle
    // is keyed on the result; with the port left in, each new connection would look like a new
    // peer.
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

// One call handles one login PDU: check the flags, pin or compare the identifiers, collect the key
// text, and once it is complete answer it. The stage moves only when the initiator asks for it and
// loginKeys does not object.
void Connection::loginRequest(const Header& h, std::span<const std::uint8_t> data) {
    const std::uint8_t flags = h[bhs::kFlags];
    const Stage current = stageOf(flags >> 2);
    const Stage next = stageOf(flags);
    const bool transit = (flags & kTransitBit) != 0;
    const bool more = (flags & kContinueBit) != 0;

    if (!immediate(h)) return loginFailed(h, login::kInitiatorError, "a login request without the immediate flag");
    // Version-max and version-min must both admit version 0.
    if (h[login_request::kVersionMin] != 0) return loginFailed(h, login::kUnsupportedVersion, "the initiator needs a newer iSCSI");
    // Stage 2 is reserved, and a transit must go strictly forward: 0 to 1, 0 to 3 and 1 to 3 pass,
    // 1 to 1 does not. The next stage counts only with the transit bit, and a request cannot both
    // announce more keys and leave the stage.
    if (current == Stage::FullFeature || static_cast<std::uint8_t>(current) == 2 ||
        (transit && (static_cast<std::uint8_t>(next) == 2 || next <= current)) || (transit && more)) {
        return loginFailed(h, login::kInitiatorError, "a login request with impossible stages");
    }
    // The ISID, CID and TSIH are fixed by the first PDU of the login, also
    // when its keys continue over several PDUs.
    if (firstLogin_ && !loginBegun_) {
        // firstLogin_ stays true until the first complete set of keys is accepted, so this second
        // flag is what sends a continuation PDU to the comparison below instead of pinning the
        // values again.
        loginBegun_ = true;
        std::memcpy(isid_.data(), h.data() + login_request::kIsid, isid_.size());
        cid_ = get16(h, login_request::kCid);
        // Answers are numbered from what the initiator expects: with ExpStatSN 100 the first
        // response carries 100 and the next 101.
        statSn_ = get32(h, from_initiator::kExpStatSn);
        expCmdSn_ = get32(h, from_initiator::kCmdSn);
        stage_ = current;
        // Tested after the counters are taken, so that even this refusal carries the StatSN the
        // initiator waits for.
        if (get16(h, login_request::kTsih) != 0) {
            return loginFailed(h, login::kNoSuchSession, "a login to add a connection to a session (one per session)");
        }
    } else if (std::memcmp(isid_.data(), h.data() + login_request::kIsid, isid_.size()) != 0 ||
               get16(h, login_request::kCid) != cid_ || get16(h, login_request::kTsih) != 0) {
        return loginFailed(h, login::kInitiatorError, "the login changed its ISID, TSIH or CID midway");
    }
    // After a granted transit stage_ already holds the next stage, so the initiator must go on
    // there; after a withheld one it must stay where it was.
    if (current != stage_) {
        return loginFailed(h, login::kInitiatorError, "a login request in the wrong stage");
    }
    // An initiator may open directly in the operational stage. The test asks the settings and not
    // just chap_, because on a first request firstLoginRequest has not yet set chap_ to waiting.
    if (current == Stage::Operational && portal_.settings().chap && chap_ != Chap::Done) {
        return loginFailed(h, login::kAuthenticationFailed, "it skipped CHAP authentication");
    }
    stage_ = current;

    // The sum covers all PDUs of one continued request and is checked before the text grows;
    // exactly kMaxTextLength bytes still pass.
    if (pendingText_.size() + data.size() > kMaxTextLength) {
        return loginFailed(h, login::kInitiatorError, "the login keys run past the target's bound");
    }
    pendingText_.insert(pendingText_.end(), data.begin(), data.end());
    // Nothing is parsed until the last PDU, since a key or value may be split between two of them.
    if (more) {
        // An empty answer asks for the rest of the keys.
        loginResponse(h, static_cast<std::uint8_t>(static_cast<std::uint8_t>(current) << 2), login::kSuccess, {});
        return;
    }
    auto keys = parseText(pendingText_);
    pendingText_.clear();
    if (!keys) return loginFailed(h, login::kInitiatorError, "malformed login keys");

    std::vector<std::uint8_t> reply;
    if (firstLogin_) {
        // A value here means the refusal has already been sent, so there is nothing left but to
        // return. loginKeys below works differently: it hands back a status and leaves the sending
        // to this method.
        if (auto refused = firstLoginRequest(h, *keys)) return;
        firstLogin_ = false;
        if (normal_) appendText(reply, "TargetPortalGroupTag", std::to_string(kPortalGroupTag));
    }
    bool mayTransit = true;
    // The fallback text fits the one refusal that sets no refusal_: a security key that arrives
    // outside the security stage.
    if (auto status = loginKeys(h, *keys, reply, mayTransit)) {
        return loginFailed(h, *status, refusal_.empty() ? "security keys outside the security stage" : refusal_);
    }
    if (reply.size() > kLoginDataSegmentLength) {
        return loginFailed(h, login::kInitiatorError, "the login keys need an answer longer than one PDU");
    }

    // Without a granted transit the next-stage bits stay zero. Going from stage 0 to 1 the reply
    // flags are 0x81; while CHAP is still pending the same request gets 0x00.
    const bool transitNow = transit && mayTransit;
    std::uint8_t replyFlags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(current) << 2);
    if (transitNow) replyFlags |= kTransitBit | static_cast<std::uint8_t>(next);
    if (transitNow && next == Stage::FullFeature) {
        // The session is opened before the answer because loginResponse puts tsih_ into the final
        // response.
        tsih_ = portal_.openSession(*this);
        loginResponse(h, replyFlags, login::kSuccess, reply);
        enterFullFeature();
        return;
    }
    loginResponse(h, replyFlags, login::kSuccess, reply);
    if (transitNow) stage_ = next;
}

// The first request names the initiator, the session type and the target.
std::optional<std::uint16_t> Connection::firstLoginRequest(const Header& h, const std::vector<KeyValue>& keys) {
    // Each refusal in this method calls loginFailed itself, and the returned status only tells the
    // caller to stop. The name comes first because the allow list, the throttle and the log all
    // use it.
    const KeyValue* initiator = find(keys, "InitiatorName");
    if (!initiator || !plausibleName(initiator->value)) {
        loginFailed(h, login::kMissingParameter, "a login without a valid InitiatorName");
        return login::kMissingParameter;
    }
    // Stored before the remaining checks, so that loginFailed can name the initiator in its log
    // line.
    initiatorName_ = initiator->value;
    const KeyValue* type = find(keys, "SessionType");
    if (type && type->value != "Normal" && type->value != "Discovery") {
        loginFailed(h, login::kSessionTypeUnsupported, "an unknown session type " + quoted(type->value));
        return login::kSessionTypeUnsupported;
    }
    // A missing SessionType means a normal session. A discovery session skips the target lookup.
    normal_ = !type || type->value == "Normal";
    if (normal_) {
        const KeyValue* name = find(keys, "TargetName");
        if (!name) {
            loginFailed(h, login::kMissingParameter, "a normal session without a TargetName");
            return login::kMissingParameter;
        }
        // target_ is the index by which the SCSI side later picks the library and the target's
        // name.
        const auto target = portal_.findTarget(name->value);
        if (!target) {
            loginFailed(h, login::kNotFound, "no target named " + quoted(name->value));
            return login::kNotFound;
        }
        target_ = *target;
    }
    // An empty list admits every initiator. The check stands before the throttle, so an initiator
    // that is not listed never reaches it.
    const auto& allowed = portal_.settings().allowed;
    if (!allowed.empty() && std::none_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
            return sameName(a, initiatorName_);
        })) {
        loginFailed(h, login::kForbidden, "the initiator is not on the --allow list");
        return login::kForbidden;
    }
    if (portal_.settings().chap) {
        // Turned away without a log line: the failure that made it wait was
        // logged, and the next one says how many were turned away.
        if (auto wait = portal_.chapThrottle().waitLeft(initiatorName_, addressOf(peer_), portal_.now())) {
            // Must be set before the call, since loginFailed reads it to decide about the log
            // line.
            quietRefusal_ = true;
            loginFailed(h, login::kServiceUnavailable, "CHAP failed before; wait " + std::to_string(wait->count()) + " s");
            return login::kServiceUnavailable;
        }
        // From here on loginKeys withholds every transit until checkChapResponse sets Done.
        chap_ = Chap::AwaitAlgorithm;
    }
    return std::nullopt;
}

// Answers the keys of one request; a login that cannot go on gets the status.
std::optional<std::uint16_t> Connection::loginKeys(const Header&, const std::vector<KeyValue>& keys,
                                                   std::vector<std::uint8_t>& reply, bool& mayTransit) {
    // CHAP_N and CHAP_R are separate pairs and may come in either order, so the loop only notes
    // them and the check waits until all keys have been seen.
    bool sawChapResponse = false;
    for (const KeyValue& pair : keys) {
        if (pair.key == "AuthMethod" || pair.key.starts_with("CHAP_")) {
            if (auto status = securityKey(pair, reply, sawChapResponse)) return status;
            continue;
        }
        // Declarations (InitiatorName, MaxRecvDataSegmentLength, ...) are answered with nothing.
        if (auto answer = answerOperational(pair, settled_)) appendText(reply, pair.key, *answer);
    }
    if (sawChapResponse) {
        if (auto status = checkChapResponse(keys)) return status;
    }
    // Each side declares its own receive limit, so this goes out unasked, once per login, with the
    // first operational answer.
    if (stage_ == Stage::Operational && !declaredLimits_) {
        appendText(reply, "MaxRecvDataSegmentLength", std::to_string(kOurMaxRecvDataSegmentLength));
        declaredLimits_ = true;
    }
    // Runs after the CHAP check, so the request that brings a correct response can leave the stage
    // in the same exchange.
    if (chap_ == Chap::AwaitAlgorithm || chap_ == Chap::AwaitResponse) mayTransit = false;
    return std::nullopt;
}

std::optional<std::uint16_t> Connection::securityKey(const KeyValue& pair, std::vector<std::uint8_t>& reply,
                                                     bool& sawChapResponse) {
    // Returns with refusal_ still empty, which is how loginRequest picks its fallback text.
    if (stage_ != Stage::Security) return login::kInitiatorError;
    const bool wantChap = portal_.settings().chap.has_value();
    if (pair.key == "AuthMethod") {
        // The target accepts exactly one method. With an account, an offer of CHAP,None settles on
        // CHAP and None alone is refused.
        const char* method = wantChap ? "CHAP" : "None";
        if (!listHas(pair.value, method)) {
            refusal_ = "it offers AuthMethod " + quoted(pair.value) + ", the target needs " + method;
            return login::kAuthenticationFailed;
        }
        appendText(reply, "AuthMethod", method);
        return std::nullopt;
    }
    // Set in advance for the failing returns below and cleared where a key is accepted; a leftover
    // text would be logged as the reason for a later, unrelated refusal.
    refusal_ = "CHAP keys out of turn, or without MD5 (CHAP_A=5)";
    if (!wantChap) return login::kAuthenticationFailed;
    if (pair.key == "CHAP_A") {
        // CHAP_A is taken once: it moves chap_ to AwaitResponse, so a second one is refused.
        if (chap_ != Chap::AwaitAlgorithm || !listHas(pair.value, "5")) return login::kAuthenticationFailed;
        refusal_.clear();
        std::array<std::uint8_t, 1> id{};
        portal_.random(id);
        chapId_ = id[0];
        portal_.random(chapChallenge_);
        appendText(reply, "CHAP_A", "5");
        appendText(reply, "CHAP_I", std::to_string(chapId_));
        appendText(reply, "CHAP_C", encodeHex(chapChallenge_));
        chap_ = Chap::AwaitResponse;
        return std::nullopt;
    }
    if (pair.key == "CHAP_N" || pair.key == "CHAP_R") {
        if (chap_ != Chap::AwaitResponse) return login::kAuthenticationFailed;
        refusal_.clear();
        // Either key alone is enough to start the check, which then finds the other missing and
        // refuses the login.
        sawChapResponse = true;
        return std::nullopt;
    }
    // CHAP_I and CHAP_C from the initiator ask the target to authenticate
    // itself; this target has no secret of its own to answer with.
    refusal_ = "the initiator asks for mutual CHAP, which this target does not offer";
    return login::kAuthenticationFailed;
}

std::optional<std::uint16_t> Connection::checkChapResponse(const std::vector<KeyValue>& keys) {
    // The account exists here, because securityKey refuses CHAP keys when none is configured.
    const ChapAccount& account = *portal_.settings().chap;
    const KeyValue* name = find(keys, "CHAP_N");
    const KeyValue* response = find(keys, "CHAP_R");
    // A missing or undecodable response leaves no digest and ends in the same refusal as a wrong
    // secret.
    const auto digest = response ? decodeHex(response->value) : std::nullopt;
    // Has to be computed before the challenge is overwritten by the next statement.
    const auto expected = chapDigest(chapId_, account.secret, chapChallenge_);
    // A challenge answers once: a second try needs a new login.
    portal_.random(chapChallenge_);
    if (!name || !digest || name->value != account.user || !sameDigest(*digest, expected)) {
        // waitLeft, failed and succeeded must be given the same name and port-less address, or a
        // failure would be counted for one peer and looked up for another.
        const auto failure = portal_.chapThrottle().failed(initiatorName_, addressOf(peer_), portal_.now());
        refusal_ = "CHAP user or secret does not match";
        // With 3 failures, 2 logins turned away and a wait of 8 s the text ends in "(3 failures in
        // a row, 2 logins turned away while waiting); its next login is taken after 8 s". A first
        // failure gets no parenthesis.
        if (failure.failures > 1) {
            refusal_ += " (" + std::to_string(failure.failures) + " failures in a row";
            if (failure.refusedWhileWaiting > 0) {
                refusal_ += ", " + std::to_string(failure.refusedWhileWaiting) + " logins turned away while waiting";
            }
            refusal_ += ")";
        }
        refusal_ += "; its next login is taken after " + std::to_string(failure.wait.count()) + " s";
        // Silences the log line only; the initiator still gets its status.
        quietRefusal_ = !failure.worthALogLine;
        chap_ = Chap::AwaitAlgorithm;
        return login::kAuthenticationFailed;
    }
    portal_.chapThrottle().succeeded(initiatorName_, addressOf(peer_));
    chap_ = Chap::Done;
    return std::nullopt;
}

// Every login answer goes through here, refusals included, and each uses up one StatSN.
void Connection::loginResponse(const Header& request, std::uint8_t flags, std::uint16_t status,
                               std::span<const std::uint8_t> keys) {
    Header h = responseHeader(op::kLoginResponse, initiatorTaskTag(request));
    h[bhs::kFlags] = flags;
    std::memcpy(h.data() + login_response::kIsid, request.data() + login_request::kIsid, isid_.size());
    // The TSIH stays zero until the response that completes the login. Only a granted transit to
    // full feature sets both low bits.
    put16(h, login_response::kTsih, status == login::kSuccess && (flags & 0x03) == 3 ? tsih_ : 0);
    put32(h, from_target::kStatSn, statSn_++);
    put32(h, from_target::kExpCmdSn, expCmdSn_);
    // Both ends of the window count: with ExpCmdSN 10 and a window of 32 commands, MaxCmdSN would
    // be 41. Login requests are immediate, so they do not move expCmdSn_.
    advertisedMaxCmdSn_ = expCmdSn_ + kCommandWindow - 1;
    put32(h, from_target::kMaxCmdSn, advertisedMaxCmdSn_);
    put16(h, login_response::kStatusClass, status);  // class, then detail
    emit(h, keys);
}

void Connection::loginFailed(const Header& request, std::uint16_t status, const std::string& why) {
    // A connection that is already closed gets neither a second answer nor a second log line.
    if (phase_ == Phase::Closed) return;
    const std::string who = initiatorName_.empty() ? "login" : "login of " + quoted(initiatorName_);
    if (!quietRefusal_) portal_.log(who + " from " + peer_ + " refused: " + why);
    Header copy = request;
    copy[bhs::kFlags] = 0;
    // Sent before the close, so the initiator learns the status. Zero flags also keep the TSIH at
    // zero.
    loginResponse(copy, 0, status, {});
    closeQuietly("login refused");
}

void Connection::enterFullFeature() {
    phase_ = Phase::FullFeature;
    // A new I_T nexus sees the power on, as a real device reports it.
    if (normal_) attention_ = scsi::kPowerOn;
    portal_.log("session " + std::to_string(tsih_) + " of " + quoted(initiatorName_) + " from " + peer_ +
                " started (" + (normal_ ? "normal" : "discovery") + ")");
}

}  // namespace target
