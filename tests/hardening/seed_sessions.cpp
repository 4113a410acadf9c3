/*
 * Runs scripted sessions against a simulated library through the class driver and turns each into
 * a seed: the input bytes that replay it and the statuses it gave. The script is a list of steps,
 * and each session gets its own library, driver and writer. Requests and device answers go into
 * the same writer in the order they happen, which is what lets a replay do without the library.
 * Steps that act on the library itself are not written; only the answers they change show up. A
 * setup that fails aborts the process, so no partial seed is returned.
 */
#include "seed_sessions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <variant>

#include "host/class_driver.h"
#include "miniport_input.h"
#include "session.h"
#include "sim/library.h"

namespace hardening {
namespace {

// The library's answers go to the writer as they come.
class RecordingDevice : public base::ScsiDevice {
public:
    // Keeps references only, so the library and the writer must outlive this device. In record()
    // both are declared before it.
    RecordingDevice(base::ScsiDevice& inner, fuzzinput::Writer& writer) : inner_(inner), writer_(writer) {}
    base::ScsiReply execute(const base::ScsiCommand& command) override {
        const base::ScsiReply reply = inner_.execute(command);
        // Written after the inner device has run, because only then does a data-in buffer hold the
        // answer. For other directions the buffer is no part of the answer, so an empty span is
        // written in its place.
        writer_.answer(reply, command.direction == base::DataDirection::In ? command.data : std::span<std::uint8_t>{});
        return reply;
    }
    std::string describe() const override { return "recorder in front of " + inner_.describe(); }

private:
    base::ScsiDevice& inner_;
    fuzzinput::Writer& writer_;
};

// The arguments of one device control call: the input as raw bytes, so malformed requests can be
// scripted too, and the size of the output buffer offered.
struct Request {
    ULONG code;
    Bytes input;
    ULONG outputRoom;
};
// Restart and Diagnostics carry no data; which alternative the Step holds is the whole
// instruction.
struct Restart {};
struct Diagnostics {};
// Something done at the library between requests (an operator action, a
// fault rule): not part of the input, only of the answers that follow.
using AtLibrary = std::function<void(sim::Library&)>;
using Step = std::variant<Request, Restart, Diagnostics, AtLibrary>;

// Shape and options have defaults, so most sessions give just a name and steps. Steps run in order
// on one library, so a later step sees what the earlier ones left behind.
struct SeedSession {
    SeedSession(std::string name, std::vector<Step> steps, sim::Shape shape = sim::defaultShape(),
            sim::OpenOptions options = {})
        : name(std::move(name)), steps(std::move(steps)), shape(std::move(shape)), options(options) {}

