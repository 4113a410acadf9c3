// The target's protocol, PDU by PDU, against the simulated library in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "pdu_initiator.h"
#include "iscsi_target/chap.h"

namespace target_test {
namespace {

using namespace target;

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { start(Settings{}); }

    // Builds a fresh library, portal and first connection, and may be called again within a test.
    // Connections are built on the portal and the portal on the unit, so they are torn down in
    // that order before the new ones are made. References from initiator() or open() end here.
    void start(Settings settings) {
        connections.clear();
        initiators.clear();
        portal.reset();
        auto lib = sim::Library::inMemory(sim::defaultShape());
        // An ASSERT leaves start() early, before there is a portal; it works here because the
        // function returns void.
        ASSERT_TRUE(lib) << lib.error().message;
        unit = std::make_unique<LibraryUnit>(std::move(lib.value()));
        portal = std::make_unique<Portal>(std::move(settings), *unit, [this](const std::string& line) { log += line + "\n"; },
                                          countingRandom);
        open();
    }
    // Another connection, its initiator last in `initiators`.
    Initiator& open() {
        // The first address is the initiator's end and the second the target's; discovery later
        // reports the second one back as the target's address.
        connections.push_back(std::make_unique<Connection>(*portal, "127.0.0.1:50000", "127.0.0.1:3260"));
        initiators.push_back(std::make_unique<Initiator>(*connections.back()));
        // The vectors hold pointers, so the objects stay put while further connections are opened
        // and a test may keep this reference.
        return *initiators.back();
    }
    Initiator& initiator() { return *initiators.front(); }
    Connection& connection() { return *connections.front(); }

    // A logged-in session that has taken its power-on attention.
    void ready(Initiator& i, std::initializer_list<std::string> keys = {}) {
        // The header tells whether the login was taken: the opcode must be a login response and
        // its status 0 before a command makes sense.
        Pdu last = i.logIn(keys);
        ASSERT_EQ(last.opcode(), op::kLoginResponse);
        ASSERT_EQ(loginStatus(last.header), 0);
        // A new session's first TEST UNIT READY ends in CHECK CONDITION (0x02) with the power-on
        // attention. Taking it here lets the commands of the test itself be served.
        ASSERT_EQ(i.command({0x00}, 0, false).status, 0x02);  // the power on
    }

    // Members are destroyed in reverse order: initiators, connections, portal, and the unit last,
    // so nothing outlives what it was built on.
    std::unique_ptr<LibraryUnit> unit;
    std::unique_ptr<Portal> portal;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::unique_ptr<Initiator>> initiators;
    // Gathers the lines of every portal that start() makes; start() does not empty it.
    std::string log;
};

std::string senseText(const std::vector<std::uint8_t>& sense) {
    // The fields read below reach up to byte 13, so fixed-format sense shorter than 14 bytes
    // counts as none.
    if (sense.size() < 14) return "none";
    char text[16];
    // Sense key, additional code and qualifier: key 6 with 0x29 and 0x00 gives "06/29/00". The low
    // four bits of byte 2 are the key, the rest are flags.
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", sense[2] & 0x0F, sense[12], sense[13]);
    return text;
}

TEST_F(ConnectionTest, OperationalKeysAreAnsweredWithinTheRfcLimits) {
    struct Case {
        std::string offer;
        std::string answer;
    };
    // Numbers settle on the smaller value (MaxBurstLength 16776192 against 262144), except
    // DefaultTime2Wait, which takes the larger (0 against 2). A value outside the key's range,
    // such as a MaxBurstLength of 100, is rejected, and hex is read like decimal, so 0x10
    // connections still come down to 1.
    const std::vector<Case> cases{
        {"HeaderDigest=CRC32C,None", "None"},   {"DataDigest=CRC32C", "Reject"},
        {"MaxBurstLength=16776192", "262144"},  {"FirstBurstLength=999999", "65536"},
        {"ImmediateData=No", "No"},             {"InitialR2T=No", "Yes"},
        {"MaxConnections=4", "1"},              {"ErrorRecoveryLevel=2", "0"},
        {"DefaultTime2Retain=20", "0"},         {"DefaultTime2Wait=0", "2"},
        {"MaxOutstandingR2T=8", "1"},           {"DataPDUInOrder=No", "Yes"},
        {"X-com.example.Private=1", "NotUnderstood"}, {"MaxBurstLength=100", "Reject"},
        {"ErrorRecoveryLevel=7", "Reject"},     {"MaxConnections=0x10", "1"},
    };
    for (const Case& c : cases) {
        // One login for each offer, so that no answer depends on a key settled in an earlier case.
        start(Settings{});
        Pdu last = initiator().logIn({c.offer});
        ASSERT_EQ(loginStatus(last.header), 0) << c.offer;
        const auto keys = last.keys();
        const std::string key = c.offer.substr(0, c.offer.find('='));
        ASSERT_TRUE(keys.count(key)) << c.offer;
        EXPECT_EQ(keys.at(key), c.answer) << c.offer;
        // The target declares its own receive limit whatever was offered.
        EXPECT_EQ(keys.at("MaxRecvDataSegmentLength"), "65536") << c.offer;
        EXPECT_TRUE(last.flags() & kTransitBit);
        // A session handle other than zero shows that the login made a session, even where the
        // offered key was rejected.
        EXPECT_NE(get16(last.header, login_response::kTsih), 0) << c.offer;
    }
}

TEST_F(ConnectionTest, LoginsThatCannotBeAdmittedAreRefusedWithTheirStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::uint16_t status;
        Settings settings;
        // Zero asks for a new session. Any other value names an existing one, and the case that
        // sends 7 does so when no session exists.
        std::uint16_t tsih = 0;
    };
    const std::string me = "InitiatorName=iqn.2026-12.org.example:host";
    const std::string ours = "TargetName=iqn.2026-12.org.chgr:library";
    // The two AuthMethod cases mirror each other: without an account the target cannot take CHAP,
    // and with one it does not let an initiator in that offers None alone.
    std::vector<Case> cases{
        {"another target", {me, "TargetName=iqn.2026-12.org.example:other", "AuthMethod=None"}, login::kNotFound, {}},
        {"no initiator name", {ours, "AuthMethod=None"}, login::kMissingParameter, {}},
        {"no target name", {me, "AuthMethod=None"}, login::kMissingParameter, {}},
        {"unknown session type", {me, ours, "SessionType=Bulk"}, login::kSessionTypeUnsupported, {}},
        {"CHAP only, target without account", {me, ours, "AuthMethod=CHAP"}, login::kAuthenticationFailed, {}},
        {"None only, target with account", {me, ours, "AuthMethod=None"}, login::kAuthenticationFailed,
         Settings{.chap = ChapAccount{"backup", "a-long-secret-1"}}},
        {"not on the allow list", {me, ours, "AuthMethod=None"}, login::kForbidden,
         Settings{.allowed = {"iqn.2026-12.org.example:other"}}},
        {"a second connection for a session", {me, ours, "AuthMethod=None"}, login::kNoSuchSession, {}, 7},
        {"malformed keys", {me, ours, "AuthMethod"}, login::kInitiatorError, {}},
    };
    for (Case& c : cases) {
        // Each case needs its own portal, since the account and the allow list are given to it on
        // construction.
        start(c.settings);
        std::vector<std::uint8_t> keys;
        for (const std::string& k : c.keys) {
            keys.insert(keys.end(), k.begin(), k.end());
            // A NUL ends each pair, the last one included; the target refuses text without it.
            keys.push_back(0);
        }
        Header h = initiator().header(op::kLoginRequest, true);
        // The low two bits name the next stage and the two above them the current one: from
        // security (0) on to operational (1).
        h[bhs::kFlags] = kTransitBit | 1;
        put16(h, login_request::kTsih, c.tsih);
        auto answers = initiator().send(h, keys);
        // A refusal is one answer that carries the status, and the connection is over afterwards;
        // it is not dropped in silence.
        ASSERT_EQ(answers.size(), 1u) << c.what;
        EXPECT_EQ(loginStatus(answers[0].header), c.status) << c.what;
        EXPECT_TRUE(connection().finished()) << c.what;
        EXPECT_NE(log.find("refused"), std::string::npos) << c.what << "\n" << log;
    }
}

