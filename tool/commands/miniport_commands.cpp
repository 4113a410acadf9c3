// The miniport's requests beyond mtx: parameters, product data, unit status,
// port access, self-test and the raw element status entries.
#include "command_support.h"
#include "format.h"
#include "handlers.h"
#include "inventory.h"
#include "json_output.h"
#include "output.h"
#include "session.h"

namespace chgr {
namespace {

// OPEN/CLOSE IMPORT/EXPORT ELEMENT refuses to open a port while medium
// removal is prevented: ILLEGAL REQUEST, 53h/02h.
constexpr std::uint16_t kRemovalPrevented = 0x5302;

// The shared body of lock, unlock, open and close. CONTROL selects the request, and DONE is the
// word that ends the success line, as in "Import/export port locked". It takes the library from
// the session, not just its changer, because the recorder is needed to explain a refusal.
base::Result<void> portAccess(Session& session, const Step& step, ULONG control, const char* done) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    Changer& changer = (*lib)->changer();
    auto params = changer.parameters();
    if (!params) return failed(step, params.error().message);
    if (params->NumberIEElements == 0) {
        return failed(step, "the library has no import/export port; cartridges go in and out through its "
                            "magazines (see chgr params)");
    }
    // Access control names an import/export element; the miniport locks the
    // whole device and opens or closes its first port.
    auto r = changer.setAccess(CHANGER_ELEMENT{ChangerIEPort, 0}, control);
    // The recorder gives the condition behind the failure, so the locked port is recognised by its
    // code and not by the wording of a message. This has to come before the general failure below,
    // which would report the library's own message without the advice to unlock. The test is
    // limited to opening, the request this advice is about.
    if (!r && control == EXTEND_IEPORT && (*lib)->recorder().failedCondition() == kRemovalPrevented) {
        return failed(step, "the import/export port is locked (medium removal is prevented); unlock it first with "
                            "chgr unlock");
    }
    if (!r) return failed(step, r.error().message);
    session.print(std::string("Import/export port ") + done + "\n");
    return {};
}

// The number of elements that FIRST and COUNT are checked against. A type without a case of its
// own, AllElements among them, gets the total.
ULONG countOf(const GET_CHANGER_PARAMETERS& p, ELEMENT_TYPE type) {
    switch (type) {
    case ChangerTransport: return p.NumberTransportElements;
    case ChangerSlot: return p.NumberStorageElements;
    case ChangerIEPort: return p.NumberIEElements;
    case ChangerDrive: return p.NumberDataTransferElements;
    default: break;
    }
    // With 1 transport, 40 slots, 2 ports and 2 drives this gives 45. The first term is widened so
    // that the whole sum is computed as ULONG.
    return ULONG{p.NumberTransportElements} + p.NumberStorageElements + p.NumberIEElements +
           p.NumberDataTransferElements;
}

}  // namespace

// Handles the pattern that product and elements share: get the changer, make the request, then
// write either a JSON document or text. Both failures return before output begins, so a failed
// request leaves no half-written document.
base::Result<void> runParams(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto params = (*changer)->parameters();
    if (!params) return failed(step, params.error().message);
    if (step.flags.json) {
        JsonWriter out = session.jsonDocument();
        writeParametersJson(out, *params);
    } else {
        session.print(parametersText(*params));
    }
    return {};
}

// Shows the same product data as inquiry, in chgr's own layout or as JSON; inquiry prints it in
// mtx's form.
base::Result<void> runProduct(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto product = (*changer)->productData();
    if (!product) return failed(step, product.error().message);
    if (step.flags.json) {
        JsonWriter out = session.jsonDocument();
        writeProductJson(out, *product);
    } else {
        session.print(productText(*product));
    }
    return {};
}

// A library that is not ready is reported as a failure, so a script can test the exit status and
// need not read the line.
base::Result<void> runReady(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto r = (*changer)->unitReady();
    if (!r) return failed(step, r.error().message);
    session.print("Unit ready\n");
    return {};
}

// The four port commands differ only in the control code and the closing word, so a change to
// their checks belongs in portAccess.
base::Result<void> runLock(Session& s, const Step& step) { return portAccess(s, step, LOCK_ELEMENT, "locked"); }
base::Result<void> runUnlock(Session& s, const Step& step) { return portAccess(s, step, UNLOCK_ELEMENT, "unlocked"); }
base::Result<void> runOpen(Session& s, const Step& step) { return portAccess(s, step, EXTEND_IEPORT, "opened"); }
base::Result<void> runClose(Session& s, const Step& step) { return portAccess(s, step, RETRACT_IEPORT, "closed"); }

