#include "session.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "record_invariants.h"

namespace hardening {
namespace {

RequestCase control(std::string name, ULONG code, Bytes input, ULONG outputLength, PreState pre = PreState::Fresh) {
    return {std::move(name), RequestKind::Control, code, std::move(input), outputLength, pre};
}

// The two requests that are no I/O control: device start and diagnostics.
RequestCase entry(std::string name, RequestKind kind) {
    RequestCase request;
    request.name = std::move(name);
    request.kind = kind;
    return request;
}

RequestCase elementStatus(std::string name, ELEMENT_TYPE type, ULONG first, ULONG count, bool labels,
                          PreState pre = PreState::Fresh) {
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element = element(type, first);
    request.ElementList.NumberOfElements = count;
    request.VolumeTagInfo = labels ? TRUE : FALSE;
    return control(std::move(name), IOCTL_CHANGER_GET_ELEMENT_STATUS, bytesOf(request),
                   static_cast<ULONG>(count * sizeof(CHANGER_ELEMENT_STATUS_EX)), pre);
}

RequestCase access(std::string name, ULONG action) {
    CHANGER_SET_ACCESS request{};
    request.Element = element(ChangerIEPort, 0);
    request.Control = action;
    return control(std::move(name), IOCTL_CHANGER_SET_ACCESS, bytesOf(request), sizeof request);
}

RequestCase initializeStatus(std::string name, ELEMENT_TYPE type, ULONG first, ULONG count) {
    CHANGER_INITIALIZE_ELEMENT_STATUS request{};
    request.ElementList.Element = element(type, first);
    request.ElementList.NumberOfElements = count;
    request.BarCodeScan = TRUE;
    return control(std::move(name), IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, bytesOf(request), sizeof request);
}

}  // namespace

std::vector<RequestCase> everyRequest() {
    // The default library: 1 transport, 40 slots (the first 30 full), 4
    // ports, 2 drives; product "QEN R4 Family", which the miniport classes 3.
    CHANGER_MOVE_MEDIUM move{};
    move.Transport = element(ChangerTransport, 0);
    move.Source = element(ChangerSlot, 0);
    move.Destination = element(ChangerDrive, 0);

    CHANGER_EXCHANGE_MEDIUM exchange{};
    exchange.Transport = element(ChangerTransport, 0);
    exchange.Source = element(ChangerSlot, 0);
    exchange.Destination1 = element(ChangerSlot, 1);
    exchange.Destination2 = element(ChangerSlot, 35);

    CHANGER_SET_POSITION position{};
    position.Transport = element(ChangerTransport, 0);
    position.Destination = element(ChangerSlot, 5);

    std::vector<RequestCase> cases = {
        entry("start", RequestKind::Start),
        entry("diagnostics", RequestKind::Diagnostics),
        control("status", IOCTL_CHANGER_GET_STATUS, {}, 0),
        control("parameters", IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS)),
        control("parameters_map_stale", IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS),
                PreState::MapStale),
        control("product_data", IOCTL_CHANGER_GET_PRODUCT_DATA, {}, sizeof(CHANGER_PRODUCT_DATA)),
        access("lock", LOCK_ELEMENT),
        access("unlock", UNLOCK_ELEMENT),
        access("extend_port", EXTEND_IEPORT),
        access("retract_port", RETRACT_IEPORT),
        elementStatus("drives_with_identifiers", ChangerDrive, 0, 2, true),
        elementStatus("drives_identifiers_off", ChangerDrive, 0, 2, false, PreState::DriveIdsOff),
        elementStatus("slots_with_labels", ChangerSlot, 0, 40, true),
        elementStatus("slots_map_stale", ChangerSlot, 3, 10, true, PreState::MapStale),
        elementStatus("ports", ChangerIEPort, 0, 4, false),
        elementStatus("all_elements", AllElements, 0, 47, false),
        initializeStatus("initialize_all", AllElements, 0, 0),
        initializeStatus("initialize_range", ChangerSlot, 0, 10),
        control("position", IOCTL_CHANGER_SET_POSITION, bytesOf(position), sizeof position),
        control("exchange", IOCTL_CHANGER_EXCHANGE_MEDIUM, bytesOf(exchange), sizeof exchange),
        control("move", IOCTL_CHANGER_MOVE_MEDIUM, bytesOf(move), sizeof move),
        control("reinitialize_transport", IOCTL_CHANGER_REINITIALIZE_TRANSPORT, {}, 0),
        control("query_volume_tags", IOCTL_CHANGER_QUERY_VOLUME_TAGS, {}, 0),
    };
    return cases;
}

Bytes systemBufferFor(const RequestCase& request) {
    Bytes buffer(std::max<std::size_t>(request.input.size(), request.outputLength), host::kUnwrittenByte);
    std::copy(request.input.begin(), request.input.end(), buffer.begin());
    return buffer;
}

std::string describe(NTSTATUS status) { return host::formatStatus(status); }

Session::Session(base::ScsiDevice& device) : device_(device) {
    auto loaded = host::ClassDriver::load();
    if (!loaded.ok()) {
        // Nothing of the sweeps means anything without the driver.
        std::fprintf(stderr, "the class driver did not load: %s\n", loaded.error().message.c_str());
        std::abort();
    }
    driver_ = std::move(loaded).value();
}

NTSTATUS Session::start() {
    changer_ = driver_->startDevice(device_);
    return changer_->startStatus();
}

CHANGER_MINIPORT_DATA Session::record() { return recordOf(changer_->driverData()); }

void Session::prepare(PreState state) {
    auto* data = reinterpret_cast<CHANGER_MINIPORT_DATA*>(changer_->driverData().data());
    switch (state) {
        case PreState::Fresh: break;
        case PreState::MapStale: data->AddressMap.Valid = FALSE; break;
        case PreState::DriveIdsOff: data->DriveIdRequest = FALSE; break;
    }
}

Outcome Session::run(const RequestCase& request) {
    Outcome outcome;
    switch (request.kind) {
        case RequestKind::Start: outcome.status = start(); break;
        case RequestKind::Diagnostics: {
            WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
            problem.ChangerProblemType = static_cast<CHANGER_DEVICE_PROBLEM_TYPE>(0x55);
            outcome.status = changer_->performDiagnostics(problem);
            outcome.problemType = static_cast<ULONG>(problem.ChangerProblemType);
            break;
        }
        case RequestKind::Control: {
            outcome.systemBufferBefore = systemBufferFor(request);
            host::ControlResult result = changer_->deviceControl(request.code, request.input, request.outputLength);
            outcome.status = result.status;
            outcome.information = result.information;
            outcome.reachedMiniport = result.reachedMiniport;
            outcome.systemBuffer = std::move(result.systemBuffer);
            break;
        }
    }
    outcome.record = record();
    return outcome;
}

}  // namespace hardening