// What an initiator sent reaches the log in one bounded line that cannot
// drive the terminal.
TEST_F(ConnectionTest, ARefusedNameIsLoggedQuotedEscapedAndCut) {
    // An escape sequence that would set a terminal's title, a line break, a quote, and enough
    // filler to pass any sensible length.
    const std::string sent = "iqn.2026-12.org.example:\x1b]0;title\x07\n\"" + std::string(400, 'x');
    EXPECT_EQ(loginStatus(initiator().logIn({}, sent).header), login::kNotFound);
    const std::size_t at = log.find("no target named \"iqn.2026-12.org.example:");
    ASSERT_NE(at, std::string::npos) << log;
    // Taken up to the next line break. Had the one in the name gone out raw, the line would end
    // there and the checks for the escaped quote and the closing dots would fail.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_NE(line.find("\\\""), std::string::npos) << line;  // the quote it sent, escaped
    // The dots stand inside the closing quote, so a cut name is still a complete quoted string.
    EXPECT_TRUE(line.ends_with("...\"")) << line;
    // The name sent has more than 400 characters, so this holds only if it was cut.
    EXPECT_LT(line.size(), 300u) << line;
}

TEST_F(ConnectionTest, AllowListComparesNamesWithoutCase) {
    // The matching entry is second and in capitals, so both the case rule and the search past the
    // first entry are needed.
    start(Settings{.allowed = {"iqn.2026-12.org.example:other", "IQN.2026-12.ORG.EXAMPLE:HOST"}});
    EXPECT_EQ(loginStatus(initiator().logIn().header), 0);
}

TEST_F(ConnectionTest, EachNewNexusSeesThePowerOnOnceAndInquiryPassesIt) {
    Initiator& first = initiator();
    first.logIn();
    // INQUIRY is served while the attention is pending and must not use it up: the TEST UNIT READY
    // that follows still gets it.
    EXPECT_EQ(first.command({0x12, 0, 0, 0, 36, 0}, 36).status, 0x00);
    auto attention = first.command({0x00}, 0, false);
    EXPECT_EQ(attention.status, 0x02);
    EXPECT_EQ(senseText(attention.sense), "06/29/00");
    EXPECT_EQ(first.command({0x00}, 0, false).status, 0x00);

    Initiator& second = open();
    // Both initiators use the same name. Without another ISID this login would replace the first
    // session instead of adding one.
    second.isid[5] = 2;
    second.logIn();
    // REQUEST SENSE reports the attention as its data and clears it.
    auto sense = second.command({0x03, 0, 0, 0, 18, 0}, 18);
    // Status is good because the sense is what the command returns as data, in the same fixed
    // format.
    EXPECT_EQ(sense.status, 0x00);
    EXPECT_EQ(senseText(sense.data), "06/29/00");
    EXPECT_EQ(second.command({0x00}, 0, false).status, 0x00);
}

// The target adds its port to what the library says of itself: page 83h
// gets the relative target port and the SCSI names of the target port and
// the target after the library's designators, the standard data the iSCSI
// version descriptor; both are cut to the allocation length afterwards.
TEST_F(ConnectionTest, InquiryNamesTheTargetPortAfterTheLibrarysOwnData) {
    ready(initiator());
    // The library's own page, asked of it directly.
    const std::vector<std::uint8_t> cdb{0x12, 1, 0x83, 4, 0, 0};
    std::vector<std::uint8_t> own(1024);
    // Cuts the buffer to what the library returned; bytes 3 and 4 of the CDB ask for 4 * 256 =
    // 1024.
    own.resize(unit->execute({.cdb = cdb, .data = own, .direction = base::DataDirection::In}).bytesMoved);
    const auto page = initiator().command({0x12, 1, 0x83, 1, 0, 0}, 256);
    ASSERT_EQ(page.status, 0x00);
    ASSERT_GT(page.data.size(), own.size());
    // The length field counts what follows the four-byte header, so the target must raise it by
    // the designators it appends.
    EXPECT_EQ(get16(page.data, 2), page.data.size() - 4);
    // The header is left out of the comparison because its length field differs between the two
    // pages.
    EXPECT_TRUE(std::equal(own.begin() + 4, own.end(), page.data.begin() + 4));  // the library's designators first
    // Protocol iSCSI (5) in binary (1); then 0x94 for a relative target port that belongs to the
    // target port; four bytes of value, and the value 1.
    const std::vector<std::uint8_t> relativePort{0x51, 0x94, 0, 4, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(relativePort.begin(), relativePort.end(), page.data.begin() + static_cast<long>(own.size())));
    const std::string text(page.data.begin(), page.data.end());
    const std::string portName = std::string("iqn.2026-12.org.chgr:library,t,0x0001") + '\0';
    ASSERT_NE(text.find(portName), std::string::npos);
    // A designator has a four-byte header, so three bytes before the name stand its flags and type
    // and one byte before it its length.
    EXPECT_EQ(static_cast<std::uint8_t>(text[text.find(portName) - 3]), 0x98);  // PIV, target port, SCSI name
    EXPECT_EQ(static_cast<std::uint8_t>(text[text.find(portName) - 1]) % 4, 0);  // its length, zeros included
    EXPECT_EQ(page.data[page.data.size() - 1], 0);  // the target's own name, padded to four bytes

    // The initiator has room for 255 bytes but the CDB allows 40. The result is a plain prefix of
    // the full page, so its length field still counts the whole page.
    EXPECT_EQ(initiator().command({0x12, 1, 0x83, 0, 40, 0}, 255).data,
              std::vector<std::uint8_t>(page.data.begin(), page.data.begin() + 40));
    const auto standard = initiator().command({0x12, 0, 0, 0, 255, 0}, 255);
    // 74 bytes are the 58 before the version descriptors plus eight descriptors of two bytes each.
    ASSERT_EQ(standard.data.size(), 74u);
    EXPECT_EQ(get16(standard.data, 58), 0x0480);  // SMC-3, from the library
    EXPECT_EQ(get16(standard.data, 60), 0x0300);  // SPC-3, from the library
    EXPECT_EQ(get16(standard.data, 62), 0x0960);  // iSCSI, from the target
    EXPECT_EQ(initiator().command({0x12, 0, 0, 0, 36, 0}, 255).data.size(), 36u);

    // An answer the library cuts short goes out as it came, nothing added.
    ASSERT_TRUE(unit->sim().addFault(sim::FaultRule{.kind = sim::FaultRule::Kind::TruncateDataIn, .count = 20}));
    const auto cut = initiator().command({0x12, 1, 0x83, 1, 0, 0}, 256);
    // The twenty bytes must match the library's own page, header included. Had the target appended
    // its designators, the length field would have changed.
    EXPECT_EQ(cut.data, std::vector<std::uint8_t>(own.begin(), own.begin() + 20));
    // The fault still applies to this second command, so the standard data gets no iSCSI
    // descriptor either.
    EXPECT_EQ(initiator().command({0x12, 0, 0, 0, 255, 0}, 255).data.size(), 20u);
}

