// Fault rules: each kind misbehaves as it says, and the text form reads back.
#include "initiator.h"

namespace simtest {
namespace {

using Kind = sim::FaultRule::Kind;

// Gives a test a fresh in-memory library carrying one rule in its text form. The checks are EXPECT
// because gtest's ASSERT macros only work in a function that returns void.
std::unique_ptr<sim::Library> withFault(const char* rule) {
    auto lib = memoryLibrary();
    auto parsed = sim::parseFaultRule(rule);
    EXPECT_TRUE(parsed.ok()) << rule;
    EXPECT_TRUE(lib->addFault(parsed.value()).ok());
    return lib;
}

TEST(FaultRules, FailTheNthCommandOfAnOpcode) {
    // A5 is the opcode moveCdb builds and @2 picks the second such command, so the first move
    // passes and the second answers 4/15/01. senseOf prints the key as one digit, hence "4" here
    // against "04" in the rule.
    auto lib = withFault("fail:A5@2:04/15/01");
    EXPECT_TRUE(send(*lib, moveCdb(0, 0x1000, 0x0100)).good());
    EXPECT_EQ(senseOf(send(*lib, moveCdb(0, 0x1001, 0x0101))), "4/15/01");
    EXPECT_FALSE(lib->element(0x0101).full);  // not carried out
    // Repeating the refused move succeeds, which shows that the rule spares the third command and
    // that the cartridge had stayed in 0x1001.
    EXPECT_TRUE(send(*lib, moveCdb(0, 0x1001, 0x0101)).good());
    EXPECT_TRUE(send(*lib, testUnitReady()).good());  // other opcodes are not counted
}

TEST(FaultRules, FailEveryCommandOfAnOpcode) {
    auto lib = withFault("fail:00:02/04/01");
    // Without an @ part there is no count to use up, so each round gets the same sense.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(senseOf(send(*lib, testUnitReady())), "2/04/01");
    EXPECT_TRUE(send(*lib, inquiryCdb(0, 0, 36), 36).good());
}

TEST(FaultRules, AnAttentionDoesNotUseUpTheNthCommand) {
    // Built here because withFault cannot pass open options. The attention answers first with
    // 6/29/00; had it counted as command 1, the @1 rule would be spent and the second answer would
    // not be B/00/00.
    auto lib = memoryLibrary(sim::defaultShape(), {.powerOnAttention = true});
    ASSERT_TRUE(lib->addFault(sim::parseFaultRule("fail:00@1:0B/00/00").value()).ok());
    EXPECT_EQ(senseOf(send(*lib, testUnitReady())), "6/29/00");
    EXPECT_EQ(senseOf(send(*lib, testUnitReady())), "B/00/00");
}

TEST(FaultRules, RefuseDvcidAndVoltag) {
    auto noIds = withFault("refuse-dvcid");
    // Both voltag and dvcid are set here; the next command drops only dvcid and passes, so the
    // refusal hangs on that bit.
    EXPECT_EQ(senseOf(send(*noIds, readElementStatusCdb(4, 0x100, 2, 4096, true, true), 4096)), "5/24/00");
    EXPECT_TRUE(send(*noIds, readElementStatusCdb(4, 0x100, 2, 4096, true, false), 4096).good());

    auto noTags = withFault("refuse-voltag");
    EXPECT_EQ(senseOf(send(*noTags, readElementStatusCdb(2, 0x1000, 2, 4096, true), 4096)), "5/24/00");
    EXPECT_TRUE(send(*noTags, readElementStatusCdb(2, 0x1000, 2, 4096), 4096).good());
}

TEST(FaultRules, NotReadyConditionsSpareInquiry) {
    for (auto [rule, sense] : {std::pair{"offline", "2/04/12"}, std::pair{"magazine-removed", "2/3B/12"}}) {
        auto lib = withFault(rule);
        EXPECT_EQ(senseOf(send(*lib, testUnitReady())), sense) << rule;
        EXPECT_EQ(senseOf(send(*lib, moveCdb(0, 0x1000, 0x100))), sense) << rule;
        EXPECT_TRUE(send(*lib, inquiryCdb(0, 0, 36), 36).good()) << rule;
        // REQUEST SENSE still returns data while the condition lasts; byte 2 carries the sense
        // key, 2 for not ready.
        Answer requestSense = send(*lib, {0x03, 0, 0, 0, 18, 0}, 18);
        EXPECT_EQ(requestSense.data[2], 0x02) << rule;
    }
}

TEST(FaultRules, TruncateEveryDataIn) {
    auto lib = withFault("truncate:10");
    // Calls execute directly, since send cuts its buffer to the bytes moved and the filler past
    // the cut could not be checked.
    std::vector<std::uint8_t> room(96, 0xEE);
    const std::vector<std::uint8_t> cdb = inquiryCdb(0, 0, 96);
    const base::ScsiReply reply = lib->execute({.cdb = cdb, .data = room, .direction = base::DataDirection::In});
    EXPECT_EQ(reply.bytesMoved, 10u);
    EXPECT_EQ(room[10], 0xEE);  // nothing past the cut reaches the buffer
    EXPECT_EQ(room[8], 'Q');
    Answer report = send(*lib, readElementStatusCdb(2, 0x1000, 40, 4096, true), 4096);
    ASSERT_TRUE(report.good());
    EXPECT_EQ(report.data.size(), 10u);
    // Bytes 5 to 7 survive the cut and still announce the whole report: an 8-byte page header plus
    // 40 descriptors of 48 bytes, 1928 in all.
    EXPECT_EQ(report.u24(5), 8 + 40 * 48u);
    EXPECT_EQ(send(*lib, {0x03, 0, 0, 0, 4, 0}, 18).data.size(), 4u);  // shorter answers stay as they are
}

TEST(FaultRules, BusyForACountOrForever) {
    auto twice = withFault("busy:2");
    EXPECT_EQ(senseOf(send(*twice, testUnitReady())), "busy");
    // INQUIRY uses up the second busy answer, so the count is shared between opcodes, and this
    // rule does not spare INQUIRY as the not-ready ones do.
    EXPECT_EQ(senseOf(send(*twice, inquiryCdb(0, 0, 36), 36)), "busy");
    EXPECT_TRUE(send(*twice, testUnitReady()).good());

    auto always = withFault("busy");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(senseOf(send(*always, testUnitReady())), "busy");
}

TEST(FaultRules, UnreachableOrSilentAfterNCommands) {
    for (const auto& [rule, outcome] : {std::pair{"unreachable-after:2", "unreachable"},
                                        std::pair{"silent-after:2", "timed out"}}) {
        SCOPED_TRACE(rule);
        auto lib = withFault(rule);
        EXPECT_TRUE(send(*lib, testUnitReady()).good());
        EXPECT_TRUE(send(*lib, inquiryCdb(0, 0, 36), 36).good());
        // With a limit of 2 the third command is the first to get no answer, and the fourth shows
        // that the device stays gone.
        EXPECT_EQ(senseOf(send(*lib, testUnitReady())), outcome);
        EXPECT_EQ(senseOf(send(*lib, inquiryCdb(0, 0, 36), 36)), outcome);
    }
}

TEST(FaultRules, RulesAreKeptInTheStateFileAndCountedPerRun) {
    TempDir dir;
    {
        // The inner block destroys the first library before the file is opened again, so the rule
        // found later can only have come from the file.
        auto lib = sim::Library::open(dir / "lib.json");
        ASSERT_TRUE(lib.ok());
        ASSERT_TRUE((*lib)->addFault(sim::parseFaultRule("fail:00@1:0B/47/00").value()).ok());
        EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "B/47/00");
        EXPECT_TRUE(send(**lib, testUnitReady()).good());
    }
    auto lib = sim::Library::open(dir / "lib.json");
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ((*lib)->faults().size(), 1u);
    EXPECT_EQ(senseOf(send(**lib, testUnitReady())), "B/47/00");  // a new run counts from 1 again
    ASSERT_TRUE((*lib)->clearFaults().ok());
    EXPECT_TRUE(send(**lib, testUnitReady()).good());
}

TEST(FaultRules, TextFormReadsBack) {
    // These are spelled exactly as formatFaultRule writes them, since the comparison is by text.
    // Zero is a valid argument for truncate and silent-after.
    for (const char* text : {"fail:A5@2:04/15/01", "fail:B8:05/24/00", "refuse-dvcid", "refuse-voltag", "offline",
                             "magazine-removed", "selftest-fail", "truncate:0", "truncate:100", "busy", "busy:3",
                             "unreachable-after:7", "silent-after:0"}) {
        auto rule = sim::parseFaultRule(text);
        ASSERT_TRUE(rule.ok()) << text;
        EXPECT_EQ(sim::formatFaultRule(*rule), text);
    }
    // Refused for a missing part, a value out of range or an argument too many: @0 fails because
    // commands count from 1, key 10 because a sense key is one hex digit, and offline:3 because
    // offline takes no argument.
    for (const char* text : {"", "fail", "fail:A5", "fail:A5:04/15", "fail:1A5:04/15/01", "fail:A5@0:04/15/01",
                             "fail:A5:10/00/00", "fail:ZZ:04/15/01", "truncate", "truncate:-1", "truncate:x",
                             "unreachable-after", "silent-after", "busy:", "explode", "offline:3"}) {
        auto rule = sim::parseFaultRule(text);
        EXPECT_FALSE(rule.ok()) << text;
        if (!rule.ok()) {
            EXPECT_NE(rule.error().message.find("fault rule"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace simtest
