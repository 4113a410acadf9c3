// One started changer: its device object and extension, the miniport's
// per-device record, requests with buffered I/O, and the send path.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/class_driver.h"

namespace host {
namespace {

// What the class driver knows of each request: the entry-table slot that
// carries it out and the sizes of its request and answer records. The
// miniport is called only once the buffers are big enough for both.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): eleven rows, laid out in the order a reader checks them against the request codes
struct RequestRule {
    // Requests are matched on this value alone. A code with no row is answered
    // STATUS_INVALID_DEVICE_REQUEST and never reaches the miniport.
    ULONG code;
    // A pointer to member rather than a routine address, so this constant table serves every
    // device: send applies it to that device's own copy of the entry table.
    CHANGER_COMMAND_ROUTINE MCD_INIT_DATA::*slot;
    bool sizesChecked;  // the two refused requests go straight to their slot
    // Least input length in bytes; a longer input passes. An outputSize of 0 likewise asks for no
    // answer room.
    ULONG inputSize;
    ULONG outputSize;
};

constexpr RequestRule kRequestRules[] = {
    {IOCTL_CHANGER_GET_PARAMETERS, &MCD_INIT_DATA::ChangerGetParameters, true, 0, sizeof(GET_CHANGER_PARAMETERS)},
    {IOCTL_CHANGER_GET_STATUS, &MCD_INIT_DATA::ChangerGetStatus, true, 0, 0},
    {IOCTL_CHANGER_GET_PRODUCT_DATA, &MCD_INIT_DATA::ChangerGetProductData, true, 0, sizeof(CHANGER_PRODUCT_DATA)},
    {IOCTL_CHANGER_SET_ACCESS, &MCD_INIT_DATA::ChangerSetAccess, true, sizeof(CHANGER_SET_ACCESS),
     sizeof(CHANGER_SET_ACCESS)},
    // The answer room is checked against the element count as well (below).
    {IOCTL_CHANGER_GET_ELEMENT_STATUS, &MCD_INIT_DATA::ChangerGetElementStatus, true,
     sizeof(CHANGER_READ_ELEMENT_STATUS), 0},
    {IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, &MCD_INIT_DATA::ChangerInitializeElementStatus, true,
     sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS), sizeof(CHANGER_INITIALIZE_ELEMENT_STATUS)},
    {IOCTL_CHANGER_SET_POSITION, &MCD_INIT_DATA::ChangerSetPosition, true, sizeof(CHANGER_SET_POSITION),
     sizeof(CHANGER_SET_POSITION)},
    {IOCTL_CHANGER_EXCHANGE_MEDIUM, &MCD_INIT_DATA::ChangerExchangeMedium, true, sizeof(CHANGER_EXCHANGE_MEDIUM),
     sizeof(CHANGER_EXCHANGE_MEDIUM)},
    {IOCTL_CHANGER_MOVE_MEDIUM, &MCD_INIT_DATA::ChangerMoveMedium, true, sizeof(CHANGER_MOVE_MEDIUM),
     sizeof(CHANGER_MOVE_MEDIUM)},
    {IOCTL_CHANGER_REINITIALIZE_TRANSPORT, &MCD_INIT_DATA::ChangerReinitializeUnit, false, 0, 0},
    {IOCTL_CHANGER_QUERY_VOLUME_TAGS, &MCD_INIT_DATA::ChangerQueryVolumeTags, false, 0, 0},
};

// The pointer leads into the static table, so it stays valid and is not the caller's to free. Null
// means the code is not listed.
const RequestRule* findRule(ULONG code) {
    for (const RequestRule& rule : kRequestRules) {
        if (rule.code == code) {
            return &rule;
        }
    }
    return nullptr;
}

// The class driver's own checks, before anything reaches the miniport.
NTSTATUS checkSizes(const RequestRule& rule, std::span<const std::uint8_t> input, ULONG outputLength) {
    // Returns before either length is looked at, so these requests reach their slot even with an
    // empty buffer.
    if (!rule.sizesChecked) {
        return STATUS_SUCCESS;
    }
    // Has to come first: the element status branch below copies a whole record out of input and
    // relies on this test for its length.
    if (input.size() < rule.inputSize) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // The answer room depends on the request itself. The record is copied out because a byte
    // buffer promises no alignment. With entries of 100 bytes, a count of 3 needs 300 bytes: 299
    // is refused as too small, 300 passes.
    if (rule.code == IOCTL_CHANGER_GET_ELEMENT_STATUS) {
        CHANGER_READ_ELEMENT_STATUS request;
        std::memcpy(&request, input.data(), sizeof request);
        const std::uint64_t count = request.ElementList.NumberOfElements;
        // Without this test a count of 0 would need 0 bytes, and any output length would pass.
        if (count == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        // A 64-bit product: a 32-bit count times 100 cannot wrap around.
        return outputLength < count * sizeof(CHANGER_ELEMENT_STATUS) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    }
    return outputLength < rule.outputSize ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// Ends the process instead of returning a status, so a broken miniport rule cannot pass for an
// ordinary failed request.
[[noreturn]] void miniportFault(const char* what, unsigned long long value, unsigned long long limit) {
    std::fprintf(stderr, "host: miniport fault: %s (%llu, limit %llu)\n", what, value, limit);
    std::abort();
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the class service's own parameters, in its order
base::DataDirection directionOf(PVOID buffer, ULONG bufferSize, BOOLEAN writeToDevice) {
    if (buffer == nullptr || bufferSize == 0) {
        return base::DataDirection::None;
    }
    return writeToDevice ? base::DataDirection::Out : base::DataDirection::In;
}

}  // namespace

struct ChangerDevice::State {
    State(const MCD_INIT_DATA& table, std::shared_ptr<const DriverImage> image, base::ScsiDevice& device,
          DeviceSettings settings)
        : table(table), image(std::move(image)), device(device), settings(settings) {}

    MCD_INIT_DATA table;
    std::shared_ptr<const DriverImage> image;  // the code the table points into, when loaded from one
    base::ScsiDevice& device;
    DeviceSettings settings;

    FUNCTIONAL_DEVICE_EXTENSION extension{};
    DEVICE_OBJECT deviceObject{};
    // Sized once, in the constructor. Resizing it later could move the bytes and leave the
    // extension's DriverData pointing at freed memory.
    std::vector<std::uint8_t> driverData;
    NTSTATUS startStatus = STATUS_SUCCESS;

    std::array<std::uint8_t, kSenseBufferLength> senseBuffer{};
    // Cleared before each request, start and diagnostics run, not between attempts: if a first
    // attempt ends in CHECK CONDITION and the retry succeeds, the first attempt's sense is still
    // here.
    LastSense lastSense;
    std::function<void(const TraceEvent&)> trace;
};

ChangerDevice::ChangerDevice(Key, const MCD_INIT_DATA& table, std::shared_ptr<const DriverImage> image,
                             base::ScsiDevice& device, DeviceSettings settings)
    : state_(std::make_unique<State>(table, std::move(image), device, settings)) {
    State& s = *state_;
    // The per-device record is the host's memory, zero-filled, not pool: it
    // lives as long as the device and is no request's to release.
    s.driverData.assign(s.table.ChangerAdditionalExtensionSize(), 0);
    s.extension.CommonExtension.DriverData = s.driverData.empty() ? nullptr : s.driverData.data();
    s.extension.TimeOutValue = s.settings.defaultTimeoutSeconds;
    s.extension.HostContext = this;
    s.deviceObject.DeviceExtension = &s.extension;
    s.trace = s.settings.trace;
}

// Defined here, where State is complete, because the unique_ptr has to be able to delete it.
ChangerDevice::~ChangerDevice() = default;

void ChangerDevice::start() { state_->startStatus = restart(); }

NTSTATUS ChangerDevice::startStatus() const { return state_->startStatus; }

// Runs the miniport's initialize routine again over the existing driver data, which is not zeroed
// a second time. A failure is recorded and returned, and the object stays usable for reading
// startStatus.
NTSTATUS ChangerDevice::restart() {
    state_->lastSense = {};
    state_->startStatus = state_->table.ChangerInitialize(&state_->deviceObject);
    return state_->startStatus;
}

// With 8 bytes of input and room for 100, the buffer is 100 bytes: the request fills bytes 0 to 7
// and the rest hold kUnwrittenByte until the miniport writes there.
ControlResult ChangerDevice::deviceControl(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength) {
    // Buffered I/O: one system buffer serves as the request and the answer;
    // the room past the input shows which bytes the miniport wrote.
    const std::size_t bufferLength = std::max<std::size_t>(input.size(), outputLength);
    std::vector<std::uint8_t> systemBuffer(bufferLength, kUnwrittenByte);
    std::copy(input.begin(), input.end(), systemBuffer.begin());

    const ControlStatus answer = send(code, systemBuffer, static_cast<ULONG>(input.size()), outputLength);
    ControlResult result;
    result.status = answer.status;
    result.reachedMiniport = answer.reachedMiniport;
    // A request refused by the size checks has no answer, so information, output and systemBuffer
    // keep their defaults.
    if (!answer.reachedMiniport) return result;
    result.information = answer.information;
    // send has already ensured that information is no larger than outputLength, so this range ends
    // inside the buffer. The copy must precede the move below.
    result.output.assign(systemBuffer.begin(), systemBuffer.begin() + static_cast<std::ptrdiff_t>(answer.information));
    result.systemBuffer = std::move(systemBuffer);
    return result;
}

// Works directly in the caller's memory, and the whole span counts as answer room. Sizes above
// ULONG_MAX are refused because the cast below would cut them short.
ControlStatus ChangerDevice::deviceControlInPlace(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength) {
    if (systemBuffer.size() < inputLength || systemBuffer.size() > ULONG_MAX) {
        return {.status = STATUS_INVALID_PARAMETER};
    }
    return send(code, systemBuffer, inputLength, static_cast<ULONG>(systemBuffer.size()));
}

// The class driver's size checks, then the miniport's entry for the code.
ControlStatus ChangerDevice::send(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength,
                                  ULONG outputLength) {
    ControlStatus result;
    const RequestRule* rule = findRule(code);
    if (rule == nullptr) {
        result.status = STATUS_INVALID_DEVICE_REQUEST;
        return result;
    }
    // first() requires inputLength to be within the buffer; both callers see to that.
    result.status = checkSizes(*rule, systemBuffer.first(inputLength), outputLength);
    if (!NT_SUCCESS(result.status)) {
        return result;
    }

    // The stack location and the IRP exist only for this call, so the miniport must be finished
    // with them when its routine returns.
    IO_STACK_LOCATION stack{};
    stack.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack.Parameters.DeviceIoControl.IoControlCode = code;
    IRP irp{};
    irp.AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
    irp.CurrentStackLocation = &stack;

    state_->lastSense = {};
    result.status = (state_->table.*(rule->slot))(&state_->deviceObject, &irp);
    result.reachedMiniport = true;
    // The routine's return value is what counts; it replaces any status the miniport stored in the
    // IRP.
    irp.IoStatus.Status = result.status;

    if (irp.IoStatus.Information > outputLength) {
        miniportFault("IoStatus.Information is larger than the output room", irp.IoStatus.Information,
                      outputLength);
    }
    result.information = irp.IoStatus.Information;
    return result;
}

// Calls its slot directly, with no IRP, rule lookup or size check.
NTSTATUS ChangerDevice::performDiagnostics(WMI_CHANGER_PROBLEM_DEVICE_ERROR& problem) {
    state_->lastSense = {};
    return state_->table.ChangerPerformDiagnostics(&state_->deviceObject, &problem);
}

// A live view of the miniport's record, not a copy: writes through it change what the miniport
// sees.
std::span<std::uint8_t> ChangerDevice::driverData() { return state_->driverData; }

PDEVICE_OBJECT ChangerDevice::deviceObject() { return &state_->deviceObject; }

void ChangerDevice::setTrace(std::function<void(const TraceEvent&)> trace) { state_->trace = std::move(trace); }

const LastSense& ChangerDevice::lastSense() const { return state_->lastSense; }

NTSTATUS ChangerDevice::sendSrbSynchronous(PSCSI_REQUEST_BLOCK srb, PVOID buffer, ULONG bufferSize,
                                           BOOLEAN writeToDevice) {
    State& s = *state_;
    if (srb->CdbLength == 0 || srb->CdbLength > sizeof srb->Cdb) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return STATUS_INVALID_PARAMETER;
    }
    const base::DataDirection direction = directionOf(buffer, bufferSize, writeToDevice);
    std::span<std::uint8_t> data;
    if (direction != base::DataDirection::None) {
        data = std::span(static_cast<std::uint8_t*>(buffer), bufferSize);
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->DataBuffer = buffer;
        srb->DataTransferLength = bufferSize;
        // The miniport's sense routine reads the key, ASC and ASCQ (bytes 2,
        // 12, 13) whenever it is called, so the buffer is always large enough
        // for fixed-format sense, and cleared before every attempt: bytes a
        // device did not send read as 0, never as an earlier command's sense.
        s.senseBuffer.fill(0);
        srb->SenseInfoBuffer = s.senseBuffer.data();
        srb->SenseInfoBufferLength = static_cast<UCHAR>(s.senseBuffer.size());
        srb->SrbStatus = SRB_STATUS_PENDING;
        srb->ScsiStatus = 0;

        const std::span<const std::uint8_t> cdb(srb->Cdb, srb->CdbLength);
        base::ScsiReply reply = s.device.execute({cdb, data, direction, srb->TimeOutValue});
        const bool completed = reply.outcome == base::ScsiReply::Outcome::Completed;
        reply.bytesMoved = completed ? std::min<std::uint32_t>(reply.bytesMoved, static_cast<std::uint32_t>(data.size())) : 0;

        const SendOutcome outcome = classifyReply(reply, static_cast<std::uint32_t>(data.size()));
        srb->SrbStatus = static_cast<UCHAR>(outcome.srbStatus | (reply.srbStatusFlags & 0xC0));
        srb->ScsiStatus = completed ? reply.status : 0;
        srb->DataTransferLength = reply.bytesMoved;

        std::span<const std::uint8_t> sense;
        if (completed && reply.status == base::kScsiCheckCondition) {
            const std::size_t length = std::min<std::size_t>(reply.senseLength, s.senseBuffer.size());
            std::copy_n(reply.sense.begin(), length, s.senseBuffer.begin());
            sense = std::span<const std::uint8_t>(s.senseBuffer.data(), length);
            s.lastSense.valid = true;
            s.lastSense.bytes = s.senseBuffer;
            s.lastSense.length = static_cast<std::uint8_t>(length);
        }

        status = outcome.status;
        BOOLEAN retry = outcome.retry ? TRUE : FALSE;
        if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            s.table.ChangerError(&s.deviceObject, srb, &status, &retry);
        }

        if (s.trace) {
            TraceEvent event;
            event.cdb = cdb;
            event.attempt = attempt;
            event.direction = direction;
            event.writeToDevice = writeToDevice != FALSE;
            event.bufferSize = static_cast<std::uint32_t>(data.size());
            event.timeoutSeconds = srb->TimeOutValue;
            event.outcome = reply.outcome;
            event.scsiStatus = srb->ScsiStatus;
            event.srbStatus = srb->SrbStatus;
            event.bytesMoved = reply.bytesMoved;
            event.status = status;
            event.retry = retry != FALSE;
            event.sense = sense;
            event.data = data.first(reply.bytesMoved);
            s.trace(event);
        }
        if (retry == FALSE) {
            break;
        }
    }
    return status;
}

}  // namespace host