TEST_F(ConnectionTest, DataInIsCutToTheInitiatorsSegmentLengthAndBursts) {
    // A burst is twice a segment here, so one sequence takes two full PDUs.
    ready(initiator(), {"MaxRecvDataSegmentLength=512", "MaxBurstLength=1024"});
    // READ ELEMENT STATUS, every element with labels, room for 64 KiB.
    const std::initializer_list<std::uint8_t> cdb{0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0x00, 0xFF, 0xFF, 0, 0};
    // Asks for 65535 bytes (00 FF FF in the CDB) and announces room for as many, so neither limit
    // hides the other.
    auto result = initiator().command(cdb, 65535);
    ASSERT_EQ(result.status, 0x00);

    std::vector<std::uint8_t> room(65535);
    std::vector<std::uint8_t> cdbBytes(cdb);
    auto direct = unit->sim().execute(base::ScsiCommand{.cdb = cdbBytes, .data = room, .direction = base::DataDirection::In});
    // The answer must exceed one burst, or the final-bit check below would see nothing but the
    // last PDU.
    ASSERT_GT(direct.bytesMoved, 1024u);
    EXPECT_EQ(result.data, std::vector<std::uint8_t>(room.begin(), room.begin() + direct.bytesMoved));
    // The residual tells the initiator how much of its room stayed empty, and the underflow bit
    // says which way to read it.
    EXPECT_EQ(result.residual, 65535 - direct.bytesMoved);
    EXPECT_TRUE(result.responseFlags & kUnderflowBit);

    std::uint32_t expectedSn = 0;
    for (const Pdu& pdu : result.pdus) {
        // Data-In alone, with no SCSI Response after it: the status travels with the last data
        // PDU.
        ASSERT_EQ(pdu.opcode(), op::kDataIn);
        EXPECT_LE(pdu.data.size(), 512u);
        // Data PDUs are numbered from 0 across the whole command; the count does not start again
        // with a new burst.
        EXPECT_EQ(pdu.u32(data_in::kDataSn), expectedSn++);
        const std::uint32_t end = pdu.u32(data_in::kBufferOffset) + static_cast<std::uint32_t>(pdu.data.size());
        // Compares addresses, so the loop must bind its element by reference; a copy would never
        // be the last.
        const bool last = &pdu == &result.pdus.back();
        // The final bit closes every 1024-byte sequence and the last PDU.
        EXPECT_EQ((pdu.flags() & kFinalBit) != 0, last || end % 1024 == 0) << "at " << end;
    }
}

TEST_F(ConnectionTest, OtherLunsHaveNoDeviceButReportLunsListsLunZero) {
    ready(initiator());
    auto inquiry = initiator().command({0x12, 0, 0, 0, 36, 0}, 36, true, {}, 1);
    ASSERT_EQ(inquiry.status, 0x00);
    // 0x7F joins peripheral qualifier 3 and device type 1Fh, which together say that no device can
    // be there. INQUIRY reports this as data with good status, while other commands fail.
    EXPECT_EQ(inquiry.data.at(0), 0x7F);
    auto tur = initiator().command({0x00}, 0, false, {}, 1);
    EXPECT_EQ(senseText(tur.sense), "05/25/00");
    // Sent to LUN 1 as well: an initiator may ask any LUN for the list.
    auto luns = initiator().command({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, true, {}, 1);
    ASSERT_EQ(luns.status, 0x00);
    // An eight-byte header and a single eight-byte entry.
    ASSERT_EQ(luns.data.size(), 16u);
    EXPECT_EQ(get32(luns.data, 0), 8u);  // one LUN, and it is 0
    EXPECT_EQ(std::vector<std::uint8_t>(luns.data.begin() + 8, luns.data.end()), std::vector<std::uint8_t>(8, 0));
}

TEST_F(ConnectionTest, ParameterListsArriveThroughR2tInBursts) {
    // With both limits at 512, the immediate data fills the first burst and the rest has to be
    // asked for.
    ready(initiator(), {"FirstBurstLength=512", "MaxBurstLength=512"});
    std::vector<std::uint8_t> list(1300, 0x5A);
    // MODE SELECT(6): the library does not take it, but only after all its data came.
    auto result = initiator().command({0x15, 0x10, 0, 0, 0, 0}, 1300, false, list, 0, 512);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    for (const Pdu& pdu : result.pdus) {
        if (pdu.opcode() == op::kR2t) {
            // asked.size() is the number of requests seen so far, so the sequence number must run
            // 0, 1 without a gap.
            EXPECT_EQ(pdu.u32(r2t::kR2tSn), asked.size());
            asked.emplace_back(pdu.u32(r2t::kBufferOffset), pdu.u32(r2t::kDesiredDataTransferLength));
        }
    }
    // 512 bytes came with the command, the first request takes 512 to 1024, and the second has
    // only 1300 - 1024 = 276 left.
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{512, 512}, {1024, 276}}));
    EXPECT_EQ(result.status, 0x02);
    EXPECT_EQ(senseText(result.sense), "05/20/00");
}

TEST_F(ConnectionTest, ProtocolViolationsEndTheConnectionWithALogLine) {
    struct Case {
        const char* what;
        // Receives a session that is logged in and past its attention, so what it sends is the one
        // thing wrong.
        std::function<void(Initiator&)> send;
    };
    const std::vector<Case> cases{
        {"a data segment past the negotiated limit, before its data",
         [](Initiator& i) {
             Header h = i.header(op::kNopOut, true);
             put32(h, nop_out::kTargetTransferTag, kReservedTag);
             auto bytes = serialize(h);
             // The length is changed after serializing, so the header claims 1 MiB while no data
             // follows. The target must end the connection on the header alone; waiting for the
             // data would show up as a connection still open.
             put24(bytes, bhs::kDataSegmentLength, 1u << 20);
             i.send(bytes);
         }},
        {"Data-Out outside the burst asked for",
         [](Initiator& i) {
             Header h = i.header(op::kScsiCommand);
             h[bhs::kFlags] = kFinalBit | kWriteBit;
             put32(h, scsi_command::kExpectedDataTransferLength, 100);
             h[scsi_command::kCdb] = 0x15;
             // header() took the current number and the command is not immediate, so the count is
             // advanced by hand, as command() does for its own.
             ++i.cmdSn;
             auto answers = i.send(h);
             // The single answer is the R2T, whose tag is needed below.
             ASSERT_EQ(answers.size(), 1u);
             Header out{};
             out[bhs::kOpcode] = op::kDataOut;
             out[bhs::kFlags] = kFinalBit;
             std::memcpy(out.data() + bhs::kInitiatorTaskTag, h.data() + bhs::kInitiatorTaskTag, 4);
             // Task tag and transfer tag are both right, which leaves the offset as the only
             // violation.
             put32(out, data_out::kTargetTransferTag, answers[0].u32(r2t::kTargetTransferTag));
             // Offset 40 and 60 bytes end exactly at 100, within the transfer, but the burst is
             // due from offset 0.
             put32(out, data_out::kBufferOffset, 40);
             std::vector<std::uint8_t> data(60);
             i.send(out, data);
         }},
        {"immediate data with a read",
         [](Initiator& i) {
             Header h = i.header(op::kScsiCommand);
             // Marked as a read and carrying data, with lengths that agree, so the direction is
             // the only thing to object to.
             h[bhs::kFlags] = kFinalBit | kReadBit;
             put32(h, scsi_command::kExpectedDataTransferLength, 8);
             std::vector<std::uint8_t> data(8);
             i.send(h, data);
         }},
    };
    for (const Case& c : cases) {
        start(Settings{});
        ready(initiator());
        // Drops the lines of this case's start and of the cases before it, so the "ended" looked
        // for next belongs to this violation.
        log.clear();
        c.send(initiator());
        EXPECT_TRUE(connection().finished()) << c.what;
        EXPECT_NE(log.find("ended"), std::string::npos) << c.what << "\n" << log;
    }
}

TEST_F(ConnectionTest, LoginPhaseTakesNoSegmentOverEightKilobytes) {
    Header h = initiator().header(op::kLoginRequest, true);
    h[bhs::kFlags] = kTransitBit | 1;
    auto bytes = serialize(h);
    // One byte over the 8192 allowed during login. As above, only the header is sent, so the claim
    // itself must be refused.
    put24(bytes, bhs::kDataSegmentLength, 8193);
    initiator().send(bytes);
    EXPECT_TRUE(connection().finished());
    // A finished connection asks for no further input, which tells its caller to stop reading.
    EXPECT_EQ(connection().readRoom(), 0u);
    EXPECT_NE(log.find("8193"), std::string::npos) << log;
}

