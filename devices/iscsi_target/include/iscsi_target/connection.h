// One iSCSI connection (and its session: a session has one connection here,
// MaxConnections=1): bytes in, PDUs parsed and answered, bytes out. It
// knows nothing of sockets, so the server, the tests and the fuzzer drive it
// alike.
//
// Bounds, whatever the initiator sends: a PDU header is checked before its
// data segment is waited for, and a segment longer than the negotiated
// limit (8 KiB during login) ends the connection; input is taken only while
// the answers waiting to be sent stay under a bound, for the connection and
// for the portal's connections together; a command's data buffer is what its
// allocation length asks for, capped by the expected length and by 16 MiB (the
// largest READ ELEMENT STATUS), and at most 64 KiB out. Input is held only
// while a PDU is arriving. Each call of receive() or resume() answers a few
// PDUs at most, so that a server can give every connection its turn.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi_target/pdu.h"
#include "iscsi_target/portal.h"
#include "iscsi_target/text.h"
#include "scsi/sense.h"

namespace target {

inline constexpr std::size_t kMaxDataIn = 16u << 20;
inline constexpr std::size_t kMaxDataOut = 64u << 10;
inline constexpr std::size_t kMaxTextLength = 32u << 10;  // Login and Text keys, continued PDUs together
inline constexpr std::size_t kOutputBacklog = 1u << 20;
inline constexpr std::size_t kMaxReadChunk = 64u << 10;
// Commands whose answers have not all gone out yet, immediate ones included.
inline constexpr std::uint32_t kCommandWindow = 8;
// PDUs answered per turn: a deep pipeline waits for the other connections.
inline constexpr std::size_t kPdusPerTurn = 4;
// Answers waiting in all connections of a portal together: past it, only a
// connection with nothing waiting takes input.
inline constexpr std::size_t kPortalBacklog = 16u << 20;
// The portal keeps the room of the last Data-In up to this size for the next
// command (a 20,000-slot status fits); each connection keeps the room of its
// last answer sent up to kKeptOutputBytes.
inline constexpr std::size_t kKeptBufferBytes = 1u << 20;
inline constexpr std::size_t kKeptOutputBytes = 64u << 10;

// One a connection: its members stay grouped by the protocol state they serve, not by size.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): see above
class Connection {
public:
    // `peer` names the initiator's address in log lines; `portalAddress` is
    // HOST:PORT as SendTargets reports it.
    Connection(Portal& portal, std::string peer, std::string portalAddress);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes bytes from the wire and answers every complete PDU, as long as
    // the output backlog allows; the rest stays buffered for resume().
    void receive(std::span<const std::uint8_t> bytes);
    void resume();
    // How many bytes the caller may read and pass in now (0: wait until the
    // output drains or the connection ends).
    std::size_t readRoom() const;
    // A whole PDU waits for its turn (resume() answers it).
    bool hasWork() const;
    // The room its input holds now, for the server's accounting.
    std::size_t inputBytes() const { return in_.capacity(); }

    // The answers waiting to be sent, a piece at a time: the bytes of the
    // piece returned stay where they are until sent() passes them, so a
    // write may be in flight on them while more answers are queued.
    std::span<const std::uint8_t> output() const;
    void sent(std::size_t bytes);
    std::size_t backlog() const { return backlog_; }

    // The connection is over once its last answer is sent; one that failed
    // is over at once, its answers dropped.
    bool finished() const { return finished_; }
    const std::string& endReason() const { return endReason_; }
    // Ends it at once, with a reason for the log.
    void end(const std::string& reason);

    bool loggedIn() const { return phase_ == Phase::FullFeature; }
    // Part of a PDU has arrived, the rest not yet.
    bool midPdu() const { return in_.size() > consumed_; }
    // A NOP-In that asks the initiator to answer; true while one is unanswered.
    void ping();
    bool pingOutstanding() const { return pingTag_ != 0; }

    // For the portal.
    const std::string& initiatorName() const { return initiatorName_; }
    const std::array<std::uint8_t, 6>& isid() const { return isid_; }
    bool normalSession() const { return normal_; }
    // The portal's target this session logged in to (a discovery session: 0).
    std::size_t target() const { return target_; }
    void logicalUnitReset();

private:
    enum class Phase { Login, FullFeature, Closed };
    enum class Chap { Off, AwaitAlgorithm, AwaitResponse, Done };
    struct WriteTask {
        std::uint32_t itt = 0;
        std::uint32_t ttt = 0;
        Header command{};
        std::vector<std::uint8_t> data;
        std::uint32_t expected = 0;
        std::uint32_t burstEnd = 0;  // the offset the current R2T asked up to
        std::uint32_t r2tSn = 0;
    };
    struct Answer {
        std::uint8_t status = 0;
        std::vector<std::uint8_t> sense{};
        std::uint32_t moved = 0;
        bool lost = false;  // the library no longer answers
    };

