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

host::Result<std::uint16_t> count16(const Step& step, const std::string& name, std::uint16_t fallback) {
    const Argument* a = option(step, name);
    if (!a) return fallback;
    if (a->number > sim::kMaxElements) {
        return failed(step, strf("--%s %u is too large (at most %zu)", name.c_str(), a->number, sim::kMaxElements));
    }
    return static_cast<std::uint16_t>(a->number);
}

host::Result<void> applyRange(const Step& step, sim::Range& range, const std::string& countName,
                              const std::string& firstName) {
    auto count = count16(step, countName, range.count);
    if (!count) return count.error();
    auto first = count16(step, firstName, range.first);
    if (!first) return first.error();
    range.count = *count;
    range.first = *first;
    return {};
}

void applyText(const Step& step, const std::string& name, std::string& field) {
    if (const Argument* a = option(step, name)) field = a->text;
}

// --slots, --first-slot and the like over a layout; a library needs a
// picker, so --transports 0 is refused.
host::Result<void> applyLayout(const Step& step, sim::Layout& layout) {
    struct RangeOption {
        sim::Range* range;
        const char* count;
        const char* first;
    };
    for (const RangeOption& r : {RangeOption{&layout.slot, "slots", "first-slot"},
                                 RangeOption{&layout.drive, "drives", "first-drive"},
                                 RangeOption{&layout.iePort, "ie", "first-ie"},
                                 RangeOption{&layout.transport, "transports", "first-transport"}}) {
        auto applied = applyRange(step, *r.range, r.count, r.first);
        if (!applied) return applied.error();
    }
    if (layout.transport.count == 0) {
        return failed(step, "a library needs a medium transport to move cartridges; give --transports 1 or more");
    }
    return {};
}

std::string layoutSummary(const sim::Layout& l) {
    auto count = [](unsigned n, const char* one, const char* many) { return strf("%u %s", n, n == 1 ? one : many); };
    return count(l.drive.count, "drive", "drives") + ", " + count(l.slot.count, "slot", "slots") + ", " +
           count(l.iePort.count, "import/export port", "import/export ports") + ", " +
           count(l.transport.count, "transport", "transports");
}

host::Result<sim::Shape> shapeFrom(const Step& step) {
    sim::Shape shape = sim::defaultShape();
    if (auto applied = applyLayout(step, shape.layout); !applied) return applied.error();
    if (const Argument* fill = option(step, "fill")) {
        shape.fill = fill->number;
    } else if (shape.fill > shape.layout.slot.count) {
        shape.fill = shape.layout.slot.count;
    }
    applyText(step, "labels", shape.labelPattern);
    if (option(step, "no-labels")) shape.labelPattern.clear();
    applyText(step, "vendor", shape.identity.vendor);
    applyText(step, "product", shape.identity.product);
    applyText(step, "revision", shape.identity.revision);
    // A serial number of its own unless one is given: libraries made alike
    // must not share their identity.
    shape.identity.serial = sim::newSerialNumber();
    applyText(step, "serial", shape.identity.serial);
    applyText(step, "drive-vendor", shape.driveVendor);
    applyText(step, "drive-product", shape.driveProduct);
    if (option(step, "no-barcode-reader")) shape.identity.barcodeReader = false;
    auto valid = sim::Library::validate(shape);
    if (!valid) return failed(step, valid.error().message);
    return shape;
}

// PORT is mtx's Storage Element number of the port (slots 1..S, ports S+1..S+K).
host::Result<std::size_t> portIndex(const Step& step, const sim::Library& lib) {
    std::uint32_t slots = lib.layout().slot.count;
    std::uint32_t ports = lib.layout().iePort.count;
    std::uint32_t number = step.number(0);
    if (number <= slots || number > slots + ports) {
        if (ports == 0) return failed(step, "the library has no import/export port; give it some with chgr sim layout --ie N");
        std::string which = number <= slots ? strf("Storage Element %u is a slot, not an import/export port", number)
                                            : strf("there is no import/export port %u", number);
        std::string range = ports == 1 ? strf("the port is %u", slots + 1)
                                       : strf("the ports are %u to %u", slots + 1, slots + ports);
        return failed(step, which + " (" + range + ", numbered after the slots as in chgr status)");
    }
    return static_cast<std::size_t>(number - slots - 1);
}