TEST_F(ConnectionTest, NopOutIsEchoedAndLogoutEndsTheSession) {
    ready(initiator());
    Header nop = initiator().header(op::kNopOut);
    // The reserved transfer tag marks this as the initiator's own ping and not as an answer to one
    // from the target.
    put32(nop, nop_out::kTargetTransferTag, kReservedTag);
    ++initiator().cmdSn;
    const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g', '!'};
    auto echo = initiator().send(nop, ping);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].opcode(), op::kNopIn);
    EXPECT_EQ(echo[0].u32(bhs::kInitiatorTaskTag), get32(nop, bhs::kInitiatorTaskTag));
    EXPECT_EQ(echo[0].data, ping);

    // The target's own ping is answered with the tag it gave.
    connection().ping();
    // Stays set until an answer with the right tag arrives, so the owner of the connection can
    // tell a silent peer from a live one.
    EXPECT_TRUE(connection().pingOutstanding());
    Header answer = initiator().header(op::kNopOut, true);
    // An answer to a ping carries the reserved task tag, which says that it wants no reply of its
    // own; hence the empty result below.
    put32(answer, bhs::kInitiatorTaskTag, kReservedTag);
    // Sending nothing still picks up what the target has queued.
    auto pings = initiator().send(std::span<const std::uint8_t>{});  // collects the NOP-In
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].u32(bhs::kInitiatorTaskTag), kReservedTag);
    put32(answer, nop_out::kTargetTransferTag, pings[0].u32(nop_in::kTargetTransferTag));
    EXPECT_TRUE(initiator().send(answer).empty());
    EXPECT_FALSE(connection().pingOutstanding());

    Header logout = initiator().header(op::kLogoutRequest, true);
    auto bye = initiator().send(logout);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].opcode(), op::kLogoutResponse);
    // Response 0 means that the session was closed as asked.
    EXPECT_EQ(bye[0].header[logout_response::kResponse], 0);
    EXPECT_TRUE(connection().finished());
    EXPECT_NE(log.find("ended: logout"), std::string::npos) << log;
}

TEST_F(ConnectionTest, CommandsOutsideTheWindowAreDropped) {
    ready(initiator());
    initiator().cmdSn += 20;
    // Dropped without any answer, not even a reject, so the connection stays usable.
    EXPECT_TRUE(initiator().command({0x00}, 0, false).pdus.empty());
    // The dropped command still advanced the initiator's count: +20, +1 and -21 lead back to the
    // number the target is waiting for.
    initiator().cmdSn -= 21;  // the one expected
    EXPECT_EQ(initiator().command({0x00}, 0, false).status, 0x00);
}

TEST_F(ConnectionTest, TaskManagementAbortsAWriteAndResetsReachEverySession) {
    ready(initiator());
    Initiator& other = open();
    // Keeps this login from replacing the first session, as both use the same initiator name.
    other.isid[5] = 9;
    ready(other);

    Header write = initiator().header(op::kScsiCommand);
    write[bhs::kFlags] = kFinalBit | kWriteBit;
    put32(write, scsi_command::kExpectedDataTransferLength, 64);
    write[scsi_command::kCdb] = 0x15;
    ++initiator().cmdSn;
    // The write now waits for its 64 bytes, which makes it a live task to abort. The local name
    // does not hide the namespace r2t used below, because a name before :: is looked up among
    // namespaces and types only.
    auto r2t = initiator().send(write);
    ASSERT_EQ(r2t.size(), 1u);
    ASSERT_EQ(r2t[0].opcode(), op::kR2t);

    auto tmf = [&](Initiator& i, std::uint8_t function, std::uint32_t referenced, std::uint32_t refCmdSn) {
        Header h = i.header(op::kTaskRequest, true);
        h[task_request::kFunction] = kFinalBit | function;
        put32(h, task_request::kReferencedTaskTag, referenced);
        put32(h, task_request::kRefCmdSn, refCmdSn);
        auto answers = i.send(h);
        EXPECT_EQ(answers.size(), 1u);
        // 0xFF stands for no answer at all and matches none of the responses compared below.
        return answers.empty() ? 0xFF : answers[0].header[task_response::kResponse];
    };
    // The task is named by its tag together with its CmdSN; the CmdSN lets the target tell a task
    // that has gone from one that has not arrived yet.
    EXPECT_EQ(tmf(initiator(), task::kAbortTask, get32(write, bhs::kInitiatorTaskTag), get32(write, from_initiator::kCmdSn)), task::kComplete);
    // Data for the aborted task is dropped without a word.
    Header out{};
    out[bhs::kOpcode] = op::kDataOut;
    out[bhs::kFlags] = kFinalBit;
    std::memcpy(out.data() + bhs::kInitiatorTaskTag, write.data() + bhs::kInitiatorTaskTag, 4);
    // Uses the tag from the R2T given before the abort, like data already on its way when the
    // abort was sent.
    put32(out, data_out::kTargetTransferTag, r2t[0].u32(r2t::kTargetTransferTag));
    std::vector<std::uint8_t> data(64);
    EXPECT_TRUE(initiator().send(out, data).empty());
    // The late data is no protocol violation; the same connection goes on to serve the requests
    // below.
    EXPECT_FALSE(connection().finished());

    // A task never sent (its CmdSN is still ahead) does not exist.
    EXPECT_EQ(tmf(initiator(), task::kAbortTask, 0x7777, initiator().cmdSn + 1), task::kNoSuchTask);
    EXPECT_EQ(tmf(initiator(), task::kTargetColdReset, 0, 0), task::kNotSupported);

    EXPECT_EQ(tmf(initiator(), task::kLogicalUnitReset, 0, 0), task::kComplete);
    // The reset came from one session, yet both must see the attention, the one that asked for it
    // included.
    for (Initiator* i : {&initiator(), &other}) {
        auto after = i->command({0x00}, 0, false);
        EXPECT_EQ(senseText(after.sense), "06/29/03");
    }
    // Now the other session resets, and the first one sees it: the effect does not depend on who
    // asks.
    EXPECT_EQ(tmf(other, task::kTargetWarmReset, 0, 0), task::kComplete);
    EXPECT_EQ(senseText(initiator().command({0x00}, 0, false).sense), "06/29/03");
}

TEST_F(ConnectionTest, ALoginWithTheIsidOfALiveSessionReplacesIt) {
    ready(initiator());
    Initiator& again = open();  // the same initiator name and ISID, after losing its connection
    EXPECT_EQ(loginStatus(again.logIn().header), 0);
    // The old connection is closed by the target, without anything being sent on it.
    EXPECT_TRUE(connection().finished());
    EXPECT_NE(log.find("reinstated by a new login"), std::string::npos) << log;
    // The replaced session had already taken its attention, so seeing one again shows that nothing
    // was carried over.
    EXPECT_EQ(again.command({0x00}, 0, false).status, 0x02);  // a new nexus: its own power on

    Initiator& other = open();
    other.isid[5] = 3;  // another ISID is another session, and both stay
    EXPECT_EQ(loginStatus(other.logIn().header), 0);
    // Index 1 is the session that did the replacing. A login under a third ISID leaves it alone.
    EXPECT_FALSE(connections[1]->finished());
}

TEST_F(ConnectionTest, KeysContinuedOverSeveralPdusAreTakenTogetherAndBounded) {
    Initiator& i = initiator();
    auto keys = text({"InitiatorName=iqn.2026-12.org.example:host", "TargetName=iqn.2026-12.org.chgr:library",
                      "AuthMethod=None"});
    // The middle falls inside the TargetName pair, so neither half can be parsed alone and the
    // target has to join them first.
    const std::size_t half = keys.size() / 2;
    Header h = i.header(op::kLoginRequest, true);
    h[bhs::kFlags] = kContinueBit;  // CSG 0, more keys follow
    auto first = i.send(h, std::span(keys).first(half));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].data.empty());  // an empty answer asks for the rest
    // The same header is used again with other flags: no more keys follow, and the login asks to
    // go from security to operational.
    h[bhs::kFlags] = kTransitBit | 1;
    auto rest = i.send(h, std::span(keys).subspan(half));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(loginStatus(rest[0].header), 0);
    EXPECT_EQ(rest[0].keys()["AuthMethod"], "None");

    // Continued keys past the bound end the login.
    start(Settings{});
    // The filler holds no '=' and no NUL, so the login has to end on the amount gathered and not
    // on a finished parse.
    std::vector<std::uint8_t> filler(kLoginDataSegmentLength, 'x');
    Header more = initiator().header(op::kLoginRequest, true);
    more[bhs::kFlags] = kContinueBit;
    // At most five PDUs of 8 KiB, 40 KiB in all; the loop stops as soon as the connection has
    // ended.
    for (int n = 0; n < 5 && !connection().finished(); ++n) initiator().send(more, filler);
    EXPECT_TRUE(connection().finished());
}

