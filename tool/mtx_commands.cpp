// The mtx-compatible commands. Each reads what it needs through the
// miniport's requests, checks what mtx checks before a move (so backup
// scripts get mtx's answers), and prints mtx's lines.
#include <cstdio>

#include "command_support.h"
#include "format.h"
#include "handlers.h"
#include "inventory.h"
#include "json_output.h"
#include "echo.h"
#include "messages.h"
#include "output.h"
#include "session.h"

namespace chgr {
namespace {

// Turns parsed command steps into changer requests for status, cartridge moves, positioning,
// element scans and inquiry. A handler that moves or positions calls prepare() first, which yields
// a Target: the library's parameters and the changer they came from. The argument helpers check
// numbers against those parameters, and the load and unload helpers then read the state of both
// ends before asking for the move. The first/last/next/previous commands choose a slot and chain
// those same two helpers, unload before load. Failures travel back as host::Result, and success
// lines are printed only once the library has accepted the move.
struct Target {
    GET_CHANGER_PARAMETERS params;
    Changer* changer;
};

// Status, inventory and inquiry do not come through here, so a library that reports no transport
// can still answer them. The Target borrows the session's changer and holds its own copy of the
// parameters, so later range checks need no further request.
host::Result<Target> prepare(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto params = (*changer)->parameters();
    if (!params) return failed(step, params.error().message);
    if (params->NumberTransportElements == 0) {
        return failed(step, "the library has no medium transport, so it cannot move or position cartridges; see "
                            "chgr params");
    }
    return Target{*params, *changer};
}

host::Result<CHANGER_ELEMENT> storageArgument(const Step& step, const Target& t, std::size_t i) {
    auto element = storageElement(t.params, step.number(i));
    if (!element) return failed(step, noSuchStorage(t.params, step.number(i)));
    return *element;
}

host::Result<CHANGER_ELEMENT> driveArgument(const Step& step, const Target& t, std::size_t i) {
    // Drives count from 0 and a missing argument means drive 0. With two drives, 0 and 1 pass and
    // 2 is refused; with no drives even the default is refused.
    std::uint32_t drive = step.has(i) ? step.number(i) : 0;
    if (drive >= t.params.NumberDataTransferElements) return failed(step, noSuchDrive(t.params, drive));
    return CHANGER_ELEMENT{ChangerDrive, drive};
}

// A move the library refused is told in mtx's words, which carry no command context.
host::Result<void> moveOrFail(const Step& step, Target& t, CHANGER_ELEMENT from, CHANGER_ELEMENT to) {
    auto moved = t.changer->move(from, to);
    if (!moved) return isMtxFailureLine(moved.error().message) ? moved.error() : failed(step, moved.error().message);
    return {};
}

// Load a cartridge into a drive after mtx's checks: the slot must be full
// and the drive empty.
host::Result<void> loadDrive(Session& session, const Step& step, Target& t, std::uint32_t slot,
                             CHANGER_ELEMENT drive) {
    auto source = storageElement(t.params, slot);
    if (!source) return failed(step, noSuchStorage(t.params, slot));
    // The slot is read before the drive, so when the slot is empty and the drive is full, the
    // empty slot is what the user hears about. Both reads come before the move, and a refused load
    // leaves every cartridge where it was.
    auto src = readElement(*t.changer, *source, false);
    if (!src) return failed(step, src.error().message);
    if (!isFull(*src)) {
        return failed(step, strf("Storage Element %u is Empty; load from a full slot (chgr status lists them)", slot));
    }
    auto dst = readElement(*t.changer, drive, false);
    if (!dst) return failed(step, dst.error().message);
    if (isFull(*dst)) {
        // When the drive knows its cartridge's slot, the advice is a command ready to run: drive 0
        // loaded from slot 5 gives "chgr unload 5 0". Otherwise the user has to supply the slot,
        // as the next message says.
        if (auto from = loadedFrom(t.params, *dst)) {
            return failed(step, strf("Drive %u Full (Storage Element %u loaded); unload it first with chgr unload %u %u",
                                     drive.ElementAddress, *from, *from, drive.ElementAddress));
        }
        return failed(step, strf("Drive %u Full (Unknown Storage Element loaded); unload it first into an empty "
                                 "slot with chgr unload SLOT %u",
                                 drive.ElementAddress, drive.ElementAddress));
    }
    auto moved = moveOrFail(step, t, *source, drive);
    if (!moved) return moved;
    // Reached only after the library reports the move done, so a script never sees a loading line
    // for a cartridge that stayed put.
    session.print(loadingLine(slot, drive.ElementAddress));
    return {};
}

// Unload a drive into a slot (its own slot when none is named) after mtx's
// checks: the drive must be full and the slot empty.
host::Result<void> unloadDrive(Session& session, const Step& step, Target& t, std::optional<std::uint32_t> slot,
                               CHANGER_ELEMENT drive) {
    auto d = readElement(*t.changer, drive, false);
    if (!d) return failed(step, d.error().message);
    if (!isFull(*d)) {
        return failed(step, strf("Data Transfer Element %u is Empty; there is nothing to unload", drive.ElementAddress));
    }
    // A slot named by the caller wins; the drive's own record is used only when none was given. If
    // that record is missing too, there is no destination to guess, and the command stops before
    // any move.
    if (!slot) slot = loadedFrom(t.params, *d);
    if (!slot) {
        return failed(step, strf("drive %u does not know which slot its cartridge came from; name one: "
                                 "chgr unload SLOT %u",
                                 drive.ElementAddress, drive.ElementAddress));
    }
    auto destination = storageElement(t.params, *slot);
    if (!destination) return failed(step, noSuchStorage(t.params, *slot));
    // The destination is read even when it is the cartridge's own slot, since another cartridge
    // may have been put there after the load.
    auto dst = readElement(*t.changer, *destination, false);
    if (!dst) return failed(step, dst.error().message);
    if (isFull(*dst)) {
        return failed(step, strf("Storage Element %u is Full; name an empty slot: chgr unload SLOT %u", *slot,
                                 drive.ElementAddress));
    }
    auto moved = moveOrFail(step, t, drive, *destination);
    if (!moved) return moved;
    session.print(unloadingLine(drive.ElementAddress, *slot));
    return {};
}

// First and Last search from an end of the library whatever the drive holds; Next and Previous
// search from the slot the drive's cartridge came from.
enum class Pick { First, Last, Next, Previous };

// first/last/next/previous: unload the drive to its slot when it is full,
// then load the chosen full storage slot (ports are not part of the round).
host::Result<void> rotate(Session& session, const Step& step, Pick pick) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    // The drive is argument 0 here because these commands take no slot; in load and unload the
    // slot is argument 0 and the drive argument 1.
    auto drive = driveArgument(step, *t, 0);
    if (!drive) return drive.error();
    auto d = readElement(*t->changer, *drive, false);
    if (!d) return failed(step, d.error().message);
    // One read covers all storage slots before anything moves, so the choice below works on the
    // state as it was with the cartridge still in the drive.
    auto slots = readElements(*t->changer, t->params, ChangerSlot, 0, t->params.NumberStorageElements, {false, false});
    if (!slots) return failed(step, slots.error().message);

