// Fault sweeps over every request: each pool allocation the request makes
// fails in turn, and each command it sends fails in turn with every device
// condition of the table below. The allocation points and the commands are
// found by running the request once against a good library, so a new
// allocation or command is swept without editing this file.
//
// The expected outcome of each case comes from the rules that the miniport
// and the class driver document: the host's reply table turns the device's
// answer into a status and a retry decision, the miniport's sense routine
// refines them, the class driver makes at most four attempts, and each
// request survives or reports the failures its own rules say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "fault_device.h"
#include "record_invariants.h"
#include "session.h"
#include "scsi/commands.h"
#include "sim/library.h"

namespace hardening {
namespace {

constexpr std::uint8_t kElementAddressPage = 0x1D;

// A device condition, and what the class driver makes of it.
struct Condition {
    const char* name;
    base::ScsiReply reply;
    bool retried;     // the class driver tries again, up to four attempts in all
    NTSTATUS status;  // what the send returns once it gives up
};

const Condition kConditions[] = {
    // NOT READY is final; the offline qualifier gets its own status from the sense routine.
    {"not_ready", base::ScsiReply::checkCondition(0x2, 0x04, 0x00), false, STATUS_DEVICE_NOT_READY},
    {"offline", base::ScsiReply::checkCondition(0x2, 0x04, 0x12), false, STATUS_DEVICE_OFF_LINE},
    // Every unit attention is retried; 28h gets media changed, 2Ah marks the map stale.
    {"power_on", base::ScsiReply::checkCondition(0x6, 0x29, 0x00), true, STATUS_IO_DEVICE_ERROR},
    {"mode_parameters_changed", base::ScsiReply::checkCondition(0x6, 0x2A, 0x01), true, STATUS_IO_DEVICE_ERROR},
    {"port_accessed", base::ScsiReply::checkCondition(0x6, 0x28, 0x01), true, STATUS_MEDIA_CHANGED},
    {"hardware_error", base::ScsiReply::checkCondition(0x4, 0x44, 0x00), false, STATUS_IO_DEVICE_ERROR},
    {"illegal_request", base::ScsiReply::checkCondition(0x5, 0x24, 0x00), false, STATUS_INVALID_DEVICE_REQUEST},
    {"aborted_command", base::ScsiReply::checkCondition(0xB, 0x47, 0x00), true, STATUS_IO_DEVICE_ERROR},
    {"busy", base::ScsiReply::busy(), true, STATUS_DEVICE_BUSY},
    {"unreachable", base::ScsiReply::unreachable(), false, STATUS_DEVICE_NOT_CONNECTED},
    {"timed_out", base::ScsiReply::timedOut(), false, STATUS_IO_TIMEOUT},
};

bool isElementAddressRead(const Bytes& cdb) { return cdb[0] == scsi::kModeSense6 && (cdb[2] & 0x3F) == kElementAddressPage; }

// The parameters and product data requests clear or fill their record
// before their commands; every other request leaves the buffer as it came
// when it fails.
bool keepsBufferOnFailure(const RequestCase& request) {
    return request.code != IOCTL_CHANGER_GET_PARAMETERS && request.code != IOCTL_CHANGER_GET_PRODUCT_DATA;
}

// A good library behind the fault device, and a class driver over both;
// the device started (unless the case is the start) and in the case's state.
struct Rig {
    explicit Rig(const RequestCase& request) {
        auto made = sim::Library::inMemory(sim::defaultShape());
        if (!made.ok()) {
            ADD_FAILURE() << made.error().message;
            return;
        }
        library = std::move(made).value();
        device = std::make_unique<FaultDevice>(*library);
        session = std::make_unique<Session>(*device);
        if (request.kind != RequestKind::Start) {
            EXPECT_EQ(session->start(), STATUS_SUCCESS);
            session->prepare(request.pre);
            before = session->record();
        }
        host::Pool::instance().reset();
        device->restartCount();
    }
    bool ready() const { return session != nullptr; }