// The ISID names the session from the login's first PDU on: a later PDU of
// the same login may not change it, whether the first one continued its keys
// (C) or asked to move on (T).
TEST_F(ConnectionTest, ALoginThatChangesItsIsidMidwayIsRefused) {
    for (const std::uint8_t firstFlags : {std::uint8_t{kContinueBit}, std::uint8_t{kTransitBit | 1}}) {
        start(Settings{});
        Initiator& i = initiator();
        auto keys = text({"InitiatorName=iqn.2026-12.org.example:host", "TargetName=iqn.2026-12.org.chgr:library",
                          "AuthMethod=None"});
        // With the transit flag the first PDU must hold complete keys, so everything goes into it
        // and the second PDU is left empty.
        const std::size_t half = firstFlags == kContinueBit ? keys.size() / 2 : keys.size();
        Header h = i.header(op::kLoginRequest, true);
        h[bhs::kFlags] = firstFlags;
        auto first = i.send(h, std::span(keys).first(half));
        ASSERT_EQ(first.size(), 1u);
        // The first PDU has to be accepted, or the refusal below would prove nothing about the
        // ISID.
        ASSERT_EQ(loginStatus(first[0].header), 0);
        // XOR with a value other than zero changes the byte whatever it held before.
        h[login_request::kIsid + 5] ^= 0x55;
        // After a continued PDU the login is still in security (0 to 1). After a transit it has
        // reached operational, so 0x04 names stage 1 as current and 3 asks for full feature. The
        // flags suit the stage in both cases.
        h[bhs::kFlags] = firstFlags == kContinueBit ? kTransitBit | 1 : kTransitBit | 0x04 | 3;
        auto second = i.send(h, std::span(keys).subspan(half));
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(loginStatus(second[0].header), login::kInitiatorError) << int(firstFlags);
        EXPECT_TRUE(connection().finished()) << int(firstFlags);
        EXPECT_NE(log.find("changed its ISID"), std::string::npos) << log;
    }
}