    std::optional<std::uint32_t> current;  // the slot the drive's cartridge goes back to
    if (isFull(*d)) {
        current = loadedFrom(t->params, *d);
        // A home past the last storage slot is refused like an unknown one, because the round
        // covers storage slots only. With 20 slots, a cartridge that came from element 21 must be
        // unloaded by hand first.
        if (!current || *current > t->params.NumberStorageElements) {
            return failed(step, strf("drive %u does not know which slot its cartridge came from; unload it "
                                     "first: chgr unload SLOT %u",
                                     drive->ElementAddress, drive->ElementAddress));
        }
    }
    // The home slot reads as empty now but will be full once the drive is unloaded, so it counts
    // as full. Numbers start at 1 and the vector at 0, hence number - 1; callers must keep number
    // within 1..count.
    auto full = [&](std::uint32_t number) { return (current && *current == number) || isFull((*slots)[number - 1]); };
    std::uint32_t count = t->params.NumberStorageElements;
    std::optional<std::uint32_t> chosen;
    switch (pick) {
    case Pick::First:
        // The home slot can win here. With the cartridge from slot 3 in the drive and slots 1 and
        // 2 empty, First chooses 3, and the cartridge is unloaded and loaded again.
        for (std::uint32_t n = 1; n <= count && !chosen; ++n) {
            if (full(n)) chosen = n;
        }
        break;
    case Pick::Last:
        // n is unsigned, so the test n >= 1 ends the loop at 0 before a further decrement could
        // wrap around. A library without slots starts at 0 and never enters it.
        for (std::uint32_t n = count; n >= 1 && !chosen; --n) {
            if (full(n)) chosen = n;
        }
        break;
    case Pick::Next:
        // Starts just past the home slot: home 3 begins at 4. With an empty drive the start is 0 +
        // 1, so Next acts as First. There is no wrap to slot 1 after the last slot.
        for (std::uint32_t n = current.value_or(0) + 1; n <= count && !chosen; ++n) {
            if (full(n)) chosen = n;
        }
        break;
    case Pick::Previous:
        // Starts just below the home slot: home 3 begins at 2, and home 1 begins at 0, so nothing
        // is found. With an empty drive and 20 slots the start is 21 - 1 = 20, so Previous acts as
        // Last.
        for (std::uint32_t n = current.value_or(count + 1) - 1; n >= 1 && !chosen; --n) {
            if (full(n)) chosen = n;
        }
        break;
    }
    // Decided before the unload, so running off the end of the library leaves the cartridge in its
    // drive.
    if (!chosen) {
        const char* where = pick == Pick::Next ? "after" : pick == Pick::Previous ? "before" : "in";
        std::string ref = current && (pick == Pick::Next || pick == Pick::Previous)
                              ? strf("Storage Element %u", *current)
                              : std::string("the library");
        return failed(step, strf("there is no full slot %s %s; see chgr status", where, ref.c_str()));
    }
    // The unload must come first: loadDrive() refuses a full drive, and when the chosen slot is
    // the home slot it is full only after this step. Both helpers read the elements afresh rather
    // than rely on the earlier scan.
    if (current) {
        auto unloaded = unloadDrive(session, step, *t, current, *drive);
        if (!unloaded) return unloaded;
    }
    return loadDrive(session, step, *t, *chosen, *drive);
}

// The all-elements form always scans labels; without them, each element type
// the library has gets the ranged form with the label scan switched off.
host::Result<void> initializeAll(Changer& changer, bool labels) {
    if (labels) return changer.initializeElementStatus(AllElements, 0, true);
    auto params = changer.parameters();
    if (!params) return params.error();
    // The list compiles only if each entry deduces to the same pair type, which is why each count
    // is spelled as ULONG.
    for (auto [type, count] : {std::pair{ChangerTransport, ULONG{params->NumberTransportElements}},
                               std::pair{ChangerSlot, ULONG{params->NumberStorageElements}},
                               std::pair{ChangerIEPort, ULONG{params->NumberIEElements}},
                               std::pair{ChangerDrive, ULONG{params->NumberDataTransferElements}}}) {
        if (count == 0) continue;
        auto done = changer.initializeElementStatus(type, count, false);
        // The first type that fails ends the scan, and the types after it in the list are not
        // asked for.
        if (!done) return done;
    }
    return {};
}

}  // namespace