sim::ElementView portView(const sim::Library& lib, std::size_t index) {
    return lib.element(static_cast<std::uint16_t>(lib.layout().iePort.first + index));
}

}  // namespace

host::Result<void> runSimCreate(Session& session, const Step& step) {
    std::string path = step.text(0);
    if (auto named = simulatedPath(path)) path = named->string();
    auto shape = shapeFrom(step);
    if (!shape) return shape.error();
    auto overwrite = option(step, "force") ? sim::Overwrite::Replace : sim::Overwrite::Refuse;
    std::error_code ec;
    if (overwrite == sim::Overwrite::Refuse && std::filesystem::exists(path, ec)) {
        return failed(step, chgr::quoted(path) + " exists already; add --force to replace it, or give another PATH");
    }
    auto lib = sim::Library::create(path, *shape, overwrite);
    if (!lib) return failed(step, lib.error().message);
    session.print("Created the simulated library " + deviceNameText("sim:" + path) + " (" + layoutSummary(shape->layout) + ")\n");
    return {};
}

host::Result<void> runSimImport(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto port = portIndex(step, **lib);
    if (!port) return port.error();
    if (portView(**lib, *port).full) {
        return failed(step, strf("import/export port %u holds a cartridge already; take it out first with chgr sim "
                                 "export %u",
                                 step.number(0), step.number(0)));
    }
    auto done = (*lib)->importCartridge(*port, step.text(1));
    if (!done) return failed(step, done.error().message);
    session.print(strf("Imported %s into Storage Element %u IMPORT/EXPORT\n", step.text(1).c_str(), step.number(0)));
    return {};
}

host::Result<void> runSimExport(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto port = portIndex(step, **lib);
    if (!port) return port.error();
    if (!portView(**lib, *port).full) {
        return failed(step, strf("import/export port %u is empty; there is nothing to take out (chgr status shows "
                                 "the ports)",
                                 step.number(0)));
    }
    if ((*lib)->removalPrevented()) {
        return failed(step, strf("import/export port %u is locked (medium removal is prevented); unlock it first "
                                 "with chgr unlock",
                                 step.number(0)));
    }
    auto label = (*lib)->exportCartridge(*port);
    if (!label) return failed(step, label.error().message);
    std::string what = label->empty() ? "an unlabelled cartridge" : *label;
    session.print(strf("Exported %s from Storage Element %u IMPORT/EXPORT\n", what.c_str(), step.number(0)));
    return {};
}

host::Result<void> runSimShow(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    std::string text = (*lib)->show();
    if (!text.empty() && text.back() != '\n') text += '\n';
    session.print(text);
    return {};
}

host::Result<void> runSimLayout(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    sim::Layout layout = (*lib)->layout();
    if (auto applied = applyLayout(step, layout); !applied) return applied.error();
    auto done = (*lib)->changeLayout(layout);
    if (!done) return failed(step, done.error().message);
    session.print("Changed the element layout (" + layoutSummary(layout) +
                  "); the library reports mode parameters changed to its next command\n");
    return {};
}

host::Result<void> runSimPowerCycle(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
    auto done = (*lib)->powerCycle();
    if (!done) return failed(step, done.error().message);
    session.print("Switched the library off and on; it reports a power on to its next command\n");
    return {};
}

host::Result<void> runSimFault(Session& session, const Step& step) {
    auto lib = session.simulated(step);
    if (!lib) return lib.error();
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
    session.print("Added the fault rule " + sim::formatFaultRule(*rule) + "\n");
    return {};
}

}  // namespace chgr