TEST_F(ConnectionTest, InputWaitsWhileAnswersPileUpSoMemoryStaysBounded) {
    ready(initiator());
    // 30,000 immediate READ ELEMENT STATUS, sent without reading a single
    // answer: a window's worth runs, the rest find the task set full, and
    // once those answers fill the backlog nothing more is read.
    constexpr int kCommands = 30000;
    std::vector<std::uint8_t> stream;
    for (int n = 0; n < kCommands; ++n) {
        // Immediate, so the commands do not use up command numbers and a full window does not
        // simply drop them.
        Header h = initiator().header(op::kScsiCommand, true);
        h[bhs::kFlags] = kFinalBit | kReadBit;
        put32(h, scsi_command::kExpectedDataTransferLength, 65535);
        const std::uint8_t cdb[] = {0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0x00, 0xFF, 0xFF, 0, 0};
        std::copy(std::begin(cdb), std::end(cdb), h.begin() + scsi_command::kCdb);
        auto bytes = serialize(h);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::size_t fed = 0;
    std::size_t largestBacklog = 0;
    // Does what a server loop would: lets pending work run, offers no more bytes than the
    // connection has room for, and reports whether it took any.
    auto feed = [&] {
        while (connection().hasWork()) connection().resume();
        const std::size_t n = std::min(connection().readRoom(), stream.size() - fed);
        connection().receive(std::span(stream).subspan(fed, n));
        fed += n;
        largestBacklog = std::max(largestBacklog, connection().backlog());
        return n > 0;
    };
    // Stops at the first turn that takes nothing. Since no output is collected here, that is the
    // point where the backlog holds the input back.
    while (fed < stream.size() && feed()) {
    }
    while (connection().hasWork()) connection().resume();
    EXPECT_LT(fed, stream.size()) << "the connection kept reading while nobody took its answers";
    // The limit is checked between answers, so one answer of up to 64 KiB may go past it.
    EXPECT_LT(largestBacklog, kOutputBacklog + 64 * 1024);
    // Once the answers go out, the rest is read and answered.
    std::map<std::uint8_t, int> statuses;
    for (;;) {
        for (auto out = connection().output(); !out.empty(); out = connection().output()) {
            // Starting at 0 for each chunk relies on output() handing out whole PDUs.
            std::size_t pos = 0;
            while (pos + kHeaderLength <= out.size()) {
                const std::uint8_t opcode = out[pos] & kOpcodeMask;
                // Counts each command once: a Data-In counts only if it carries the status, and
                // otherwise the status comes in a SCSI Response.
                if ((opcode == op::kDataIn && (out[pos + 1] & kStatusBit)) || opcode == op::kScsiResponse) {
                    ++statuses[out[pos + scsi_response::kStatus]];
                }
                // Data is padded to four bytes on the wire while the length field counts it
                // without padding, so stepping by the bare length would lose the next header.
                pos += kHeaderLength + padded(get24(out, pos + bhs::kDataSegmentLength));
            }
            connection().sent(out.size());
            // Taking output makes room but runs nothing by itself; resume() lets the waiting input
            // go on.
            connection().resume();
        }
        // The end needs three things at once: no input taken, nothing to send and no work left.
        // Any one of them alone can occur halfway.
        if (!feed() && connection().output().empty() && !connection().hasWork()) break;
    }
    // Every command gets exactly one status, so none was lost while the input was held back.
    EXPECT_EQ(statuses[base::kScsiGood] + statuses[base::kScsiTaskSetFull], kCommands);
    // At least a window's worth must have run; more may do so once answers are taken and places
    // come free.
    EXPECT_GE(statuses[base::kScsiGood], static_cast<int>(kCommandWindow));
    EXPECT_FALSE(connection().finished());
}

// Immediate commands take a place in the command window as others do: a
// pipeline of them runs a window's worth while no answer is taken, and the
// rest are told the task set is full rather than run.
TEST_F(ConnectionTest, ImmediateCommandsCountAgainstTheWindow) {
    ready(initiator());
    std::vector<std::uint8_t> stream;
    for (int n = 0; n < 20; ++n) {
        auto bytes = serialize(initiator().header(op::kScsiCommand, true));  // TEST UNIT READY
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    connection().receive(stream);
    // Turns enough for all twenty, with no output taken in between, so places in the window are
    // not given back.
    for (int turn = 0; turn < 20; ++turn) connection().resume();
    std::vector<std::uint8_t> statuses;
    for (auto out = connection().output(); !out.empty(); out = connection().output()) {
        for (std::size_t pos = 0; pos + kHeaderLength <= out.size();
             pos += kHeaderLength + padded(get24(out, pos + bhs::kDataSegmentLength))) {
            // TEST UNIT READY returns no data, so its status comes in a SCSI Response.
            if ((out[pos] & kOpcodeMask) == op::kScsiResponse) statuses.push_back(out[pos + scsi_response::kStatus]);
        }
        connection().sent(out.size());
    }
    ASSERT_EQ(statuses.size(), 20u);
    // Exact, unlike the test above: all twenty are handled before the first answer is taken, so
    // the window fills once.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), base::kScsiGood), kCommandWindow);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), base::kScsiTaskSetFull), 20 - kCommandWindow);
}

// A session with a deep pipeline gets one turn like any other: a receive()
// answers a few of its PDUs, and each resume() a few more.
TEST_F(ConnectionTest, APipelineIsAnsweredATurnAtATime) {
    ready(initiator());
    std::vector<std::uint8_t> stream;
    for (int n = 0; n < 8; ++n) {
        auto bytes = serialize(initiator().header(op::kScsiCommand));
        // These commands are not immediate, so each needs the next number to be taken in order.
        ++initiator().cmdSn;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    auto countAnswers = [&] {
        std::size_t answers = 0;
        for (auto out = connection().output(); !out.empty(); out = connection().output()) {
            // With 48-byte headers and no data, 144 bytes are three answers.
            answers += out.size() / kHeaderLength;  // status without sense: one header each
            connection().sent(out.size());
        }
        return answers;
    };
    connection().receive(stream);
    const std::size_t firstTurn = countAnswers();
    EXPECT_GT(firstTurn, 0u);
    // Fewer than all eight after one receive() shows that the connection gave up its turn with
    // input still waiting.
    EXPECT_LT(firstTurn, 8u);
    std::size_t all = firstTurn;
    // One turn for each command is enough even if a turn answered a single one.
    for (int turn = 0; turn < 8; ++turn) {
        connection().resume();
        all += countAnswers();
    }
    EXPECT_EQ(all, 8u);
}

// Answers waiting on all connections together are bounded: past the
// portal's bound a connection with answers waiting takes no more input,
// while one with none waiting is still served.
TEST_F(ConnectionTest, AnswersWaitingOnAllConnectionsTogetherAreBounded) {
    sim::Shape shape = sim::defaultShape();
    // A larger library makes each answer larger, so the portal's bound is reached with few
    // commands per connection.
    shape.layout.slot.count = 2000;
    shape.fill = 1000;
    auto lib = sim::Library::inMemory(shape);
    ASSERT_TRUE(lib) << lib.error().message;
    connections.clear();
    initiators.clear();
    unit = std::make_unique<LibraryUnit>(std::move(lib.value()));
    portal = std::make_unique<Portal>(Settings{}, *unit, nullptr, countingRandom);
    constexpr int kReaders = 24;
    for (int n = 0; n < kReaders; ++n) {
        Initiator& i = open();
        // A different ISID for each reader; otherwise every login would replace the session before
        // it and a single backlog would be left.
        i.isid[5] = static_cast<std::uint8_t>(n);
        // Late readers log in when the portal may already be past its bound. That works because a
        // new connection has no answers waiting.
        ready(i);
        // Immediate READ ELEMENT STATUS of 64 KiB each, never read.
        std::vector<std::uint8_t> stream;
        for (int c = 0; c < 12000; ++c) {
            Header h = i.header(op::kScsiCommand, true);
            h[bhs::kFlags] = kFinalBit | kReadBit;
            put32(h, scsi_command::kExpectedDataTransferLength, 65535);
            const std::uint8_t cdb[] = {0xB8, 0x10, 0x10, 0, 0x07, 0xD0, 0, 0x00, 0xFF, 0xFF, 0, 0};
            std::copy(std::begin(cdb), std::end(cdb), h.begin() + scsi_command::kCdb);
            auto bytes = serialize(h);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        Connection& c = *connections.back();
        // Ends when the connection takes no more, whether its own bound or the portal's is the
        // cause.
        for (std::size_t fed = 0; fed < stream.size() && c.readRoom() > 0;) {
            const std::size_t n = std::min(c.readRoom(), stream.size() - fed);
            c.receive(std::span(stream).subspan(fed, n));
            fed += n;
            while (c.hasWork()) c.resume();
        }
    }
    // Each connection alone would stop at 1 MiB, 24 MiB together.
    EXPECT_LT(portal->backlog(), kPortalBacklog + kReaders * 64 * 1024);
    Initiator& late = open();
    late.isid[5] = 0xEE;
    // Login, attention and command must all go through while the readers' answers are still
    // waiting.
    ready(late);
    EXPECT_EQ(late.command({0x00}, 0, false).status, 0x00);
}

// A connection holds input room only while a PDU is arriving.
TEST_F(ConnectionTest, AnIdleConnectionHoldsNoInputRoom) {
    ready(initiator());
    Header nop = initiator().header(op::kNopOut);
    put32(nop, nop_out::kTargetTransferTag, kReservedTag);
    ++initiator().cmdSn;
    // 48 bytes of header and 60000 of data make 60048, so the first 30000 leave the PDU incomplete
    // and the second part finishes it.
    const auto bytes = serialize(nop, std::vector<std::uint8_t>(60000, 'x'));
    connection().receive(std::span(bytes).first(30000));
    EXPECT_GT(connection().inputBytes(), 0u);
    connection().receive(std::span(bytes).subspan(30000));
    // Released as soon as the PDU is complete, even though its answer has not been collected.
    EXPECT_EQ(connection().inputBytes(), 0u);
}

// The data buffer of a command is what its allocation length can return,
// whatever the initiator expects: an INQUIRY expecting 4 GiB answers its
// 36 bytes and the answer says what was not sent.
TEST_F(ConnectionTest, ADataBufferIsSizedByTheAllocationLength) {
    ready(initiator());
    auto inquiry = initiator().command({0x12, 0, 0, 0, 36, 0}, 0xFFFFFFFF);
    ASSERT_EQ(inquiry.status, 0x00);
    EXPECT_EQ(inquiry.data.size(), 36u);
    // The residual is counted against what the initiator expected and not against the allocation
    // length.
    EXPECT_EQ(inquiry.residual, 0xFFFFFFFF - 36);
    // Checks the capacity, not the size, because a buffer that was once made large would keep its
    // memory after shrinking.
    EXPECT_LE(portal->dataInRoom().capacity(), 36u);
}

class ChapTest : public ConnectionTest {
protected:
    // Replaces the base SetUp, so the tests here start with a portal that has an account.
    void SetUp() override { start(Settings{.chap = ChapAccount{"backup", "secret-of-sixteen"}}); }

    // Through the security stage with CHAP; the login's final status.
    std::uint16_t chapLogin(const std::string& user, const std::string& secret, bool mutual = false,
                            Initiator* who = nullptr) {
        Initiator& i = who ? *who : initiator();
        auto first = i.loginRequest(text({"InitiatorName=iqn.2026-12.org.example:host",
                                          "TargetName=iqn.2026-12.org.chgr:library", "AuthMethod=CHAP,None"}),
                                    0, 1, true);
        // A login can be refused before any challenge, as when the throttle turns it away; its
        // status is then the result.
        if (first.size() == 1 && loginStatus(first[0].header) != 0) {
            return loginStatus(first[0].header);
        }
        // 0xFFFF marks an exchange that went another way than expected; no status the tests
        // compare with has this value.
        if (first.size() != 1 || first[0].keys()["AuthMethod"] != "CHAP") return 0xFFFF;
        // The request asked to move on, but the target may not grant that before the initiator has
        // proved itself.
        EXPECT_FALSE(first[0].flags() & kTransitBit);
        // A list in order of preference; the target knows 5 (MD5) and passes over the 7 before it.
        auto challenge = i.loginRequest(text({"CHAP_A=7,5"}), 0, 1, false);
        if (challenge.size() != 1) return 0xFFFF;
        auto keys = challenge[0].keys();
        EXPECT_EQ(keys["CHAP_A"], "5");
        auto bytes = decodeHex(keys["CHAP_C"]);
        if (!bytes) return 0xFFFF;
        const auto id = static_cast<std::uint8_t>(std::stoul(keys["CHAP_I"]));
        // The digest covers the identifier, the secret and the target's challenge, so an answer
        // fits this one challenge only.
        const auto digest = chapDigest(id, secret, *bytes);
        std::vector<std::string> answer{"CHAP_N=" + user, "CHAP_R=" + encodeHex(digest)};
        // An identifier and a challenge from the initiator ask the target to prove itself too.
        if (mutual) answer.insert(answer.end(), {"CHAP_I=1", "CHAP_C=0x0102030405060708"});
        std::vector<std::uint8_t> data;
        for (auto& a : answer) {
            data.insert(data.end(), a.begin(), a.end());
            data.push_back(0);
        }
        auto done = i.loginRequest(data, 0, 1, true);
        if (done.size() != 1) return 0xFFFF;
        return loginStatus(done[0].header);
    }
};

TEST_F(ChapTest, TheRightSecretLogsInAndNoOtherDoes) {
    EXPECT_EQ(chapLogin("backup", "secret-of-sixteen"), login::kSuccess);
    // Passing CHAP completes the security stage alone; this request goes from operational (1) to
    // full feature (3), and only then does loggedIn() hold.
    EXPECT_EQ(initiator().loginRequest({}, 1, 3, true).back().header[login_response::kStatusDetail], 0);
    EXPECT_TRUE(connection().loggedIn());

    struct Case {
        const char* what;
        std::string user;
        std::string secret;
        bool mutual;
    };
    for (const Case& c : {Case{"wrong secret", "backup", "secret-of-seventeen", false},
                          Case{"wrong user", "restore", "secret-of-sixteen", false},
                          Case{"mutual CHAP asked for", "backup", "secret-of-sixteen", true}}) {
        // A new portal also starts with no recorded failures. Otherwise the wait after the first
        // case would turn the next one away with another status.
        SetUp();
        EXPECT_EQ(chapLogin(c.user, c.secret, c.mutual), login::kAuthenticationFailed) << c.what;
        EXPECT_TRUE(connection().finished()) << c.what;
        // Whatever the outcome, the account's secret must not show up in the log.
        EXPECT_EQ(log.find("secret-of-sixteen"), std::string::npos) << log;
    }
}

// Guessing is slowed down: after a failure the same initiator from the same
// address waits 1 s, doubling, before a login is taken again; the log has a
// line for the 1st, 2nd, 4th... failure with the count; a success forgets.
TEST_F(ChapTest, FailedLoginsMakeTheNextOnesWaitAndAreLoggedTogether) {
    auto clock = std::chrono::steady_clock::now();
    // The portal takes its time from a variable of this test, so waits pass by adding to it and
    // the test never sleeps.
    portal->setClock([&] { return clock; });
    const auto lines = [&] { return std::count(log.begin(), log.end(), '\n'); };
    // A refused login ends its connection, so every attempt opens another; the name and address
    // stay the same, which is what the throttle goes by.
    const auto attempt = [&](const std::string& secret) { return chapLogin("backup", secret, false, &open()); };
    const std::string wrong = "secret-of-seventeen";
    const std::string right = "secret-of-sixteen";

    EXPECT_EQ(attempt(wrong), login::kAuthenticationFailed);
    EXPECT_EQ(lines(), 1) << log;
    // At once again, even with the right secret: turned away unlogged.
    EXPECT_EQ(attempt(right), login::kServiceUnavailable);
    EXPECT_EQ(attempt(wrong), login::kServiceUnavailable);
    // Still one line: logins turned away are counted and reported with the next failure that is
    // logged.
    EXPECT_EQ(lines(), 1) << log;

    std::vector<long> waits;
    for (int failure = 2; failure <= 9; ++failure) {
        // Longer than the longest wait of 30 s, so each attempt is heard. The waits go 1, 2, 4, 8,
        // 16 and then 30 in place of 32, which is why the longest begins with failure 6.
        clock += std::chrono::seconds(31);
        EXPECT_EQ(attempt(wrong), login::kAuthenticationFailed) << failure;
    }
    // Lines for failures 1, 2, 4 and 8, and for each at the longest wait (6 to 9).
    EXPECT_EQ(lines(), 7) << log;
    EXPECT_NE(log.find("(2 failures in a row, 2 logins turned away while waiting); its next login is taken after 2 s"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(9 failures in a row); its next login is taken after 30 s"), std::string::npos) << log;

    // Another address is another initiator to the throttle.
    connections.push_back(std::make_unique<Connection>(*portal, "127.0.0.2:50000", "127.0.0.1:3260"));
    initiators.push_back(std::make_unique<Initiator>(*connections.back()));
    // Succeeds with no time added to the clock, although the other address is still within its
    // wait.
    EXPECT_EQ(chapLogin("backup", right, false, initiators.back().get()), login::kSuccess);

    clock += std::chrono::seconds(31);
    EXPECT_EQ(attempt(right), login::kSuccess);
    EXPECT_EQ(attempt(right), login::kSuccess);  // a success is not slowed, nor the next
    EXPECT_EQ(attempt(wrong), login::kAuthenticationFailed);
    EXPECT_NE(log.rfind("its next login is taken after 1 s"), std::string::npos) << log;
}

TEST_F(ChapTest, SkippingTheSecurityStageIsRefused) {
    // Starts at operational (1) and asks for full feature (3), so no AuthMethod is ever offered.
    auto answers = initiator().loginRequest(
        text({"InitiatorName=iqn.2026-12.org.example:host", "TargetName=iqn.2026-12.org.chgr:library"}), 1, 3, true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(loginStatus(answers[0].header), login::kAuthenticationFailed);
}

TEST_F(ConnectionTest, DiscoverySessionListsTheTargetAndTakesNoCommands) {
    Initiator& i = initiator();
    // A discovery session names no target, which a normal login must do, and it goes from security
    // straight to full feature (0 to 3).
    auto login = i.loginRequest(text({"InitiatorName=iqn.2026-12.org.example:host", "SessionType=Discovery",
                                      "AuthMethod=None"}),
                                0, 3, true);
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(loginStatus(login[0].header), 0);
    Header h = i.header(op::kTextRequest);
    ++i.cmdSn;
    auto answer = i.send(h, text({"SendTargets=All"}));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].opcode(), op::kTextResponse);
    auto keys = answer[0].keys();
    EXPECT_EQ(keys["TargetName"], "iqn.2026-12.org.chgr:library");
    // The address is the target's end of this connection as open() gave it, followed by portal
    // group 1.
    EXPECT_EQ(keys["TargetAddress"], "127.0.0.1:3260,1");
    auto refused = i.command({0x00}, 0, false);
    ASSERT_EQ(refused.pdus.size(), 1u);
    // The command is rejected as a PDU; there is no SCSI status, since no library stands behind a
    // discovery session.
    EXPECT_EQ(refused.pdus[0].opcode(), op::kReject);
}

// Several libraries on one portal, each its own target: discovery lists
// them all, a session reaches its own library only, and a reset of one
// target touches no session of another.
TEST(SeveralTargetsTest, EachLibraryIsItsOwnTarget) {
    auto first = sim::Library::inMemory(sim::defaultShape());
    sim::Shape other = sim::defaultShape();
    // A slot count of its own, so that an answer shows which library it came from.
    other.layout.slot.count = 7;
    other.fill = 3;
    auto second = sim::Library::inMemory(other);
    ASSERT_TRUE(first && second);
    LibraryUnit a(std::move(first.value()));
    LibraryUnit b(std::move(second.value()));
    std::string log;
    // The portal keeps pointers to both units, so they are declared before it and destroyed after
    // it.
    Portal portal(Settings{}, {Target{"iqn.2026-12.org.chgr:a", &a}, Target{"iqn.2026-12.org.chgr:b", &b}},
                  [&](const std::string& line) { log += line + "\n"; }, countingRandom);

    Connection discovery(portal, "127.0.0.1:50000", "127.0.0.1:3260");
    Initiator d(discovery);
    ASSERT_EQ(loginStatus(d.loginRequest(text({"InitiatorName=iqn.2026-12.org.example:host", "SessionType=Discovery",
                                               "AuthMethod=None"}),
                                         0, 3, true)
                              .back()
                              .header),
              0);
    Header request = d.header(op::kTextRequest);
    ++d.cmdSn;
    auto listed = d.send(request, text({"SendTargets=All"}));
    ASSERT_EQ(listed.size(), 1u);
    // Searched as raw bytes because the key TargetName occurs once for each target, and a map of
    // keys would keep just one.
    const std::string answer(listed[0].data.begin(), listed[0].data.end());
    // The explicit length of 34 takes in the NUL, so the name must end there and a longer one
    // would not match.
    EXPECT_NE(answer.find(std::string("TargetName=iqn.2026-12.org.chgr:a\0", 34)), std::string::npos);
    EXPECT_NE(answer.find(std::string("TargetName=iqn.2026-12.org.chgr:b\0", 34)), std::string::npos);

    Connection toA(portal, "127.0.0.1:50001", "127.0.0.1:3260");
    Connection toB(portal, "127.0.0.1:50002", "127.0.0.1:3260");
    Initiator ia(toA);
    Initiator ib(toB);  // the same initiator name and ISID: another target is another session
    ASSERT_EQ(loginStatus(ia.logIn({}, "iqn.2026-12.org.chgr:a").header), 0);
    // Written in capitals: target names are compared without case too.
    ASSERT_EQ(loginStatus(ib.logIn({}, "IQN.2026-12.ORG.CHGR:B").header), 0);
    // Name and ISID match the first session, yet it survives, because a session is replaced only
    // within its own target.
    EXPECT_FALSE(toA.finished()) << log;
    for (Initiator* i : {&ia, &ib}) ASSERT_EQ(i->command({0x00}, 0, false).status, 0x02);  // the power on

    // READ ELEMENT STATUS of the slots: each session sees its own library.
    const auto slots = [](Initiator& i) {
        auto result = i.command({0xB8, 0x02, 0x10, 0, 0xFF, 0xFF, 0, 0x00, 0xFF, 0xFF, 0, 0}, 65535);
        // Bytes 2 and 3 of the header hold the number of elements reported. The CDB asks for
        // storage elements alone, so that is the slot count; 0 stands for an answer too short to
        // hold a header.
        return result.data.size() >= 8 ? get16(result.data, 2) : 0;
    };
    EXPECT_EQ(slots(ia), sim::defaultShape().layout.slot.count);
    EXPECT_EQ(slots(ib), 7u);

    Header reset = ia.header(op::kTaskRequest, true);
    reset[task_request::kFunction] = kFinalBit | task::kLogicalUnitReset;
    ASSERT_EQ(ia.send(reset).size(), 1u);
    // The session that asked for the reset sees its attention, while the other target's session is
    // served at once.
    EXPECT_EQ(ia.command({0x00}, 0, false).status, 0x02);
    EXPECT_EQ(ib.command({0x00}, 0, false).status, 0x00);

    // Inquiry page 83h names the session's own target as its port.
    const auto identification = ib.command({0x12, 1, 0x83, 1, 0, 0}, 256);
    const std::string page(identification.data.begin(), identification.data.end());
    // Again with the NUL counted: 31 characters and the terminator.
    EXPECT_NE(page.find(std::string("iqn.2026-12.org.chgr:b,t,0x0001\0", 32)), std::string::npos);
    EXPECT_EQ(page.find("iqn.2026-12.org.chgr:a"), std::string::npos);

    // A normal session's SendTargets names its own target only.
    Header own = ib.header(op::kTextRequest);
    ++ib.cmdSn;
    // An empty value asks for the target of the current session.
    auto mine = ib.send(own, text({"SendTargets="}));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].keys()["TargetName"], "iqn.2026-12.org.chgr:b");
}

TEST(TextTest, MalformedKeyTextIsRefusedWhole) {
    auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        // Built with an explicit length where the text holds NULs, since a plain literal would end
        // at the first one.
        std::string text;
        bool ok;
    };
    // Beyond the missing NUL, '=' or key name, this covers a key given twice, a key of 64
    // characters and a value of 8193, one over the 8192 allowed.
    const std::vector<Case> cases{
        {std::string("A=1\0B=2\0", 8), true},
        {std::string("A=\0", 3), true},  // an empty value is a value
        {std::string("A=1", 3), false},  // no NUL after the last pair
        {std::string("AB\0", 3), false},
        {std::string("=1\0", 3), false},
        {std::string("A=1\0A=2\0", 8), false},
        {std::string(64, 'K') + std::string("=1\0", 3), false},
        {"A=" + std::string(8193, 'v') + std::string(1, '\0'), false},
    };
    // The result is all or nothing: one bad pair also discards the good pairs before it.
    for (const Case& c : cases) EXPECT_EQ(parseText(bytes(c.text)).has_value(), c.ok) << c.text.substr(0, 20);
}

// Each operational key by its result function (RFC 7143 section 13): the
// answer to each offer in turn ("-" for none), and what the login settles on.
TEST(TextTest, EveryOperationalKeyIsAnsweredByItsResultFunction) {
    struct Case {
        std::vector<std::string> offers;
        std::string answers;
        // The values in force after the last offer; a rejected offer must leave them as they were.
        Operational settled;
    };
    // RFC 7143's defaults: MaxRecvDataSegmentLength, MaxBurstLength, FirstBurstLength, ImmediateData.
    constexpr Operational kDefaults{8192, 262144, 65536, true};
    // An answer and the settled value can differ: FirstBurstLength=4096 is answered 4096 but
    // settles at 1024, since it may not exceed the MaxBurstLength of 1024.
    // MaxRecvDataSegmentLength is declared and not negotiated, so a good value gets no answer, and
    // 0x1000 settles at 4096. 16777216 is one past the largest length allowed.
    const std::vector<Case> cases{
        {{"HeaderDigest=None", "DataDigest=CRC32C,None", "HeaderDigest=CRC32C", "DataDigest="},
         "None|None|Reject|Reject",
         kDefaults},
        {{"MaxRecvDataSegmentLength=512"}, "-", {512, 262144, 65536, true}},
        {{"MaxRecvDataSegmentLength=16777216", "MaxRecvDataSegmentLength=511", "MaxRecvDataSegmentLength=0x1000"},
         "Reject|Reject|-",
         {4096, 262144, 65536, true}},
        {{"MaxBurstLength=1024", "FirstBurstLength=4096"}, "1024|4096", {8192, 1024, 1024, true}},
        {{"FirstBurstLength=512", "MaxBurstLength=16777215", "MaxBurstLength=0x", "FirstBurstLength=16777216"},
         "512|262144|Reject|Reject",
         {8192, 262144, 512, true}},
        {{"ImmediateData=No", "InitialR2T=No", "DataPDUInOrder=No", "DataSequenceInOrder=No"},
         "No|Yes|Yes|Yes",
         {8192, 262144, 65536, false}},
        {{"ImmediateData=Yes", "IFMarker=Yes", "OFMarker=No", "ImmediateData=yes", "InitialR2T=1", "OFMarker="},
         "Yes|No|No|Reject|Reject|Reject",
         kDefaults},
        {{"IFMarkInt=1-65535", "OFMarkInt=junk"}, "Irrelevant|Irrelevant", kDefaults},
        {{"MaxConnections=65535", "MaxConnections=65536", "MaxOutstandingR2T=0", "MaxOutstandingR2T=0x2"},
         "1|Reject|Reject|1",
         kDefaults},
        {{"ErrorRecoveryLevel=0", "ErrorRecoveryLevel=3"}, "0|Reject", kDefaults},
        {{"DefaultTime2Wait=3600", "DefaultTime2Wait=1", "DefaultTime2Wait=3601", "DefaultTime2Retain=3600",
          "DefaultTime2Retain=-1"},
         "3600|2|Reject|0|Reject",
         kDefaults},
        {{"X-com.example.Private=1", "TargetAlias=library", "maxburstlength=512"},
         "NotUnderstood|NotUnderstood|NotUnderstood",
         kDefaults},
    };
    for (const Case& c : cases) {
        // The offers of one case share this state, so later ones build on what earlier ones
        // settled.
        Operational settled = operationalDefaults();
        std::string answers;
        for (const std::string& offer : c.offers) {
            const auto eq = offer.find('=');
            const auto answer = answerOperational(KeyValue{offer.substr(0, eq), offer.substr(eq + 1)}, settled);
            // The conditional picks the separator alone, so the first answer gets none. No answer
            // becomes "-", which keeps the answers in step with the offers.
            answers += (answers.empty() ? "" : "|") + answer.value_or("-");
        }
        EXPECT_EQ(answers, c.answers) << c.offers[0];
        EXPECT_EQ(settled.peerMaxRecvDataSegmentLength, c.settled.peerMaxRecvDataSegmentLength) << c.offers[0];
        EXPECT_EQ(settled.maxBurstLength, c.settled.maxBurstLength) << c.offers[0];
        EXPECT_EQ(settled.firstBurstLength, c.settled.firstBurstLength) << c.offers[0];
        EXPECT_EQ(settled.immediateData, c.settled.immediateData) << c.offers[0];
    }
}

TEST(ChapDigestTest, MatchesRfc1994AndHexReadsBothCases) {
    // MD5 of id 0x01, "secret", challenge 00..0F, computed independently
    // with Python's hashlib.
    std::array<std::uint8_t, 16> challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(encodeHex(chapDigest(1, "secret", challenge)), "0x7a779cf56d277afc074839896c20c6e2");
    // Three digits are an odd number, so the first stands alone as a byte: 0x0A, then 0xBC.
    EXPECT_EQ(decodeHex("0xAbC"), (std::vector<std::uint8_t>{0x0A, 0xBC}));
    EXPECT_FALSE(decodeHex("0x12G4"));
    // Without the 0x prefix the text is not taken as hex, even if it has nothing but digits.
    EXPECT_FALSE(decodeHex("1234"));
}

}  // namespace
}  // namespace target_test