host::Result<void> runStatus(Session& session, const Step& step) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    // The whole inventory is read before any output begins, so a failed read leaves no
    // half-written report or JSON document.
    auto inv = readInventory((*lib)->changer(), {step.flags.barcodes, session.progressWanted()});
    if (!inv) return failed(step, withLabelHint(step, inv.error(), "chgr nobarcode status"));
    if (step.flags.json) {
        // The writer keeps spare room after its text and cuts it off in its destructor, so the
        // document has its final length only when this block ends.
        JsonWriter out = session.jsonDocument();
        writeStatusJson(out, (*lib)->name(), *inv);
    } else {
        session.print(statusText((*lib)->name(), *inv));
    }
    return {};
}

// Argument 0 is the slot and argument 1 the optional drive. The slot number is checked inside
// loadDrive(), so a bad drive number is reported ahead of a bad slot.
host::Result<void> runLoad(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto drive = driveArgument(step, *t, 1);
    if (!drive) return drive.error();
    return loadDrive(session, step, *t, step.number(0), *drive);
}

host::Result<void> runUnload(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto drive = driveArgument(step, *t, 1);
    if (!drive) return drive.error();
    std::optional<std::uint32_t> slot;
    if (step.has(0)) slot = step.number(0);
    // unloadDrive() checks the slot too, but only after reading the drive. Checking a named slot
    // here reports a wrong number even when the drive is empty.
    if (slot && !storageElement(t->params, *slot)) return failed(step, noSuchStorage(t->params, *slot));
    return unloadDrive(session, step, *t, slot, *drive);
}