    void work();
    bool mayTakeInput() const;
    bool takePdu();
    bool headerAcceptable(const Header& h);
    void dispatch(const Header& h, std::span<const std::uint8_t> data);

    // Login (connection_login.cpp).
    void loginRequest(const Header& h, std::span<const std::uint8_t> data);
    std::optional<std::uint16_t> firstLoginRequest(const Header& h, const std::vector<KeyValue>& keys);
    std::optional<std::uint16_t> loginKeys(const Header& h, const std::vector<KeyValue>& keys,
                                           std::vector<std::uint8_t>& reply, bool& mayTransit);
    std::optional<std::uint16_t> securityKey(const KeyValue& pair, std::vector<std::uint8_t>& reply,
                                             bool& sawChapResponse);
    std::optional<std::uint16_t> checkChapResponse(const std::vector<KeyValue>& keys);
    void loginResponse(const Header& request, std::uint8_t flags, std::uint16_t status,
                       std::span<const std::uint8_t> keys);
    void loginFailed(const Header& request, std::uint16_t status, const std::string& why);
    void enterFullFeature();

    // Full feature phase (connection.cpp).
    bool acceptCommandNumber(const Header& h, bool immediateAlways = false);
    std::size_t answersWaiting() const { return answerEnds_.size(); }
    void nopOut(const Header& h, std::span<const std::uint8_t> data);
    void textRequest(const Header& h, std::span<const std::uint8_t> data);
    void logoutRequest(const Header& h);
    void taskRequest(const Header& h);
    void rejectPdu(const Header& h, std::uint8_t reason);

    // SCSI (connection_scsi.cpp).
    void scsiCommand(const Header& h, std::span<const std::uint8_t> data);
    void dataOut(const Header& h, std::span<const std::uint8_t> data);
    void requestData(WriteTask& task);
    void execute(const Header& h, std::span<std::uint8_t> buffer, base::DataDirection direction);
    Answer run(const Header& h, std::span<std::uint8_t> buffer, base::DataDirection direction);
    void respond(const Header& h, const Answer& answer, std::span<const std::uint8_t> dataIn);

    // Writing PDUs.
    Header responseHeader(std::uint8_t opcode, std::uint32_t itt);
    std::uint32_t takeTransferTag();
    void stampSequence(Header& h, bool advanceStatSn);
    void emit(const Header& h, std::span<const std::uint8_t> data = {});
    std::uint32_t maxCmdSn();
    void fail(const std::string& reason);
    void closeQuietly(const std::string& reason);

    Portal& portal_;
    std::string peer_;
    std::string portalAddress_;
    Phase phase_ = Phase::Login;
    bool finished_ = false;
    std::string endReason_;

    std::vector<std::uint8_t> in_;
    std::size_t consumed_ = 0;
    std::deque<std::vector<std::uint8_t>> out_;
    std::size_t outSent_ = 0;  // of out_.front()
    std::size_t backlog_ = 0;
    std::vector<std::uint8_t> spare_;   // a piece sent, its room kept for the next
    // Bytes emitted and sent since the start; where each command's answers end.
    std::uint64_t emitted_ = 0;
    std::uint64_t sentTotal_ = 0;
    std::deque<std::uint64_t> answerEnds_;
    bool tookCommand_ = false;  // the PDU being answered took a place in the window

    // Login.
    bool firstLogin_ = true;    // the first request's keys are not complete yet
    bool loginBegun_ = false;   // its first PDU has come
    Stage stage_ = Stage::Security;
    Chap chap_ = Chap::Off;
    bool declaredLimits_ = false;
    std::uint8_t chapId_ = 0;
    std::array<std::uint8_t, kChapChallengeLength> chapChallenge_{};
    std::string refusal_;  // why the security negotiation failed, for the log
    bool quietRefusal_ = false;  // a repeated CHAP failure, counted into a later log line
    std::vector<std::uint8_t> pendingText_;  // Login or Text keys continued over several PDUs
    std::array<std::uint8_t, 6> isid_{};
    std::uint16_t cid_ = 0;
    std::uint16_t tsih_ = 0;
    std::string initiatorName_;
    bool normal_ = true;
    std::size_t target_ = 0;
    Operational settled_ = operationalDefaults();

    // Sequence numbers.
    std::uint32_t statSn_ = 0;
    std::uint32_t expCmdSn_ = 0;
    std::uint32_t advertisedMaxCmdSn_ = 0;  // the highest MaxCmdSN sent: initiators ignore a lower one

    // Full feature phase.
    std::optional<scsi::Sense> attention_;  // this nexus's unit attention
    std::optional<WriteTask> write_;
    std::uint32_t nextTransferTag_ = 1;
    std::uint32_t pingTag_ = 0;
    bool logoutSent_ = false;
};

}  // namespace target
