// The simulated library's own commands: create one of a given shape, and
// the operator standing at its import/export ports.
#include <filesystem>

#include "command_support.h"
#include "device.h"
#include "format.h"
#include "handlers.h"
#include "session.h"
#include "sim/library.h"

namespace chgr {
namespace {

// Reads a 16-bit layout value from the option called name, or returns fallback unchanged and
// unchecked when the option was not given. applyRange uses it for counts and for first addresses
// alike, so both are held to sim::kMaxElements.
base::Result<std::uint16_t> count16(const Step& step, const std::string& name, std::uint16_t fallback) {
    const Argument* a = option(step, name);
    if (!a) return fallback;
    // The bound is tested on the 32-bit number as typed, before the cast below: a cast alone would
    // turn 65546 into 10 and accept it silently.
    if (a->number > sim::kMaxElements) {
        return failed(step, strf("--%s %u is too large (at most %zu)", name.c_str(), a->number, sim::kMaxElements));
    }
    return static_cast<std::uint16_t>(a->number);
}

// Overlays one element type's count and first address. The values already in range serve as the
// fallbacks, so an option left out changes nothing.
base::Result<void> applyRange(const Step& step, sim::Range& range, const std::string& countName,
                              const std::string& firstName) {
    auto count = count16(step, countName, range.count);
    if (!count) return count.error();
    auto first = count16(step, firstName, range.first);
    if (!first) return first.error();
    // Stored only after both options have passed, so a refused value leaves this range as it was.
    range.count = *count;
    range.first = *first;
    return {};
}

// Replaces the field only when the option is present. An option given with empty text still counts
// as given and empties the field, which is how --labels with an empty pattern asks for no labels.
void applyText(const Step& step, const std::string& name, std::string& field) {
    if (const Argument* a = option(step, name)) field = a->text;
}

// --slots, --first-slot and the like over a layout; a library needs a
// picker, so --transports 0 is refused.
base::Result<void> applyLayout(const Step& step, sim::Layout& layout) {
    // Ties each range of the layout to its pair of option names. The pointer leads into the
    // caller's layout, so applyRange changes that object and not a copy.
    struct RangeOption {
        sim::Range* range;
        const char* count;
        const char* first;
    };
    // The names must match those in kLayoutOptions, which is what the command table offers for
    // these options. A failure at a later row leaves the earlier ranges changed, so callers pass a
    // layout of their own and drop it on error: shapeFrom a fresh shape, runSimLayout a copy.
    for (const RangeOption& r : {RangeOption{&layout.slot, "slots", "first-slot"},
                                 RangeOption{&layout.drive, "drives", "first-drive"},
                                 RangeOption{&layout.iePort, "ie", "first-ie"},
                                 RangeOption{&layout.transport, "transports", "first-transport"}}) {
        auto applied = applyRange(step, *r.range, r.count, r.first);
        if (!applied) return applied.error();
    }
    // Checked after the loop, on the merged result, so it looks at the count that will be used
    // whether it was typed or was there before.
    if (layout.transport.count == 0) {
        return failed(step, "a library needs a medium transport to move cartridges; give --transports 1 or more");
    }
    return {};
}

// Words the counts for the success messages, with a singular for exactly one: 2, 40, 4 and 1 give
// "2 drives, 40 slots, 4 import/export ports, 1 transport". Zero takes the plural.
std::string layoutSummary(const sim::Layout& l) {
    auto count = [](unsigned n, const char* one, const char* many) { return strf("%u %s", n, n == 1 ? one : many); };
    return count(l.drive.count, "drive", "drives") + ", " + count(l.slot.count, "slot", "slots") + ", " +
           count(l.iePort.count, "import/export port", "import/export ports") + ", " +
           count(l.transport.count, "transport", "transports");
}

// Builds the shape for sim create by laying the step's options over sim::defaultShape(). The order
// matters in places: the layout comes before the fill that depends on its slot count, and
// validation comes last, when every option is in. Nothing is written to disk here.
base::Result<sim::Shape> shapeFrom(const Step& step) {
    sim::Shape shape = sim::defaultShape();
    if (auto applied = applyLayout(step, shape.layout); !applied) return applied.error();
    // A fill typed by the user is taken as it is and left to validate() below. Only the default is
    // lowered to fit: with a default of 30, --slots 10 alone gives a fill of 10 instead of an
    // error about a number nobody typed.
    if (const Argument* fill = option(step, "fill")) {
        shape.fill = fill->number;
    } else if (shape.fill > shape.layout.slot.count) {
        shape.fill = shape.layout.slot.count;
    }
    applyText(step, "labels", shape.labelPattern);
    // Comes after --labels, so when both are given --no-labels wins.
    if (option(step, "no-labels")) shape.labelPattern.clear();
    applyText(step, "vendor", shape.identity.vendor);
    applyText(step, "product", shape.identity.product);
    applyText(step, "revision", shape.identity.revision);
    // A serial number of its own unless one is given: libraries made alike
    // must not share their identity.
    shape.identity.serial = sim::newSerialNumber();
    // Must follow the generated serial number, which would otherwise overwrite the one given.
    applyText(step, "serial", shape.identity.serial);
    applyText(step, "drive-vendor", shape.driveVendor);
    applyText(step, "drive-product", shape.driveProduct);
    if (option(step, "no-barcode-reader")) shape.identity.barcodeReader = false;
    // Validating here lets a bad combination of options fail before runSimCreate looks at the path
    // or touches a file.
    auto valid = sim::Library::validate(shape);
    if (!valid) return failed(step, valid.error().message);
    return shape;
}

// PORT is mtx's Storage Element number of the port (slots 1..S, ports S+1..S+K).
base::Result<std::size_t> portIndex(const Step& step, const sim::Library& lib) {
    // Turns the number the user sees into a zero-based port index. With 40 slots and 4 ports, 41
    // gives 0 and 44 gives 3, while 40 and 45 are refused.
    std::uint32_t slots = lib.layout().slot.count;
    std::uint32_t ports = lib.layout().iePort.count;
    std::uint32_t number = step.number(0);
    if (number <= slots || number > slots + ports) {
        // Tested first because the range worded below needs at least one port: with none, it would
        // run from slots + 1 down to slots.
        if (ports == 0) return failed(step, "the library has no import/export port; give it some with chgr sim layout --ie N");
        std::string which = number <= slots ? strf("Storage Element %u is a slot, not an import/export port", number)
                                            : strf("there is no import/export port %u", number);
        std::string range = ports == 1 ? strf("the port is %u", slots + 1)
                                       : strf("the ports are %u to %u", slots + 1, slots + ports);
        return failed(step, which + " (" + range + ", numbered after the slots as in chgr status)");
    }
    // Cannot wrap below zero, as the test above has established that number is greater than slots.
    return static_cast<std::size_t>(number - slots - 1);
}

// The library looks elements up by device address, not by index: with the first port at 0x0010,
// index 1 is address 0x0011. The index must come from portIndex, which keeps it below the port
// count.
sim::ElementView portView(const sim::Library& lib, std::size_t index) {
    return lib.element(static_cast<std::uint16_t>(lib.layout().iePort.first + index));
}

}  // namespace

// Makes a new state file from the options. It is the one sim command that does not go through
// session.simulated(), since there is no library to open yet; the new one is not handed to the
// session either, so later commands open whatever the session's own device names.
base::Result<void> runSimCreate(Session& session, const Step& step) {
    std::string path = step.text(0);
    // PATH may also be typed as a simulated device name. The bare path is kept, because the
    // message at the end puts sim: in front itself.
    if (auto named = simulatedPath(path)) path = named->string();
    auto shape = shapeFrom(step);
    if (!shape) return shape.error();
    auto overwrite = option(step, "force") ? sim::Overwrite::Replace : sim::Overwrite::Refuse;
    std::error_code ec;
    // Looked up here only to give advice that names --force; create() receives the same mode and
    // is told to refuse as well. With the error_code overload a failed lookup does not throw but
    // counts as not existing, so the run goes on to create() and reports what that says.
    if (overwrite == sim::Overwrite::Refuse && std::filesystem::exists(path, ec)) {
        return failed(step, chgr::quoted(path) + " exists already; add --force to replace it, or give another PATH");
    }
    auto lib = sim::Library::create(path, *shape, overwrite);
    if (!lib) return failed(step, lib.error().message);
    session.print("Created the simulated library " + deviceNameText("sim:" + path) + " (" + layoutSummary(shape->layout) + ")\n");
    return {};
}

// Puts a cartridge into a port directly on the simulated library, without sending a changer
// command. The port number is checked against the current layout first, then the port's state.
base::Result<void> runSimImport(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto port = portIndex(step, **lib);
    if (!port) return port.error();
    // Asked before the import so that the message can name the command that empties the port.
    if (portView(**lib, *port).full) {
        return failed(step, strf("import/export port %u holds a cartridge already; take it out first with chgr sim "
                                 "export %u",
                                 step.number(0), step.number(0)));
    }
    // The library takes the zero-based index, while the messages keep the Storage Element number
    // the user typed.
    auto done = (*lib)->importCartridge(*port, step.text(1));
    if (!done) return failed(step, done.error().message);
    session.print(strf("Imported %s into Storage Element %u IMPORT/EXPORT\n", step.text(1).c_str(), step.number(0)));
    return {};
}

// Takes a cartridge out of a port, the reverse of runSimImport. The checks run from the number to
// the cartridge to the lock, so an empty port is reported as empty even while removal is
// prevented.
base::Result<void> runSimExport(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto port = portIndex(step, **lib);
    if (!port) return port.error();
    if (!portView(**lib, *port).full) {
        return failed(step, strf("import/export port %u is empty; there is nothing to take out (chgr status shows "
                                 "the ports)",
                                 step.number(0)));
    }
    // The lock is a state of the whole library, not of one port: while removal is prevented, a
    // cartridge in any port stays where it is.
    if ((*lib)->removalPrevented()) {
        return failed(step, strf("import/export port %u is locked (medium removal is prevented); unlock it first "
                                 "with chgr unlock",
                                 step.number(0)));
    }
    auto label = (*lib)->exportCartridge(*port);
    if (!label) return failed(step, label.error().message);
    // exportCartridge() hands back the label, which is empty for a cartridge without one. The
    // message needs other words then, or it would read "Exported  from".
    std::string what = label->empty() ? "an unlabelled cartridge" : *label;
    session.print(strf("Exported %s from Storage Element %u IMPORT/EXPORT\n", what.c_str(), step.number(0)));
    return {};
}

base::Result<void> runSimShow(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    std::string text = (*lib)->show();
    // Ends the text with a newline so that the next command's output starts on its own line; empty
    // text stays empty.
    if (!text.empty() && text.back() != '\n') text += '\n';
    session.print(text);
    return {};
}

// Starts from the library's present layout rather than the defaults, so --slots 60 alone changes
// the slot count and keeps the drives, ports, transports and first addresses.
base::Result<void> runSimLayout(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    // A copy to edit: the library sees no change until changeLayout() receives the finished
    // layout, so an option refused halfway leaves it untouched.
    sim::Layout layout = (*lib)->layout();
    if (auto applied = applyLayout(step, layout); !applied) return applied.error();
    auto done = (*lib)->changeLayout(layout);
    if (!done) return failed(step, done.error().message);
    session.print("Changed the element layout (" + layoutSummary(layout) +
                  "); the library reports mode parameters changed to its next command\n");
    return {};
}

// Acts on the library object directly, so the power on it causes is still waiting for the next
// command sent through the changer.
base::Result<void> runSimPowerCycle(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto done = (*lib)->powerCycle();
    if (!done) return failed(step, done.error().message);
    session.print("Switched the library off and on; it reports a power on to its next command\n");
    return {};
}

// Adds one rule, or removes them all when the argument is the word clear.
base::Result<void> runSimFault(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    // Compared before parsing, as clear is a word of this command and not a rule. The match is
    // exact, so Clear goes to the rule parser.
    if (step.text(0) == "clear") {
        auto done = (*lib)->clearFaults();
        if (!done) return failed(step, done.error().message);
        session.print("Cleared every fault rule\n");
        return {};
    }
    auto rule = sim::parseFaultRule(step.text(0));
    if (!rule) return failed(step, rule.error().message);
    auto done = (*lib)->addFault(*rule);
    if (!done) return failed(step, done.error().message);
    // Printed from the parsed rule, not from the text typed, so the user sees how the rule was
    // understood.
    session.print("Added the fault rule " + sim::formatFaultRule(*rule) + "\n");
    return {};
}

namespace {

// Shared by sim create and sim layout. The names must be the ones applyLayout looks up. The
// defaults in brackets are only help text: the values used come from sim::defaultShape() or the
// open library, so a changed default has to be changed here by hand too.
const std::vector<OptionInfo> kLayoutOptions{
    {"slots", OptionKind::Number, "number of storage slots (40)"},
    {"drives", OptionKind::Number, "number of drives (2)"},
    {"ie", OptionKind::Number, "number of import/export ports (4)"},
    {"transports", OptionKind::Number, "number of transports (1; at least 1)"},
    {"first-slot", OptionKind::Number, "device address of the first slot (0x1000)"},
    {"first-drive", OptionKind::Number, "device address of the first drive (0x0100)"},
    {"first-ie", OptionKind::Number, "device address of the first port (0x0010)"},
    {"first-transport", OptionKind::Number, "device address of the transport (0x0000)"},
};

// The layout options plus those that only make sense for a new library. shapeFrom reads the added
// ones, except force, which runSimCreate reads itself. A Switch is tested for presence only; its
// value is never looked at.
std::vector<OptionInfo> createOptions() {
    std::vector<OptionInfo> options = kLayoutOptions;
    options.insert(options.end(), {
        {"fill", OptionKind::Number, "slots that hold a cartridge, from the first (30, at most the slots)"},
        {"labels", OptionKind::Text, "label pattern with one %d, e.g. TAPE%03d; empty for no labels"},
        {"no-labels", OptionKind::Switch, "cartridges without labels"},
        {"vendor", OptionKind::Text, "INQUIRY vendor (QEN)"},
        {"product", OptionKind::Text, "INQUIRY product (QEN R4 Family)"},
        {"revision", OptionKind::Text, "INQUIRY revision (0100)"},
        {"serial", OptionKind::Text, "unit serial number (default: QSIM and 12 random hex digits, one of its own)"},
        {"drive-vendor", OptionKind::Text, "vendor in the drives' identifiers"},
        {"drive-product", OptionKind::Text, "product in the drives' identifiers"},
        {"no-barcode-reader", OptionKind::Switch, "the library has no bar-code reader"},
        {"force", OptionKind::Switch, "replace an existing state file"},
    });
    return options;
}

}  // namespace

// The command table's rows for the simulated library's own commands.
std::vector<CommandInfo> simCommandRows() {
    using K = ArgumentKind;
    // The order of the arguments in a row is the order in which its routine reads them by index:
    // for sim import, PORT is argument 0 and LABEL is argument 1. Swapping them in the table would
    // still compile and break the routine.
    return {
        {"sim create", {{"PATH", K::Path, false}}, createOptions(), false,
         "create a simulated library of a given shape in a state file",
         "Use it afterwards with -f sim:PATH. An existing file is kept unless --force is given.",
         "chgr sim create /tmp/lib.json --slots 10 --drives 1 --ie 2 --fill 5", runSimCreate},
        {"sim import", {{"PORT", K::Slot, false}, {"LABEL", K::Label, false}}, {}, true,
         "put a labelled cartridge into an empty import/export port, as an operator would",
         "PORT is the port's Storage Element number in chgr status.", "chgr sim import 41 NEW001L8", runSimImport},
        {"sim export", {{"PORT", K::Slot, false}}, {}, true,
         "take the cartridge out of an import/export port, as an operator would", "", "chgr sim export 41",
         runSimExport},
        {"sim show", {}, {}, true, "show the simulated library's state file in a readable form", "",
         "chgr sim show", runSimShow},
        {"sim fault", {{"RULE", K::Text, false}}, {}, true,
         "add a fault rule to the simulated library, or clear them all",
         "RULE is fail:OP[@N]:KEY/ASC/ASCQ, refuse-dvcid, refuse-voltag, offline, magazine-removed, selftest-fail, "
         "truncate:N, busy[:N], unreachable-after:N, silent-after:N, or clear. OP, KEY, ASC and ASCQ are hex. fail:OP@N fails the "
         "N-th command of that opcode, busy:N answers BUSY N times, unreachable-after:N and silent-after:N (no answer, as a timeout) count N commands: all "
         "of them count within one chgr run, from the start of the run (the rules are kept, their counts are not). "
         "Without @N every command of the opcode fails.",
         "chgr sim fault fail:A5:02/04/12", runSimFault},

        {"sim layout", {}, kLayoutOptions, true,
         "change the element layout, as a service engineer would",
         "The library then reports mode parameters changed (2Ah/01h) to its next command. Each option left out keeps the current value (the defaults shown are a new library's). Cartridges stay "
         "in their elements by type and position; a layout without room for a cartridge is refused.",
         "chgr sim layout --slots 60 --ie 2", runSimLayout},
        {"sim power-cycle", {}, {}, true,
         "switch the library off and on",
         "The library then reports a power on (29h/00h) to its next command. Removal is allowed again and the unit attentions queued before are replaced by the power on.",
         "chgr sim power-cycle", runSimPowerCycle},
    };
}

}  // namespace chgr