host::Result<void> runTransfer(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto from = storageArgument(step, *t, 0);
    if (!from) return from.error();
    auto to = storageArgument(step, *t, 1);
    if (!to) return to.error();
    // Neither slot's state is read first: a transfer from an empty slot or into a full one is left
    // for the library to refuse. Success prints nothing.
    return moveOrFail(step, *t, *from, *to);
}

host::Result<void> runExchange(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto source = storageArgument(step, *t, 0);
    if (!source) return source.error();
    auto first = storageArgument(step, *t, 1);
    if (!first) return first.error();
    // Two slots swap their cartridges; with a third, the first's goes to
    // the second and the second's to the third.
    auto second = step.has(2) ? storageArgument(step, *t, 2) : host::Result<CHANGER_ELEMENT>(*source);
    if (!second) return second.error();
    // The source's cartridge goes to first, and first's goes to second. Arguments 4 7 become (4,
    // 7, 4), a swap; 4 7 9 send 4's cartridge to 7 and 7's to 9.
    auto done = t->changer->exchange(*source, *first, *second);
    if (!done) return isMtxFailureLine(done.error().message) ? done.error() : failed(step, done.error().message);
    return {};
}

host::Result<void> runPosition(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto to = storageArgument(step, *t, 0);
    if (!to) return to.error();
    // Only storage elements can be named here, not drives. Unlike a move, a failure is given the
    // command's context whatever its wording.
    auto done = t->changer->position(*to);
    if (!done) return failed(step, done.error().message);
    return {};
}

host::Result<void> runInventory(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    // Asked once and kept, so the opening text and its ending are either both shown or both left
    // out.
    bool progress = session.progressWanted();
    if (progress) printErr("chgr: initializing element status...");
    auto done = initializeAll(**changer, step.flags.barcodes);
    // On failure the line is still ended, so the error message that follows starts on a line of
    // its own. The progress text goes to standard error and stays out of captured output.
    if (progress) printErr(done ? " done\n" : "\n");
    if (!done) return failed(step, done.error().message);
    return {};
}

host::Result<void> runInquiry(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto product = (*changer)->productData();
    if (!product) return failed(step, product.error().message);
    session.print(inquiryText(*product));
    return {};
}

// The four handlers differ only in the Pick they pass; argument checks, the choice of slot and
// both moves are in rotate().
host::Result<void> runFirst(Session& session, const Step& step) { return rotate(session, step, Pick::First); }
host::Result<void> runLast(Session& session, const Step& step) { return rotate(session, step, Pick::Last); }
host::Result<void> runNext(Session& session, const Step& step) { return rotate(session, step, Pick::Next); }
host::Result<void> runPrevious(Session& session, const Step& step) { return rotate(session, step, Pick::Previous); }

// Fails without touching the session or the library, so that the command's name leads the user to
// the two commands that do the job.
host::Result<void> runEject(Session&, const Step& step) {
    return failed(step, "the changer has no eject request; to hand a cartridge out, move it to an import/export "
                        "port with chgr transfer SLOT PORT, then open the port with chgr open");
}

}  // namespace chgr
