// ChangerClassSendSrbSynchronous on its own: the reply table, the request
// block it hands back, the sense buffer, retries and the trace.
#include <algorithm>
#include <ostream>
#include <string>

#include "fake_miniport.h"

namespace hosttest {
namespace {

using base::ScsiReply;
using test::Bytes;

// Six bytes and no data phase, for tests where only the status and sense matter.
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// Byte 4 is the allocation length: 0x18 is 24, the buffer size the adapter flag and trace tests
// pass with it.
const Bytes kModeSense = {0x1A, 0x08, 0x1D, 0x00, 0x18, 0x00};
// 0x04 with the flag 0x80 gives 0x84: the request failed and the sense buffer holds bytes worth
// reading.
constexpr UCHAR kFailedWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

ScsiReply withStatus(std::uint8_t status) {
    ScsiReply reply;
    reply.status = status;
    return reply;
}

// Takes the raw sense bytes, for replies that need flag bits or a cut-off length. An empty list
// gives a CHECK CONDITION with sense length 0. The list must fit the reply's sense array.
ScsiReply withSense(std::initializer_list<std::uint8_t> sense) {
    ScsiReply reply;
    reply.status = base::kScsiCheckCondition;
    std::copy(sense.begin(), sense.end(), reply.sense.begin());
    reply.senseLength = static_cast<std::uint8_t>(sense.size());
    return reply;
}

// One reply with the result expected for it. bufferSize is what the caller asks for, so a reply
// that moves fewer bytes becomes a data overrun; retry is the table's own decision, before
// ChangerError has had a say.
struct MappingRow {
    const char* name;
    ScsiReply reply;
    std::uint32_t bufferSize;
    UCHAR srbStatus;
    NTSTATUS status;
    bool retry;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MappingRow; without it a failure would print the row's raw bytes.
void PrintTo(const MappingRow& row, std::ostream* out) { *out << row.name; }

// One row per line of the host's reply table, and the near misses beside it.
const MappingRow kMappingRows[] = {
    {"GoodAllBytes", ScsiReply::good(24), 24, SRB_STATUS_SUCCESS, STATUS_SUCCESS, false},
    {"GoodWithoutData", ScsiReply::good(0), 0, SRB_STATUS_SUCCESS, STATUS_SUCCESS, false},
    {"GoodFewerBytes", ScsiReply::good(10), 24, SRB_STATUS_DATA_OVERRUN, STATUS_DATA_OVERRUN, false},
    {"GoodNoBytes", ScsiReply::good(0), 24, SRB_STATUS_DATA_OVERRUN, STATUS_DATA_OVERRUN, false},
    {"NoSenseAllBytes", ScsiReply::checkCondition(0x0, 0, 0, 24), 24, SRB_STATUS_SUCCESS, STATUS_SUCCESS, false},
    {"NoSenseFewerBytes", ScsiReply::checkCondition(0x0, 0, 0, 8), 24, SRB_STATUS_DATA_OVERRUN, STATUS_DATA_OVERRUN,
     false},
    {"RecoveredAllBytes", ScsiReply::checkCondition(0x1, 0x17, 0x01, 24), 24, SRB_STATUS_SUCCESS, STATUS_SUCCESS,
     false},
    {"RecoveredFewerBytes", ScsiReply::checkCondition(0x1, 0x17, 0x01, 3), 24, SRB_STATUS_DATA_OVERRUN,
     STATUS_DATA_OVERRUN, false},
    {"NotReadyBecomingReady", ScsiReply::checkCondition(0x2, 0x04, 0x01), 0, kFailedWithSense,
     STATUS_DEVICE_NOT_READY, true},
    {"NotReadyOtherAscq", ScsiReply::checkCondition(0x2, 0x04, 0x02), 0, kFailedWithSense, STATUS_DEVICE_NOT_READY,
     false},
    {"NotReadyMediumAbsent", ScsiReply::checkCondition(0x2, 0x3A, 0x00), 0, kFailedWithSense,
     STATUS_DEVICE_NOT_READY, false},
    {"MediumError", ScsiReply::checkCondition(0x3, 0x11, 0x00), 0, kFailedWithSense, STATUS_DEVICE_DATA_ERROR, false},
    {"HardwareError", ScsiReply::checkCondition(0x4, 0x15, 0x01), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR, false},
    {"IllegalElementAddress", ScsiReply::checkCondition(0x5, 0x21, 0x01), 0, kFailedWithSense,
     STATUS_ILLEGAL_ELEMENT_ADDRESS, false},
    {"IllegalLbaOutOfRange", ScsiReply::checkCondition(0x5, 0x21, 0x00), 0, kFailedWithSense,
     STATUS_INVALID_DEVICE_REQUEST, false},
    {"IllegalDestinationFull", ScsiReply::checkCondition(0x5, 0x3B, 0x0D), 0, kFailedWithSense,
     STATUS_DESTINATION_ELEMENT_FULL, false},
    {"IllegalSourceEmpty", ScsiReply::checkCondition(0x5, 0x3B, 0x0E), 0, kFailedWithSense,
     STATUS_SOURCE_ELEMENT_EMPTY, false},
    {"IllegalOther3B", ScsiReply::checkCondition(0x5, 0x3B, 0x0F), 0, kFailedWithSense,
     STATUS_INVALID_DEVICE_REQUEST, false},
    {"IllegalInvalidField", ScsiReply::checkCondition(0x5, 0x24, 0x00), 0, kFailedWithSense,
     STATUS_INVALID_DEVICE_REQUEST, false},
    {"UnitAttention", ScsiReply::checkCondition(0x6, 0x28, 0x00), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR, true},
    {"DataProtect", ScsiReply::checkCondition(0x7, 0x27, 0x00), 0, kFailedWithSense, STATUS_MEDIA_WRITE_PROTECTED,
     false},
    {"AbortedCommand", ScsiReply::checkCondition(0xB, 0x47, 0x00), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR,
     true},
    {"BlankCheck", ScsiReply::checkCondition(0x8, 0, 0), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR, false},
    {"VendorSpecificKey", ScsiReply::checkCondition(0x9, 0x80, 0x01), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR,
     false},
    {"Miscompare", ScsiReply::checkCondition(0xE, 0x1D, 0x00), 0, kFailedWithSense, STATUS_IO_DEVICE_ERROR, false},
    // The key is the low nibble of byte 2; the file-mark, end-of-medium and
    // length bits above it do not hide it.
    {"KeyBesideFlagBits", withSense({0x70, 0, 0xE5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0x01}), 0, kFailedWithSense,
     STATUS_ILLEGAL_ELEMENT_ADDRESS, false},
    // Sense cut off before the ASC: its bytes count as 0.
    {"SenseWithoutAsc", withSense({0x70, 0, 0x05}), 0, kFailedWithSense, STATUS_INVALID_DEVICE_REQUEST, false},
    {"CheckConditionWithoutSense", withSense({}), 0, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {"Busy", ScsiReply::busy(), 0, SRB_STATUS_ERROR, STATUS_DEVICE_BUSY, true},
    {"ReservationConflict", withStatus(base::kScsiReservationConflict), 0, SRB_STATUS_ERROR, STATUS_DEVICE_BUSY, true},
    {"TaskSetFull", withStatus(0x28), 0, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {"Unreachable", ScsiReply::unreachable(), 0, SRB_STATUS_SELECTION_TIMEOUT, STATUS_DEVICE_NOT_CONNECTED, false},
    {"TimedOut", ScsiReply::timedOut(), 24, SRB_STATUS_TIMEOUT, STATUS_IO_TIMEOUT, false},
};

// Each row runs as a test of its own, with a newly started device and an empty script.
class ReplyMappingTest : public HostTest, public ::testing::WithParamInterface<MappingRow> {};

// Checks each row twice: first classifyReply alone, then the same reply through the whole send
// path. If only the second half fails, the mapping is right and the fault lies in the retry loop
// or in filling the request block.
TEST_P(ReplyMappingTest, ClassifiesAndSendsAsTheTableSays) {
    const MappingRow& row = GetParam();
    const host::SendOutcome outcome = host::classifyReply(row.reply, row.bufferSize);
    EXPECT_EQ(outcome.srbStatus, row.srbStatus);
    EXPECT_EQ(outcome.status, row.status) << host::formatStatus(outcome.status);
    EXPECT_EQ(outcome.retry, row.retry);

    // The send path: the stand-in ChangerError keeps the table's decision,
    // so a retried row is sent four times in all.
    const int attempts = row.retry ? host::ChangerDevice::kMaxAttempts : 1;
    // Every attempt gets the same reply, so the last one ends with the row's status too. One
    // attempt too many finds no expectation, and one too few leaves some unconsumed.
    device.expect(kModeSense).times(attempts).replyWith(row.reply);
    // For a size of 0 the span is empty and send() passes a null buffer.
    Bytes buffer(row.bufferSize, 0);
    const Sent sent = send(kModeSense, buffer);
    EXPECT_EQ(sent.status, row.status) << host::formatStatus(sent.status);
    EXPECT_EQ(sent.srb.SrbStatus, row.srbStatus);
    // Tells the rows with sense from the other failures. UnitAttention has 0x84 and is retried, so
    // ChangerError runs four times; Busy is also sent four times but has no sense, so the count
    // stays 0.
    const bool failedWithSense = (row.srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0;
    EXPECT_EQ(fake().errorCalls, failedWithSense ? attempts : 0) << "ChangerError only for failures with sense";
    EXPECT_EQ(device.seen().size(), static_cast<std::size_t>(attempts));
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReplyMappingTest, ::testing::ValuesIn(kMappingRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, HandsTheCommandToTheDeviceAndFillsTheRequestBlock) {
    const Bytes cdb = {0xB8, 0x12, 0x10, 0x00, 0x00, 0x28, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00};
    // The device returns 40 of the 64 bytes asked for, which makes this good reply a data overrun.
    // The 0x40 in byte 9 of the command is the same 64. The long timeout differs from the default
    // of send(), so a fixed value in the host would show.
    device.expect(cdb).dataIn(64).timeout(200).replyData(Bytes(40, 0x5A));
    Bytes buffer(64, 0);

    const Sent sent = send(cdb, buffer, false, 200);
    EXPECT_EQ(sent.status, STATUS_DATA_OVERRUN);
    EXPECT_EQ(sent.srb.Length, sizeof(SCSI_REQUEST_BLOCK));
    EXPECT_EQ(sent.srb.Function, SRB_FUNCTION_EXECUTE_SCSI);
    EXPECT_EQ(sent.srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(sent.srb.ScsiStatus, base::kScsiGood);
    EXPECT_EQ(sent.srb.DataBuffer, buffer.data());
    EXPECT_EQ(sent.srb.DataTransferLength, 40u) << "bytes moved, not the buffer size";
    EXPECT_NE(sent.srb.SenseInfoBuffer, nullptr);
    // Fixed-format sense up to byte 17 has to fit, which includes the ASC and ASCQ at 12 and 13.
    EXPECT_GE(sent.srb.SenseInfoBufferLength, 18);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 40, [](auto b) { return b == 0x5A; }));
    // The buffer began as zeros, so bytes 40 to 63 show that nothing was written past the data
    // received.
    EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(), [](auto b) { return b == 0; }));
}

// Fills the block by hand because send() leaves zeros behind the command, and stray zeros would be
// harder to tell from real command bytes.
TEST_F(HostTest, PassesOnlyCdbLengthBytes) {
    SCSI_REQUEST_BLOCK srb{};
    srb.CdbLength = 6;
    // Ten bytes of 0xEE remain after the six of the command; if the host passed the whole array,
    // the device would see them and the expectation would not match.
    std::fill(std::begin(srb.Cdb), std::end(srb.Cdb), 0xEE);
    std::fill_n(srb.Cdb, 6, 0x00);
    device.expect(kTestUnitReady).noData().replyGood();
    EXPECT_EQ(ChangerClassSendSrbSynchronous(changer->deviceObject(), &srb, nullptr, 0, FALSE), STATUS_SUCCESS);
}

// 0 and 17 lie just outside the valid range of 1 to 16. The length is set directly because send()
// takes it from the command's size and would copy 17 bytes into a 16-byte array.
TEST_F(HostTest, RefusesACdbLengthTheBlockCannotHold) {
    for (UCHAR length : {UCHAR{0}, UCHAR{17}}) {
        SCSI_REQUEST_BLOCK srb{};
        srb.CdbLength = length;
        EXPECT_EQ(ChangerClassSendSrbSynchronous(changer->deviceObject(), &srb, nullptr, 0, FALSE),
                  STATUS_INVALID_PARAMETER);
    }
    // The refusal has to come before anything is sent, not from the device's answer.
    EXPECT_TRUE(device.seen().empty());
}

struct DirectionRow {
    const char* name;
    std::uint32_t bufferSize;
    bool writeToDevice;
    base::DataDirection direction;
};

void PrintTo(const DirectionRow& row, std::ostream* out) { *out << row.name; }

class DirectionTest : public HostTest, public ::testing::WithParamInterface<DirectionRow> {};

// The direction is derived from two inputs: no buffer means None whatever the flag says, and with
// a buffer the flag chooses between In and Out. The script checks direction and size when the
// command arrives.
TEST_P(DirectionTest, FollowsTheBufferAndWriteFlag) {
    const DirectionRow& row = GetParam();
    device.expect(kModeSense).direction(row.direction).bufferSize(row.bufferSize).replyGood();
    Bytes buffer(row.bufferSize, 0x11);
    // Success in the Read row also means that all 24 bytes counted as moved, since a shorter
    // transfer would be a data overrun.
    EXPECT_EQ(send(kModeSense, buffer, row.writeToDevice).status, STATUS_SUCCESS);
    if (row.direction == base::DataDirection::Out) {
        EXPECT_EQ(device.seen().at(0).dataOut, buffer) << "the device reads what the miniport wrote";
    }
}

// NoBufferWriteFlag is the row that catches a host looking at the write flag alone.
INSTANTIATE_TEST_SUITE_P(Table, DirectionTest,
                         ::testing::Values(DirectionRow{"NoBuffer", 0, false, base::DataDirection::None},
                                           DirectionRow{"NoBufferWriteFlag", 0, true, base::DataDirection::None},
                                           DirectionRow{"Read", 24, false, base::DataDirection::In},
                                           DirectionRow{"Write", 12, true, base::DataDirection::Out}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, ClearsTheSenseBufferBeforeEveryAttempt) {
    // First attempt: a unit attention with 32 bytes of sense, all set. Second:
    // a device that sends only three bytes. The sense routine must then read
    // zeros at 12 and 13, not the first attempt's bytes.
    Bytes fullSense(32, 0xEE);
    // 0x70 marks current fixed-format sense, and key 6 in byte 2 is one the table retries, which
    // brings about the second attempt.
    fullSense[0] = 0x70;
    fullSense[2] = 0x06;
    device.expect(kTestUnitReady).replySenseBytes(fullSense);
    // Key 2 is retried only with 04/01. With zeros at 12 and 13 it is final, so the error routine
    // runs exactly twice.
    device.expect(kTestUnitReady).replySenseBytes({0x70, 0x00, 0x02});
    std::vector<Bytes> seenByErrorRoutine;
    // Copies the full buffer length, not just the bytes the device sent, because leftovers would
    // sit behind those. The copy is taken at once, as the next attempt reuses the buffer. Status
    // and retry are left alone, so the table decides.
    fake().onError = [&](PSCSI_REQUEST_BLOCK srb, NTSTATUS*, BOOLEAN*) {
        const auto* sense = static_cast<const std::uint8_t*>(srb->SenseInfoBuffer);
        seenByErrorRoutine.emplace_back(sense, sense + srb->SenseInfoBufferLength);
    };

    EXPECT_EQ(send(kTestUnitReady).status, STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(seenByErrorRoutine.size(), 2u);
    EXPECT_EQ(seenByErrorRoutine[0][12], 0xEE);
    EXPECT_EQ(seenByErrorRoutine[1][2], 0x02);
    EXPECT_TRUE(std::all_of(seenByErrorRoutine[1].begin() + 3, seenByErrorRoutine[1].end(),
                            [](auto b) { return b == 0; }));
}

// Writes out the 4 instead of using kMaxAttempts, so a change of that constant fails here. When
// the attempts run out, the caller gets the status of the last one.
TEST_F(HostTest, RetriesAtMostFourTimesInAll) {
    device.expect(kTestUnitReady).times(4).replySense(0x6, 0x29, 0x00);
    EXPECT_EQ(send(kTestUnitReady).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(device.seen().size(), 4u);
}

// The first attempt leaves a failed SrbStatus of 0x84 and an error status; both must be replaced
// by the second attempt's results.
TEST_F(HostTest, StopsRetryingOnceTheDeviceAnswers) {
    device.expect(kTestUnitReady).replySense(0x6, 0x28, 0x00);
    device.expect(kTestUnitReady).replyGood();
    const Sent sent = send(kTestUnitReady);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.srb.SrbStatus, SRB_STATUS_SUCCESS) << "the request block shows the last attempt";
}

// Busy carries no sense, so there is nothing for ChangerError to interpret and the table's retry
// decision stands by itself.
TEST_F(HostTest, BusyRetriesWithoutCallingTheSenseRoutine) {
    device.expect(kTestUnitReady).times(4).replyBusy();
    EXPECT_EQ(send(kTestUnitReady).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(fake().errorCalls, 0);
}

TEST_F(HostTest, TheSenseRoutineDecidesStatusAndRetry) {
    // A medium error is not retried by the table; the sense routine asks for
    // retries and changes the status: the host follows it, still at most 4.
    device.expect(kTestUnitReady).times(4).replySense(0x3, 0x11, 0x00);
    // Runs once per attempt. The status must be the table's each time: if the host carried over
    // the value set here, the second call would see STATUS_MAGAZINE_NOT_PRESENT and fail the
    // check.
    fake().onError = [](PSCSI_REQUEST_BLOCK srb, NTSTATUS* status, BOOLEAN* retry) {
        // SRB_STATUS masks off the flag bits: 0x84 becomes 0x04.
        EXPECT_EQ(SRB_STATUS(srb->SrbStatus), SRB_STATUS_ERROR);
        EXPECT_EQ(*status, STATUS_DEVICE_DATA_ERROR) << "the table's status comes in";
        *status = STATUS_MAGAZINE_NOT_PRESENT;
        *retry = TRUE;
    };
    EXPECT_EQ(send(kTestUnitReady).status, STATUS_MAGAZINE_NOT_PRESENT);
    EXPECT_EQ(fake().errorCalls, 4);
}

// The table would retry key 6. Only one reply is scripted, so a second send would meet no
// expectation.
TEST_F(HostTest, TheSenseRoutineCanStopARetry) {
    device.expect(kTestUnitReady).replySense(0x6, 0x2A, 0x01);
    fake().onError = [](PSCSI_REQUEST_BLOCK, NTSTATUS* status, BOOLEAN* retry) {
        *status = STATUS_VERIFY_REQUIRED;
        *retry = FALSE;
    };
    EXPECT_EQ(send(kTestUnitReady).status, STATUS_VERIFY_REQUIRED);
}

// The adapter's flag is combined with the mapped status: 0x01 | 0x40 is 0x41. Code that compares
// SrbStatus must mask it first, or a good request with a frozen queue would look like a failure.
TEST_F(HostTest, AdapterFlagsReachTheSrbStatus) {
    device.expect(kModeSense).replyGood().srbStatusFlags(SRB_STATUS_QUEUE_FROZEN);
    Bytes buffer(24);
    const Sent sent = send(kModeSense, buffer);
    EXPECT_EQ(sent.srb.SrbStatus, 0x41);
    EXPECT_EQ(SRB_STATUS(sent.srb.SrbStatus), SRB_STATUS_SUCCESS);
}

TEST_F(HostTest, TracesEveryAttempt) {
    std::vector<host::TraceEvent> events;
    std::vector<Bytes> senses;
    // The sense bytes are copied inside the callback, so the checks below do not depend on how
    // long event.sense stays valid.
    changer->setTrace([&](const host::TraceEvent& event) {
        events.push_back(event);
        senses.emplace_back(event.sense.begin(), event.sense.end());
    });
    // 02/04/01 is the not-ready case the table retries, so one call to send() yields two events: a
    // failure, then a full transfer of 24 bytes.
    device.expect(kModeSense).replySense(0x2, 0x04, 0x01);
    device.expect(kModeSense).replyData(Bytes(24, 1));
    Bytes buffer(24);
    send(kModeSense, buffer);

    ASSERT_EQ(events.size(), 2u);
    // Attempts count from 1. Each event shows its own attempt's status and retry decision, not the
    // final result of the request.
    EXPECT_EQ(events[0].attempt, 1);
    EXPECT_EQ(events[0].status, STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(events[0].retry);
    EXPECT_EQ(senses[0].size(), 18u);
    EXPECT_EQ(events[1].attempt, 2);
    EXPECT_EQ(events[1].status, STATUS_SUCCESS);
    EXPECT_EQ(events[1].bytesMoved, 24u);
    // 20 is the default timeout of send(), seen here after a retry, so the second attempt keeps
    // it.
    EXPECT_EQ(events[1].timeoutSeconds, 20u);
    EXPECT_EQ(events[1].direction, base::DataDirection::In);
    EXPECT_TRUE(senses[1].empty());
}

TEST_F(HostTest, KeepsTheLastSenseOfTheLatestRequest) {
    fake().onCommand = [&](PDEVICE_OBJECT, PIRP) { return send(kTestUnitReady).status; };
    device.expect(kTestUnitReady).replySense(0x5, 0x3B, 0x0E);
    EXPECT_EQ(changer->deviceControl(IOCTL_CHANGER_GET_STATUS, {}, 0).status, STATUS_SOURCE_ELEMENT_EMPTY);
    const host::LastSense& sense = changer->lastSense();
    // Stops here if nothing was kept, since the length and bytes mean something only while valid
    // is set.
    ASSERT_TRUE(sense.valid);
    EXPECT_EQ(sense.length, 18);
    // Bytes 12 and 13 hold the ASC and ASCQ, here the pair 3B/0E that gave
    // STATUS_SOURCE_ELEMENT_EMPTY.
    EXPECT_EQ(sense.bytes[12], 0x3B);
    EXPECT_EQ(sense.bytes[13], 0x0E);

    device.expect(kTestUnitReady).replyGood();
    EXPECT_EQ(changer->deviceControl(IOCTL_CHANGER_GET_STATUS, {}, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(changer->lastSense().valid) << "a later request without a CHECK CONDITION clears it";
}

}  // namespace
}  // namespace hosttest
