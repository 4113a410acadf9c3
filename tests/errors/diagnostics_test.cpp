// The self-test through the host: SEND DIAGNOSTIC with SELFTEST, 600
// seconds, the problem record and DiagnosticStatus set before anything else,
// and a failing self-test passed through as the status alone.
#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

// Runs the self-test against a scripted device and checks three endings: a pass, a failure
// reported by sense data, and a failed allocation. The fixture fills DiagnosticStatus and the
// problem record with stale values, so a routine that leaves them alone is caught. Each test sets
// up the device or the pool first and then calls diagnose(), which also checks that no pool memory
// stays outstanding.
const Bytes kSelfTest = {0x1D, 0x04, 0x00, 0x00, 0x00, 0x00};

class DiagnosticsTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        startDevice();
        // Values the routine must overwrite.
        miniportData().DiagnosticStatus = 0x5A5A5A5A;
        problem.ChangerProblemType = DeviceProblemHardware;
    }

    NTSTATUS diagnose() {
        const NTSTATUS status = changer->performDiagnostics(problem);
        EXPECT_EQ(pool().outstanding(), 0u);
        return status;
    }

    WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
};

TEST_F(DiagnosticsTest, RunsTheDefaultSelfTest) {
    // Forgets the requests made while the device started, so that the list read below holds the
    // self-test's alone.
    pool().reset();
    // Both records are set before the command goes out.
    bool setBeforeSend = false;
    // The callback looks at the records while the command executes; the checks after diagnose()
    // could not tell an early write from a late one.
    device.expect(kSelfTest).noData().timeout(600).replyGood().onExecute([&](const base::ScsiCommand&) {
        setBeforeSend = problem.ChangerProblemType == DeviceProblemNone && miniportData().DiagnosticStatus == 0;
    });
    EXPECT_EQ(diagnose(), STATUS_SUCCESS);
    EXPECT_TRUE(setBeforeSend);
    EXPECT_EQ(problem.ChangerProblemType, DeviceProblemNone);
    EXPECT_EQ(miniportData().DiagnosticStatus, 0u);
    const std::vector<host::PoolRequest> requests = pool().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, NonPagedPool);
    // The request block is the only allocation, as the command carries no data.
    EXPECT_EQ(requests[0].bytes, sizeof(SCSI_REQUEST_BLOCK));
}

TEST_F(DiagnosticsTest, AFailedSelfTestShowsOnlyInTheStatus) {
    struct Case {
        const char* name;
        std::uint8_t key, asc, ascq;
        NTSTATUS status;
    };
    // The sense routine sets the status for the first and last rows. It leaves 05/24/00 unchanged,
    // so STATUS_INVALID_DEVICE_REQUEST is what was decided before it ran.
    const Case cases[] = {
        {"HARDWARE ERROR, diagnostic failure", 0x04, 0x40, 0x80, STATUS_IO_DEVICE_ERROR},
        {"ILLEGAL REQUEST, invalid field in CDB", 0x05, 0x24, 0x00, STATUS_INVALID_DEVICE_REQUEST},
        {"NOT READY, offline", 0x02, 0x04, 0x12, STATUS_DEVICE_OFF_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made stale again on each pass, because the pass before left both records cleared and
        // would hide a missing write.
        miniportData().DiagnosticStatus = 0x5A5A5A5A;
        problem.ChangerProblemType = DeviceProblemHardware;
        device.expect(kSelfTest).replySense(c.key, c.asc, c.ascq);
        const NTSTATUS status = diagnose();
        EXPECT_EQ(status, c.status) << host::formatStatus(status);
        EXPECT_EQ(problem.ChangerProblemType, DeviceProblemNone);
        EXPECT_EQ(miniportData().DiagnosticStatus, 0u);
    }
}

TEST_F(DiagnosticsTest, SetsTheRecordsEvenWithoutPool) {
    // Without the request block no command can be sent, yet the records must still be cleared.
    pool().failNth(1);
    EXPECT_EQ(diagnose(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(problem.ChangerProblemType, DeviceProblemNone);
    EXPECT_EQ(miniportData().DiagnosticStatus, 0u);
    EXPECT_EQ(device.seen().size(), 2u) << "only the start commands were sent";
}

}  // namespace