// Success is printed only after selfTest has returned without an error; a failed test ends the
// command with the changer's message.
base::Result<void> runSelftest(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto r = (*changer)->selfTest();
    if (!r) return failed(step, r.error().message);
    session.print("Self-test passed\n");
    return {};
}

// Settles the range against the library's own counts before it reads, so a wrong FIRST or COUNT is
// answered with the valid numbers and no element status is requested.
base::Result<void> runElements(Session& session, const Step& step) {
    // Dereferenced without a test, so the step must carry a word that parseElementType accepts.
    // The command's row declares this argument as K::ElementType.
    ELEMENT_TYPE type = *parseElementType(step.text(0));
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto params = (*changer)->parameters();
    if (!params) return failed(step, params.error().message);
    ULONG total = countOf(*params, type);
    std::string name(elementTypeName(type));
    ULONG first = step.has(1) ? step.number(1) : 0;
    // This has to precede the COUNT check: it guarantees that total - first is at least 1 below
    // and cannot wrap around. It also catches a total of 0, since FIRST is then out of range
    // whatever it is.
    if (first >= total) {
        // Answered separately because total - 1 in the next message would wrap to a huge number
        // when there are no elements.
        if (total == 0) return failed(step, "this library has no " + name + " elements");
        return failed(step, strf("there is no %s element %u (they are 0 to %u); see chgr params", name.c_str(), first,
                                 total - 1));
    }
    ULONG count = step.has(2) ? step.number(2) : total - first;
    // Comparing with total - first avoids an overflow in first + count. With 45 elements and FIRST
    // 40, a COUNT of 1 to 5 passes, while 4294967295 is refused although the sum would wrap to 39.
    if (count == 0 || count > total - first) {
        // For all types FIRST counts across every element, so the message says so instead of
        // naming a single type.
        std::string which = type == AllElements ? strf("element %u on, counting every type,", first)
                                                : strf("%s element %u on", name.c_str(), first);
        return failed(step, strf("COUNT %u is out of range: from %s there %s %u; give a COUNT of 1 to %u", count,
                                 which.c_str(), total - first == 1 ? "is" : "are", total - first, total - first));
    }
    // The label choice comes from the step's flags, so a nobarcode earlier on the command line
    // reaches this read. FIRST and COUNT are in range by now.
    auto entries = readElements(**changer, *params, type, first, count, {step.flags.barcodes, session.progressWanted()});
    if (!entries) return failed(step, withLabelHint(step, entries.error(), "chgr nobarcode " + context(step)));
    if (step.flags.json) {
        JsonWriter out = session.jsonDocument();
        writeElementsJson(out, *params, *entries);
    } else {
        session.print(elementsText(*entries));
    }
    return {};
}

// The command table's rows for the rest of the miniport's requests.
std::vector<CommandInfo> miniportCommandRows() {
    using K = ArgumentKind;
    // Rows whose handlers can write JSON end in an extra true: params, product and elements. The
    // others leave it out, and their handlers print text whatever the flag says.
    return {
        {"params", {}, {}, true, "show the changer parameters: counts, numbering bases, features, capabilities",
         "With --json, one JSON document.", "chgr --json params", runParams, true},
        {"product", {}, {}, true, "show the product data: vendor, product, revision, serial number",
         "With --json, one JSON document.", "chgr product", runProduct, true},
        {"ready", {}, {}, true, "ask whether the library is ready (unit status)", "", "chgr ready", runReady},
        {"lock", {}, {}, true, "prevent removal of cartridges through the import/export port", "", "chgr lock",
         runLock},
        {"unlock", {}, {}, true, "allow removal through the import/export port again", "", "chgr unlock",
         runUnlock},
        {"open", {}, {}, true, "extend (open) the import/export port", "Only libraries that announce it.",
         "chgr open", runOpen},
        {"close", {}, {}, true, "retract (close) the import/export port", "Only libraries that announce it.",
         "chgr close", runClose},
        {"selftest", {}, {}, true, "run the library's self-test", "", "chgr selftest", runSelftest},
        {"elements", {{"TYPE", K::ElementType, false}, {"FIRST", K::Number, true}, {"COUNT", K::Number, true}}, {},
         true, "show the raw element status entries of one type (transport, slot, ie, drive or all)",
         "FIRST counts from 0 within the type, as the miniport numbers elements; COUNT defaults to the rest. Every "
         "field: flags by name, exception code, source, target id and LUN, labels, drive identifiers. With --json, "
         "one JSON document.",
         "chgr elements drive", runElements, true},
    };
}

}  // namespace chgr