    std::unique_ptr<sim::Library> library;
    std::unique_ptr<FaultDevice> device;
    std::unique_ptr<Session> session;
    CHANGER_MINIPORT_DATA before{};
};

struct CleanRun {
    Outcome outcome;
    std::vector<Execution> commands;
    std::uint64_t allocationAttempts = 0;
};

CleanRun runClean(const RequestCase& request) {
    Rig rig(request);
    CleanRun clean;
    if (!rig.ready()) {
        return clean;
    }
    clean.outcome = rig.session->run(request);
    clean.commands = rig.device->seen();
    clean.allocationAttempts = host::Pool::instance().attempts();
    return clean;
}

NTSTATUS cleanStatus(const RequestCase& request) {
    const bool refused =
        request.code == IOCTL_CHANGER_REINITIALIZE_TRANSPORT || request.code == IOCTL_CHANGER_QUERY_VOLUME_TAGS;
    return refused ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

// What the request makes of a command whose failure the class driver gave up on.
struct Expected {
    NTSTATUS status;
    BOOLEAN driveIdRequest;
    std::optional<BOOLEAN> mapValid;  // when the case decides it
    bool failedMapRead = false;       // FirstElement all 0xFFFF afterwards
};

Expected expectAfterFailedCommand(const RequestCase& request, const CHANGER_MINIPORT_DATA& before,
                                  const std::vector<Execution>& clean, std::size_t k, NTSTATUS sendStatus) {
    const Bytes& cdb = clean[k].cdb;
    Expected expected{sendStatus, before.DriveIdRequest, std::nullopt};
    if (request.kind == RequestKind::Start) {
        // The start survives any command failure: a map it cannot read is
        // read again later, an INQUIRY it cannot get leaves the product unknown.
        expected.status = STATUS_SUCCESS;
        expected.driveIdRequest = TRUE;
        if (isElementAddressRead(cdb)) {
            expected.mapValid = FALSE;
            expected.failedMapRead = true;
        }
        return expected;
    }
    if (request.code == IOCTL_CHANGER_GET_PRODUCT_DATA && cdb[0] == scsi::kInquiry) {
        expected.status = STATUS_SUCCESS;  // the serial number stays empty
        return expected;
    }
    if (request.code != IOCTL_CHANGER_GET_ELEMENT_STATUS) {
        return expected;
    }
    if (isElementAddressRead(cdb)) {
        // The stale map could not be read again.
        expected.status = STATUS_INSUFFICIENT_RESOURCES;
        expected.failedMapRead = true;
        return expected;
    }
    if (sendStatus == STATUS_INVALID_DEVICE_REQUEST) {
        const auto passes = std::count_if(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(k),
                                          [](const Execution& e) { return e.cdb[0] == scsi::kReadElementStatus; });
        const bool probe = passes == 0;
        if (before.DriveIdRequest == TRUE) {
            // The refusal turns drive identifiers off and the pass is sent again.
            expected.status = STATUS_SUCCESS;
            expected.driveIdRequest = FALSE;
        } else {
            // A refused probe leads to a full read of the header alone.
            expected.status = probe ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    return expected;
}

void expectNothingHeld(const char* what) {
    EXPECT_EQ(host::Pool::instance().outstanding(), 0u) << what << " left pool blocks outstanding";
}

void expectFailureLeavesBuffer(const RequestCase& request, const Outcome& outcome) {
    if (NT_SUCCESS(outcome.status) || request.kind != RequestKind::Control) {
        return;
    }
    EXPECT_EQ(outcome.information, 0u) << "an answer length on failure";
    if (keepsBufferOnFailure(request)) {
        EXPECT_EQ(outcome.systemBuffer, outcome.systemBufferBefore) << "the failed request wrote into the buffer";
    }
}

void expectRecordSound(const Outcome& outcome) {
    EXPECT_EQ(recordViolation(outcome.record), "");
    if (outcome.problemType != DeviceProblemNone) {
        ADD_FAILURE() << "diagnostics reported problem type " << outcome.problemType;
    }
}

}  // namespace

void PrintTo(const RequestCase& request, std::ostream* out) { *out << request.name; }

namespace {

class FaultSweep : public ::testing::TestWithParam<RequestCase> {};

TEST_P(FaultSweep, EveryAllocationFailsInTurn) {
    const RequestCase& request = GetParam();
    const CleanRun clean = runClean(request);
    ASSERT_EQ(clean.outcome.status, cleanStatus(request)) << describe(clean.outcome.status);

    for (std::uint64_t n = 1; n <= clean.allocationAttempts; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(clean.allocationAttempts));
        Rig rig(request);
        ASSERT_TRUE(rig.ready());
        host::Pool::instance().failNth(n);
        const Outcome outcome = rig.session->run(request);

        // The command that the allocation was for: the first one sent after it.
        const auto served = std::find_if(clean.commands.begin(), clean.commands.end(),
                                         [&](const Execution& e) { return e.poolAttemptsBefore >= n; });
        ASSERT_NE(served, clean.commands.end()) << "an allocation after the request's last command";
        const auto servedIndex = static_cast<std::size_t>(served - clean.commands.begin());

        NTSTATUS expected = STATUS_INSUFFICIENT_RESOURCES;
        if (request.kind == RequestKind::Start && isElementAddressRead(served->cdb)) {
            // The start goes on without the map and reads it again later.
            expected = STATUS_SUCCESS;
            EXPECT_EQ(outcome.record.AddressMap.Valid, FALSE);
            EXPECT_EQ(outcome.record.DriveIdRequest, TRUE);
        } else if (request.kind == RequestKind::Start) {
            EXPECT_EQ(outcome.record.DriveIdRequest, FALSE) << "the start ended early yet asks for drive identifiers";
        }
        EXPECT_EQ(outcome.status, expected) << describe(outcome.status);

        // Everything up to the starved command went as before; that one was not sent.
        const auto& seen = rig.device->seen();
        for (std::size_t i = 0; i < servedIndex; ++i) {
            ASSERT_LT(i, seen.size());
            EXPECT_EQ(seen[i].cdb, clean.commands[i].cdb) << "command " << i;
        }
        if (seen.size() > servedIndex) {
            EXPECT_NE(seen[servedIndex].cdb, served->cdb) << "the command was sent without its allocation";
        }
        expectNothingHeld("a failed allocation");
        expectFailureLeavesBuffer(request, outcome);
        expectRecordSound(outcome);
    }
    RecordProperty("allocation_cases", static_cast<int>(clean.allocationAttempts));
    std::printf("%s: %llu allocation points\n", request.name.c_str(),
                static_cast<unsigned long long>(clean.allocationAttempts));
}

TEST_P(FaultSweep, EveryCommandFailsInTurn) {
    const RequestCase& request = GetParam();
    const CleanRun clean = runClean(request);
    ASSERT_EQ(clean.outcome.status, cleanStatus(request)) << describe(clean.outcome.status);

    int cases = 0;
    for (std::size_t k = 0; k < clean.commands.size(); ++k) {
        for (const Condition& condition : kConditions) {
            // A retried condition is swept twice: failing once (the retry
            // succeeds) and failing every attempt. Others fail once for good.
            for (const bool everyAttempt : {false, true}) {
                if (everyAttempt && !condition.retried) {
                    continue;
                }
                const bool givenUp = everyAttempt || !condition.retried;
                SCOPED_TRACE(std::string("command ") + std::to_string(k) + " (opcode " +
                             std::to_string(clean.commands[k].cdb[0]) + "), " + condition.name +
                             (condition.retried ? (everyAttempt ? ", every attempt" : ", first attempt only") : ""));
                ++cases;
                Rig rig(request);
                ASSERT_TRUE(rig.ready());
                const std::size_t attempts = everyAttempt ? host::ChangerDevice::kMaxAttempts : 1;
                rig.device->failExecutions(k, attempts, condition.reply);
                const Outcome outcome = rig.session->run(request);

                const Expected expected =
                    givenUp ? expectAfterFailedCommand(request, rig.before, clean.commands, k, condition.status)
                            : Expected{clean.outcome.status, request.kind == RequestKind::Start ? BOOLEAN{TRUE}
                                                                                                 : rig.before.DriveIdRequest,
                                       std::nullopt};
                EXPECT_EQ(describe(outcome.status), describe(expected.status));
                EXPECT_EQ(outcome.record.DriveIdRequest, expected.driveIdRequest);

                // Mode parameters changed marks the map stale, unless the
                // retry itself read the map again.
                std::optional<BOOLEAN> mapValid = expected.mapValid;
                if (condition.status == STATUS_IO_DEVICE_ERROR && condition.reply.sense[12] == 0x2A) {
                    mapValid = (!givenUp && isElementAddressRead(clean.commands[k].cdb)) ? TRUE : FALSE;
                }
                if (mapValid) {
                    EXPECT_EQ(outcome.record.AddressMap.Valid, *mapValid);
                }
                if (expected.failedMapRead) {
                    for (int type = 0; type < CHANGER_ELEMENT_TYPES; ++type) {
                        EXPECT_EQ(outcome.record.AddressMap.FirstElement[type], CHANGER_NO_ADDRESS) << "type " << type;
                    }
                }
                if (request.kind == RequestKind::Control && !givenUp) {
                    // A failure retried away leaves no trace in the answer.
                    EXPECT_EQ(outcome.information, clean.outcome.information);
                    EXPECT_EQ(outcome.systemBuffer, clean.outcome.systemBuffer);
                } else if (NT_SUCCESS(outcome.status) && request.kind == RequestKind::Control) {
                    EXPECT_EQ(outcome.information, clean.outcome.information);
                }
                if (request.code == IOCTL_CHANGER_GET_PRODUCT_DATA && givenUp) {
                    CHANGER_PRODUCT_DATA data{};
                    std::memcpy(&data, outcome.systemBuffer.data(), sizeof data);
                    EXPECT_TRUE(std::all_of(std::begin(data.SerialNumber), std::end(data.SerialNumber),
                                            [](UCHAR c) { return c == 0; }))
                        << "a serial number although the device did not give one";
                }
                expectNothingHeld("a failed command");
                expectFailureLeavesBuffer(request, outcome);
                expectRecordSound(outcome);
            }
        }
    }
    RecordProperty("command_cases", cases);
    std::printf("%s: %zu commands, %d command cases\n", request.name.c_str(), clean.commands.size(), cases);
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, FaultSweep, ::testing::ValuesIn(everyRequest()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

}  // namespace
}  // namespace hardening