    std::string name;
    std::vector<Step> steps;
    sim::Shape shape;
    sim::OpenOptions options;
};

Request status() { return {IOCTL_CHANGER_GET_STATUS, {}, 0}; }
Request parameters() { return {IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS)}; }
Request productData() { return {IOCTL_CHANGER_GET_PRODUCT_DATA, {}, sizeof(CHANGER_PRODUCT_DATA)}; }

// The type and first index name the start of the range; the index counts within the type and is
// not a device address. longEntries changes only the output room, not the request bytes.
Request elementStatus(ELEMENT_TYPE type, ULONG first, ULONG count, bool labels, bool longEntries = true) {
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element = element(type, first);
    request.ElementList.NumberOfElements = count;
    request.VolumeTagInfo = labels ? TRUE : FALSE;
    const std::size_t entry = longEntries ? sizeof(CHANGER_ELEMENT_STATUS_EX) : sizeof(CHANGER_ELEMENT_STATUS);
    // The room fits exactly count entries of the chosen size. A count of 0 therefore gives a room
    // of 0, which the host_refusals session uses.
    return {IOCTL_CHANGER_GET_ELEMENT_STATUS, bytesOf(request), static_cast<ULONG>(count * entry)};
}

Request initializeStatus(ELEMENT_TYPE type, ULONG first, ULONG count, bool scan) {
    CHANGER_INITIALIZE_ELEMENT_STATUS request{};
    request.ElementList.Element = element(type, first);
    request.ElementList.NumberOfElements = count;
    request.BarCodeScan = scan ? TRUE : FALSE;
    return {IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, bytesOf(request), sizeof request};
}

Request move(CHANGER_ELEMENT source, CHANGER_ELEMENT destination, BOOLEAN flip = FALSE) {
    CHANGER_MOVE_MEDIUM request{};
    request.Transport = element(ChangerTransport, 0);
    request.Source = source;
    request.Destination = destination;
    request.Flip = flip;
    return {IOCTL_CHANGER_MOVE_MEDIUM, bytesOf(request), sizeof request};
}

// The cartridge at source goes to first, and the one it displaces goes to second. In the motion
// session slot 1 goes to drive 0 and the cartridge loaded there from slot 0 goes to slot 35, so
// the closing move can put drive 0's cartridge into the emptied slot 0.
Request exchange(CHANGER_ELEMENT source, CHANGER_ELEMENT first, CHANGER_ELEMENT second) {
    CHANGER_EXCHANGE_MEDIUM request{};
    request.Transport = element(ChangerTransport, 0);
    request.Source = source;
    request.Destination1 = first;
    request.Destination2 = second;
    return {IOCTL_CHANGER_EXCHANGE_MEDIUM, bytesOf(request), sizeof request};
}

Request position(CHANGER_ELEMENT destination) {
    CHANGER_SET_POSITION request{};
    request.Transport = element(ChangerTransport, 0);
    request.Destination = destination;
    return {IOCTL_CHANGER_SET_POSITION, bytesOf(request), sizeof request};
}

// The action is passed on unchecked, so the access session can also send 9 as well as the named
// controls.
Request access(CHANGER_ELEMENT target, ULONG action) {
    CHANGER_SET_ACCESS request{};
    request.Element = target;
    request.Control = action;
    return {IOCTL_CHANGER_SET_ACCESS, bytesOf(request), sizeof request};
}

// The rule is parsed when the step runs, not when the list is built. The lambda keeps only the
// pointer, so the text must live as long as the session; the string literals used here do.
AtLibrary fault(const char* rule) {
    return [rule](sim::Library& library) {
        auto parsed = sim::parseFaultRule(rule);
        // Without the abort, the session would go on and record answers that lack the fault it was
        // written for.
        if (!parsed.ok() || !library.addFault(parsed.value()).ok()) {
            std::fprintf(stderr, "seed sessions: fault rule %s refused\n", rule);
            std::abort();
        }
    };
}

// Also a step, so the clearing happens at its place between requests. In failed_commands it comes
// before the next rule is added.
AtLibrary clearFaults() {
    return [](sim::Library& library) { (void)library.clearFaults(); };
}

// Builds the whole script afresh on each call. The three helpers shorten element() for the types
// used most, with indices counted from 0 within the type.
std::vector<SeedSession> sessions() {
    const auto slot = [](ULONG n) { return element(ChangerSlot, n); };
    const auto drive = [](ULONG n) { return element(ChangerDrive, n); };
    const auto port = [](ULONG n) { return element(ChangerIEPort, n); };

    // The variant shapes start as copies of the default and change only what their session needs,
    // so everything else follows the default shape.
    sim::Shape large = sim::defaultShape();
    large.layout.slot = {0x1000, 150};
    large.layout.drive = {0x0100, 6};
    large.fill = 120;
    sim::Shape unlabelled = sim::defaultShape();
    unlabelled.labelPattern = "";
    unlabelled.identity.barcodeReader = false;
    unlabelled.identity.product = "NUVEX";
    sim::Shape autoloader = sim::defaultShape();
    autoloader.identity.product = "QEN8120";
    autoloader.layout.iePort = {0x0010, 1};

    std::vector<SeedSession> list = {
        {"status_parameters_product", {status(), parameters(), productData()}},
        {"inventory",
         {elementStatus(ChangerSlot, 0, 40, true), elementStatus(ChangerDrive, 0, 2, true),
          elementStatus(ChangerIEPort, 0, 4, false), elementStatus(ChangerTransport, 0, 1, true),
          elementStatus(AllElements, 0, 47, true, false)}},
        {"motion",
         {move(slot(0), drive(0)), position(slot(5)), exchange(slot(1), drive(0), slot(35)), move(drive(0), slot(0)),
          elementStatus(ChangerDrive, 0, 2, true)}},
        {"motion_refused", {move(slot(35), drive(1)), move(slot(0), slot(1)), move(slot(0), drive(0), TRUE),
                            exchange(slot(0), slot(0), slot(1)), move(slot(99), drive(0))}},
        {"access",
         {access(port(0), LOCK_ELEMENT), access(port(0), EXTEND_IEPORT), access(port(0), UNLOCK_ELEMENT),
          access(port(0), EXTEND_IEPORT), access(port(0), RETRACT_IEPORT), access(port(0), 9),
          access(slot(0), LOCK_ELEMENT)}},
        {"initialize", {initializeStatus(AllElements, 0, 0, true), initializeStatus(ChangerSlot, 0, 10, false),
                        initializeStatus(ChangerDrive, 1, 5, true)}},
        {"diagnostics", {Diagnostics{}, fault("selftest-fail"), Diagnostics{}}},
        {"refuse_dvcid", {fault("refuse-dvcid"), elementStatus(ChangerDrive, 0, 2, false), elementStatus(ChangerDrive, 0, 2, true)}},
        {"refuse_voltag", {fault("refuse-voltag"), elementStatus(ChangerSlot, 0, 10, true),
                           elementStatus(ChangerDrive, 0, 2, false)}},
        {"busy", {fault("busy:3"), status(), parameters(), fault("busy"), move(slot(0), drive(0))}},
        {"offline", {fault("offline"), status(), move(slot(0), drive(0)), elementStatus(ChangerSlot, 0, 5, true)}},
        {"magazine_removed", {fault("magazine-removed"), status(), elementStatus(ChangerSlot, 0, 5, true)}},
        {"truncated", {fault("truncate:20"), elementStatus(ChangerSlot, 0, 10, true), parameters(), productData(),
                       elementStatus(ChangerDrive, 0, 2, true)}},
        {"mode_parameters_changed",
         {[](sim::Library& library) {
              // Starts from the library's current layout so that only the slot count changes. The
              // request after it asks for 5 slots from index 40, that is 40 to 44, the last ones
              // of the new 45.
              sim::Layout layout = library.layout();
              layout.slot.count = 45;
              (void)library.changeLayout(layout);
          },
          elementStatus(ChangerSlot, 40, 5, true), parameters(), elementStatus(ChangerSlot, 0, 45, false)}},
        {"failed_commands",
         {fault("fail:B8@1:06/28/01"), elementStatus(ChangerSlot, 0, 4, true), fault("fail:A5:05/3B/0E"),
          move(slot(0), drive(0)), fault("fail:1A@2:04/44/00"), parameters(), clearFaults(), fault("fail:00:06/2A/01"),
          status(), elementStatus(ChangerIEPort, 0, 4, true)}},
        // The sense rows with their own status: vendor NOT READY qualifiers, a failed unload.
        {"own_sense_rows",
         {fault("fail:00:02/04/83"), status(), clearFaults(), fault("fail:00:02/04/8E"), status(), clearFaults(),
          fault("fail:A5:05/53/01"), move(drive(0), slot(0)), clearFaults(), fault("fail:A5:05/53/02"),
          move(slot(0), drive(0))}},
        {"unreachable", {fault("unreachable-after:1"), status(), elementStatus(ChangerSlot, 0, 4, true), Restart{}}},
        {"imported_cartridge",
         {[](sim::Library& library) { (void)library.importCartridge(0, "NEW001"); }, elementStatus(ChangerIEPort, 0, 4, true),
          move(port(0), slot(36)), elementStatus(ChangerSlot, 36, 1, true)}},
        {"restart", {Restart{}, elementStatus(ChangerDrive, 0, 2, true), Restart{}, parameters()}},
        {"host_refusals",
         {Request{0x00304030, {}, 0}, elementStatus(ChangerSlot, 0, 0, true), Request{IOCTL_CHANGER_MOVE_MEDIUM, {1, 2}, 28},
          Request{IOCTL_CHANGER_GET_PARAMETERS, {}, 10}, Request{IOCTL_CHANGER_REINITIALIZE_TRANSPORT, {}, 0},
          Request{IOCTL_CHANGER_QUERY_VOLUME_TAGS, {1, 2, 3}, 8}}},
        {"odd_requests",
         {elementStatus(static_cast<ELEMENT_TYPE>(9), 0, 2, true), elementStatus(ChangerSlot, 0x10000, 2, false),
          elementStatus(ChangerSlot, 38, 10, true, false), elementStatus(ChangerDoor, 0, 1, false),
          initializeStatus(static_cast<ELEMENT_TYPE>(12), 0, 1, true), position(element(ChangerKeypad, 0))}},
    };
    list.push_back({"large_library", {elementStatus(AllElements, 0, 163, true), elementStatus(ChangerDrive, 0, 6, true),
                                      parameters()}, large});
    list.push_back({"unlabelled_other_product", {parameters(), elementStatus(ChangerSlot, 0, 40, true),
                                                 access(port(0), EXTEND_IEPORT), productData()}, unlabelled});
    list.push_back({"autoloader", {parameters(), access(port(0), EXTEND_IEPORT), access(port(0), RETRACT_IEPORT),
                                   exchange(slot(0), slot(1), slot(0))}, autoloader});
    // The option is given to the library when record() opens it, before the device starts. A
    // library step could not do this, because steps run only after the start.
    SeedSession powerOn{"power_on_attention", {status(), elementStatus(ChangerSlot, 0, 2, true)}};
    powerOn.options.powerOnAttention = true;
    list.push_back(powerOn);
    return list;
}

// Plays one session live. Locals are destroyed in reverse order, so the changer goes before the
// device, writer, driver and library it was built on; keep the declarations in this order.
RecordedSeed record(const SeedSession& session) {
    RecordedSeed seed;
    seed.name = session.name;
    // A new library for each session, so cartridges moved, faults added or layouts changed in one
    // never reach the next.
    auto made = sim::Library::inMemory(session.shape, session.options);
    if (!made.ok()) {
        std::fprintf(stderr, "seed sessions: %s: %s\n", session.name.c_str(), made.error().message.c_str());
        std::abort();
    }
    std::unique_ptr<sim::Library> library = std::move(made).value();
    auto loaded = host::ClassDriver::load();
    if (!loaded.ok()) {
        std::abort();
    }
    std::unique_ptr<host::ClassDriver> driver = std::move(loaded).value();

    fuzzinput::Writer writer;
    // The recorder has to be in place before startDevice, because the answers to the start's own
    // commands are part of the input as well.
    RecordingDevice device(*library, writer);
    std::unique_ptr<host::ChangerDevice> changer = driver->startDevice(device);
    // The start's status comes first, followed by one for each request, restart and diagnostics
    // step. Library steps add none: the diagnostics session has three steps, one of them a fault,
    // and so gives 1 + 2 = 3 statuses.
    seed.statuses.push_back(changer->startStatus());
    for (const Step& step : session.steps) {
        if (const auto* request = std::get_if<Request>(&step)) {
            // Written before the call, since the device's answers are appended while the call runs
            // and must follow the request they belong to. Restart and diagnostics keep the same
            // order.
            writer.request(request->code, request->input, request->outputRoom);
            // Only the status is kept; the output data and its length are not part of the seed's
            // expected result.
            seed.statuses.push_back(changer->deviceControl(request->code, request->input, request->outputRoom).status);
        } else if (std::holds_alternative<Restart>(step)) {
            writer.restart();
            seed.statuses.push_back(changer->restart());
        } else if (std::holds_alternative<Diagnostics>(step)) {
            writer.diagnostics();
            WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
            seed.statuses.push_back(changer->performDiagnostics(problem));
        } else {
            // AtLibrary is the one alternative left here. A further type added to Step needs its
            // own branch above, or std::get throws.
            std::get<AtLibrary>(step)(*library);
        }
    }
    // Taken after the last step, so the input holds the start's answers and then each written step
    // with the answers it drew.
    seed.input = writer.data();
    return seed;
}

}  // namespace

// Runs every session again on each call and returns the seeds in the order sessions() lists them.
std::vector<RecordedSeed> recordSeeds() {
    std::vector<RecordedSeed> seeds;
    for (const SeedSession& session : sessions()) {
        seeds.push_back(record(session));
    }
    return seeds;
}

}  // namespace hardening
