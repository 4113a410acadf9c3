// One loaded class driver and one started changer over a given device, and
// the catalogue of requests that the sweeps run: every request code, the
// device start and the diagnostics entry, each in a form the simulated
// library carries out.
#pragma once

#include <mcd.h>
#include <miniport.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fault_device.h"
#include "host/class_driver.h"

namespace hardening {

enum class RequestKind { Start, Control, Diagnostics };

// The per-device record's state before the request.
enum class PreState {
    Fresh,        // just started: map valid, drive identifiers asked for
    MapStale,     // mode parameters changed since the map was read
    DriveIdsOff,  // the device has refused drive identifiers once
};

struct RequestCase {
    std::string name;
    RequestKind kind = RequestKind::Control;
    ULONG code = 0;
    Bytes input;
    ULONG outputLength = 0;
    PreState pre = PreState::Fresh;
};

// Every request code at least once, with the library's default shape.
std::vector<RequestCase> everyRequest();

struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    bool reachedMiniport = true;
    Bytes systemBuffer;  // as the miniport left it
    Bytes systemBufferBefore;  // as the class driver handed it over
    CHANGER_MINIPORT_DATA record{};
    ULONG problemType = DeviceProblemNone;  // diagnostics only
};

class Session {
public:
    explicit Session(base::ScsiDevice& device);

    NTSTATUS start();
    bool started() const { return changer_ != nullptr; }
    // A Start case starts the device; any other case needs a started one.
    Outcome run(const RequestCase& request);
    void prepare(PreState state);

    CHANGER_MINIPORT_DATA record();
    host::ChangerDevice& changer() { return *changer_; }

private:
    base::ScsiDevice& device_;
    std::unique_ptr<host::ClassDriver> driver_;
    std::unique_ptr<host::ChangerDevice> changer_;
};

// A request record as the bytes of a request's input.
template <class Record>
Bytes bytesOf(const Record& record) {
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

inline CHANGER_ELEMENT element(ELEMENT_TYPE type, ULONG address) { return {type, address}; }

// The system buffer the class driver builds for a request: the input bytes,
// then the unwritten filler up to the output room.
Bytes systemBufferFor(const RequestCase& request);

std::string describe(NTSTATUS status);

}  // namespace hardening
