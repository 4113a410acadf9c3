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

// What a command that moves or positions needs throughout: the parameters read once at its start,
// and the changer to send requests to.
struct Target {
    GET_CHANGER_PARAMETERS params;
    // Borrowed from the session's library and not released here.
    Changer* changer;
};

// The first call of the commands that use the picker: load, unload, transfer, exchange, position
// and the four that rotate. Status, inventory and inquiry do without it, so they still work on a
// library that has no transport.
base::Result<Target> prepare(Session& session, const Step& step) {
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

// An element's entry and its device address, by which mtx's lines name it:
// the address the miniport's READ ELEMENT STATUS for it started at.
struct Inspected {
    // A snapshot from the moment of the read. After a move it is out of date and the element has
    // to be inspected again.
    CHANGER_ELEMENT_STATUS_EX entry;
    // The device's own address, not the number a user types, so a message may show a different
    // number for the same slot.
    unsigned address;
};

// Reads one element afresh from the library. The checks before a move use this, so they see the
// state just before it and not an inventory taken earlier.
base::Result<Inspected> inspect(const Step& step, Target& t, CHANGER_ELEMENT element) {
    auto entry = readElement(*t.changer, element, false);
    if (!entry) return failed(step, entry.error().message);
    // The address belongs to the last status request, so it is picked up right after the read and
    // kept with the entry; a later inspect would replace it. Without a recorded address the
    // relative one stands in.
    return Inspected{*entry, t.changer->lastStatusAddress().value_or(element.ElementAddress)};
}

// Builds the error directly and not through failed, because the line already names the command in
// mtx's wording and wants no context in front.
base::Error invalidStorage(const Step& step, const Target& t, std::uint32_t number) {
    return {strf("Invalid <storage-element-number> argument '%u' to '%s' command; ", number, step.command.c_str()) +
            noSuchStorage(t.params, number)};
}

// The label as it is compared: the volume tag without its space padding.
template <class Entry>
std::string_view labelOf(const Entry& e) {
    // An element that is empty or has no label gives an empty view. The view points into the
    // entry, so the entry must outlive it. A template, so that the slots, ports and drives of an
    // inventory can all be passed whatever their entry types.
    if (!isFull(e) || !hasLabel(e)) return {};
    return withoutPadding(volumeLabelView(std::span<const std::uint8_t>(e.PrimaryVolumeID)));
}

// Joins numbers for a message: 3, 7 and 41 become "3, 7 and 41", two become "3 and 7", and a
// single one stands alone. An empty list gives an empty string.
std::string joinNumbers(const std::vector<std::uint32_t>& numbers) {
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        out += i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ";
        out += std::to_string(numbers[i]);
    }
    return out;
}

// The storage element (slot or port) that holds the cartridge labelled
// LABEL: exactly one must.
base::Result<std::uint32_t> findLabel(const Step& step, Target& t, const std::string& label) {
    // Labels are requested here even after nobarcode, since the lookup cannot work without them.
    // Progress output is off.
    auto inv = readInventory(*t.changer, {true, false});
    if (!inv) return failed(step, "cannot look up the label " + chgr::quoted(label) + ": " + inv.error().message);
    std::vector<std::uint32_t> found;
    // The search does not stop at the first match, so that a label carried by several cartridges
    // is noticed and no slot is picked by chance.
    for (std::size_t n = 0; n < inv->slots.size(); ++n) {
        if (labelOf(inv->slots[n]) == label) found.push_back(static_cast<std::uint32_t>(n + 1));
    }
    for (std::size_t n = 0; n < inv->ports.size(); ++n) {
        // Ports are numbered on from the slots: with 40 slots, the first port is 41.
        if (labelOf(inv->ports[n]) == label) found.push_back(static_cast<std::uint32_t>(inv->slots.size() + n + 1));
    }
    // One match in the slots and ports settles it. The drives are looked at only when there was
    // none, so a cartridge in a drive with the same label does not make the choice ambiguous.
    if (found.size() == 1) return found.front();
    if (found.size() > 1) {
        return failed(step, strf("%zu cartridges are labelled %s (Storage Elements %s); name the slot by its number",
                                 found.size(), chgr::quoted(label).c_str(), joinNumbers(found).c_str()));
    }
    // A match here is still a failure, but it tells the user where the cartridge is. Drives count
    // from 0, so n is printed as it is.
    for (std::size_t n = 0; n < inv->drives.size(); ++n) {
        if (labelOf(inv->drives[n]) == label) {
            return failed(step, strf("the cartridge labelled %s is in drive %zu, not in a slot; unload it first",
                                     chgr::quoted(label).c_str(), n));
        }
    }
    return failed(step, "no cartridge in the slots or ports is labelled " + chgr::quoted(label) +
                            "; name a slot by its number or by a label that chgr status shows");
}

// A storage element number as typed, or the one that holds the labelled cartridge.
base::Result<std::uint32_t> numberOrLabel(const Step& step, Target& t, std::size_t i) {
    // A label costs a full inventory read, a number costs no request. The number is not checked
    // against the library here; storageFor does that.
    if (step.isLabel(i)) return findLabel(step, t, step.text(i));
    return step.number(i);
}

// Turns a user's storage number, counted from 1 across slots and ports, into the type and relative
// address the miniport takes. A number the library does not have becomes mtx's invalid argument
// line.
base::Result<CHANGER_ELEMENT> storageFor(const Step& step, const Target& t, std::uint32_t number) {
    auto element = storageElement(t.params, number);
    if (!element) return invalidStorage(step, t, number);
    return *element;
}

// Both steps for one argument: find the number, then the element. An error from either is passed
// on unchanged, as it is already worded for the user.
base::Result<CHANGER_ELEMENT> storageArgument(const Step& step, Target& t, std::size_t i) {
    auto number = numberOrLabel(step, t, i);
    if (!number) return number.error();
    return storageFor(step, t, *number);
}

// An omitted drive means drive 0. Drives count from 0, so a library with 2 drives accepts 0 and 1,
// and one without drives refuses even the default.
base::Result<CHANGER_ELEMENT> driveArgument(const Step& step, const Target& t, std::size_t i) {
    std::uint32_t drive = step.has(i) ? step.number(i) : 0;
    if (drive >= t.params.NumberDataTransferElements) {
        return base::Error{strf("illegal <drive-number> argument '%u' to '%s' command; ", drive, step.command.c_str()) +
                           noSuchDrive(t.params, drive)};
    }
    return CHANGER_ELEMENT{ChangerDrive, drive};
}

// A move the library refused is told in mtx's words, which carry no command context.
base::Result<void> moveOrFail(const Step& step, Target& t, CHANGER_ELEMENT from, CHANGER_ELEMENT to) {
    // A message that is already one of mtx's lines goes out as it is; anything else gets the
    // command's context from failed. Nothing is printed on success, so callers that want a line
    // print it themselves.
    auto moved = t.changer->move(from, to);
    if (!moved) return isMtxFailureLine(moved.error().message) ? moved.error() : failed(step, moved.error().message);
    return {};
}

// mtx's checks before a move are its own lines, without a command context
// and without a sense report; chgr's advice follows on the same line.
base::Error mtxRefusal(const std::string& line) { return {line}; }

// Load a cartridge into a drive after mtx's checks, in mtx's order: the
// drive must be empty, then the slot full.
base::Result<void> loadDrive(Session& session, const Step& step, Target& t, std::uint32_t slot,
                             CHANGER_ELEMENT drive) {
    // The slot number is checked before the drive is inspected, so a number that does not exist is
    // reported first, whatever the drive holds.
    auto source = storageFor(step, t, slot);
    if (!source) return source.error();
    auto dst = inspect(step, t, drive);
    if (!dst) return dst.error();
    // When the drive is full and the slot is empty too, this message is the one shown. Scripts
    // that read mtx's answers depend on that order.
    if (isFull(dst->entry)) {
        // A known origin lets the advice name the exact unload command, with the slot filled in.
        // Otherwise the user has to choose one.
        if (auto from = loadedFrom(t.params, dst->entry)) {
            return mtxRefusal(strf("Drive %u Full (Storage Element %u loaded); unload it first with chgr unload %u %u",
                                   drive.ElementAddress, *from, *from, drive.ElementAddress));
        }
        return mtxRefusal(strf("Drive %u Full (Unknown Storage Element loaded); unload it first into an empty "
                               "slot with chgr unload SLOT %u",
                               drive.ElementAddress, drive.ElementAddress));
    }
    auto src = inspect(step, t, *source);
    if (!src) return src.error();
    // The line gives both numbers: the device address that mtx prints and the storage number the
    // user knows.
    if (!isFull(src->entry)) {
        return mtxRefusal(strf("Source Element Address %u is Empty; Storage Element %u holds no cartridge, load from "
                               "a full slot (chgr status lists them)",
                               src->address, slot));
    }
    auto moved = moveOrFail(step, t, *source, drive);
    if (!moved) return moved;
    // Printed after the move has succeeded, so a failed load leaves no loading line on standard
    // output.
    session.print(loadingLine(slot, drive.ElementAddress));
    return {};
}

// Returns a storage number, which is the index plus 1: with the first three slots full and the
// fourth empty, the result is 4. The list must begin at slot 1 for this to hold. No empty slot
// gives nullopt.
std::optional<std::uint32_t> firstEmpty(const std::vector<CHANGER_ELEMENT_STATUS_EX>& slots) {
    for (std::size_t n = 0; n < slots.size(); ++n) {
        if (!isFull(slots[n])) return static_cast<std::uint32_t>(n + 1);
    }
    return std::nullopt;
}

// Where an unload without a slot goes: the slot the cartridge came from, or,
// when that has been filled since, the first empty slot (as mtx does).
base::Result<std::uint32_t> homeFor(const Step& step, Target& t, const Inspected& drive) {
    // The drive's entry remembers the source of its cartridge. Without that there is no safe
    // guess, so the user is asked to name a slot.
    auto origin = loadedFrom(t.params, drive.entry);
    if (!origin) {
        return failed(step, strf("drive %u does not know which slot its cartridge came from; name one: "
                                 "chgr unload SLOT %u",
                                 drive.entry.Element.ElementAddress, drive.entry.Element.ElementAddress));
    }
    // The remembered number is checked like a typed one, so an origin outside the library's range
    // ends in an error and not in a move.
    auto home = storageFor(step, t, *origin);
    if (!home) return home.error();
    auto there = inspect(step, t, *home);
    if (!there) return there.error();
    // The usual case ends here after one element read. All slots are read only when the old place
    // has been taken.
    if (!isFull(there->entry)) return *origin;
    // Only storage slots are read, so an import/export port is not picked as a substitute.
    auto slots = readElements(*t.changer, t.params, ChangerSlot, 0, t.params.NumberStorageElements, {false, false});
    if (!slots) return failed(step, slots.error().message);
    if (auto empty = firstEmpty(*slots)) return *empty;
    return failed(step, strf("Storage Element %u, where the cartridge came from, is full, and so is every other "
                             "slot; make room with chgr transfer, then unload",
                             *origin));
}

// Unload a drive into a slot after mtx's checks: the drive must be full and
// a slot that is named empty.
base::Result<void> unloadDrive(Session& session, const Step& step, Target& t, std::optional<std::uint32_t> slot,
                               CHANGER_ELEMENT drive) {
    // The drive is checked before a home is looked for, because the origin comes from the entry of
    // a full drive.
    auto d = inspect(step, t, drive);
    if (!d) return d.error();
    if (!isFull(d->entry)) {
        return mtxRefusal(strf("Data Transfer Element %u is Empty; there is nothing to unload", drive.ElementAddress));
    }
    // Remembered now because slot is filled in just below, after which a named slot and a found
    // one look the same.
    const bool named = slot.has_value();
    if (!named) {
        auto home = homeFor(step, t, *d);
        if (!home) return home.error();
        slot = *home;
    }
    auto destination = storageFor(step, t, *slot);
    if (!destination) return destination.error();
    // homeFor has just seen its slot empty, so a second read is spared. A slot the user named has
    // not been looked at yet.
    if (named) {
        auto there = inspect(step, t, *destination);
        if (!there) return there.error();
        if (isFull(there->entry)) {
            return mtxRefusal(strf("Storage Element %u is Already Full; name an empty slot: chgr unload SLOT %u",
                                   *slot, drive.ElementAddress));
        }
    }
    auto moved = moveOrFail(step, t, drive, *destination);
    if (!moved) return moved;
    // Shows the slot actually used, which for an unload without a slot may be the first empty one
    // and not the origin.
    session.print(unloadingLine(drive.ElementAddress, *slot));
    return {};
}

// First and Last stand for fixed slots, Next and Previous for a search among the full ones; rotate
// treats the two pairs differently.
enum class Pick { First, Last, Next, Previous };

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to start and which way to go, named at each call
std::optional<std::uint32_t> fullSlotFrom(const std::vector<CHANGER_ELEMENT_STATUS_EX>& slots, std::int64_t from,
                                          int step) {
    // A start outside 1 to the number of slots ends the loop at once, so callers can pass the
    // neighbour of the first or last slot unchecked. The count is signed so that stepping down
    // from 1 reaches 0 and stops. With slots 2 and 5 of 5 full, starting at 3 going up gives 5,
    // and starting at 1 going down gives nullopt.
    for (std::int64_t n = from; n >= 1 && n <= static_cast<std::int64_t>(slots.size()); n += step) {
        if (isFull(slots[static_cast<std::size_t>(n - 1)])) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// first/last load the lowest/highest storage slot itself; next/previous the
// next full slot after/before the drive's own (from an empty drive, the
// first/last full slot). Ports are not part of the round. A full drive is
// unloaded first, as mtx does, even when nothing is left to load.
base::Result<void> rotate(Session& session, const Step& step, Pick pick) {
    // The work runs in a fixed order: find the drive's own slot, choose the target, unload, then
    // load. The target is chosen first because the search starts from the slot the cartridge came
    // from, which an emptied drive no longer tells.
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto drive = driveArgument(step, *t, 0);
    if (!drive) return drive.error();
    const std::uint32_t count = t->params.NumberStorageElements;
    if (count == 0) return failed(step, "the library has no storage slots; see chgr status");
    auto d = inspect(step, *t, *drive);
    if (!d) return d.error();
    // Below the next block, an unset value means that the drive is empty, since a full drive of
    // unknown origin has been refused by then.
    std::optional<std::uint32_t> current;  // the slot the drive's cartridge came from
    if (isFull(d->entry)) {
        current = loadedFrom(t->params, d->entry);
        if (!current) {
            return failed(step, strf("drive %u does not know which slot its cartridge came from; unload it "
                                     "first: chgr unload SLOT %u",
                                     drive->ElementAddress, drive->ElementAddress));
        }
    }
    std::optional<std::uint32_t> chosen;
    if (pick == Pick::First || pick == Pick::Last) {
        // Chosen without looking whether the slot is full. loadDrive finds that out later, when
        // the drive has already been unloaded.
        chosen = pick == Pick::First ? 1 : count;
        // An unset current does not equal a set chosen, so an empty drive goes on to load. This
        // test also spares unloading a cartridge just to load it again.
        if (current == chosen) {
            session.print(strf("Drive %u already holds the cartridge of Storage Element %u...done\n",
                               drive->ElementAddress, *chosen));
            return {};
        }
    } else {
        // One read before the unload is enough: the search skips the drive's own slot, and the
        // unload goes to an empty slot, so a full slot chosen here stays full.
        auto slots = readElements(*t->changer, t->params, ChangerSlot, 0, count, {false, false});
        if (!slots) return failed(step, slots.error().message);
        if (pick == Pick::Next) {
            // From slot 3 the search starts at 4, from an empty drive at 1. It does not wrap
            // around at the end.
            chosen = fullSlotFrom(*slots, current ? std::int64_t{*current} + 1 : 1, +1);
        } else {
            // From slot 3 the search goes down from 2, from an empty drive down from the last
            // slot. From slot 1 it starts at 0 and finds nothing.
            chosen = fullSlotFrom(*slots, current ? std::int64_t{*current} - 1 : count, -1);
        }
    }
    // Nothing comes before the first slot: mtx leaves the drive loaded then.
    const bool beforeTheFirst = pick == Pick::Previous && current == 1u;
    // Passing no slot sends the cartridge home, or to the first empty slot if its place has been
    // taken. A failed unload ends the command before a load is tried on a full drive.
    if (current && !beforeTheFirst) {
        auto unloaded = unloadDrive(session, step, *t, std::nullopt, *drive);
        if (!unloaded) return unloaded;
    }
    // Reached with next and previous only, as first and last have a slot by now. The command fails
    // even though the unload above may have succeeded, so the drive can be empty after this error.
    if (!chosen) {
        const char* where = pick == Pick::Next ? "after" : "before";
        std::string ref = current ? strf("Storage Element %u", *current) : std::string("the end of the magazine");
        return mtxRefusal(strf("No More Media; there is no full slot %s %s (chgr status shows the slots)", where,
                               ref.c_str()));
    }
    // loadDrive inspects the drive again and so sees it after the unload, not as the entry read at
    // the start showed it.
    return loadDrive(session, step, *t, *chosen, *drive);
}

// The all-elements form always scans labels; without them, each element type
// the library has gets the ranged form with the label scan switched off.
base::Result<void> initializeAll(Changer& changer, bool labels) {
    if (labels) return changer.initializeElementStatus(AllElements, 0, true);
    auto params = changer.parameters();
    if (!params) return params.error();
    // The braced list needs pairs of one type, so each count is converted to ULONG. The order of
    // the list is the order of the requests.
    for (auto [type, count] : {std::pair{ChangerTransport, ULONG{params->NumberTransportElements}},
                               std::pair{ChangerSlot, ULONG{params->NumberStorageElements}},
                               std::pair{ChangerIEPort, ULONG{params->NumberIEElements}},
                               std::pair{ChangerDrive, ULONG{params->NumberDataTransferElements}}}) {
        // A type the library does not have is skipped, so a library without ports gets no request
        // for them.
        if (count == 0) continue;
        auto done = changer.initializeElementStatus(type, count, false);
        // The first failure ends the run: types already done keep their new inventory and later
        // ones are not asked.
        if (!done) return done;
    }
    return {};
}

}  // namespace

// Takes the library and not just its changer because the output starts with the device's name. It
// reads and shows only, so it does not go through prepare.
base::Result<void> runStatus(Session& session, const Step& step) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    auto inv = readInventory((*lib)->changer(), {step.flags.barcodes, session.progressWanted()});
    if (!inv) return failed(step, withLabelHint(step, inv.error(), "chgr nobarcode status"));
    if (step.flags.json) {
        JsonWriter out = session.jsonDocument();
        writeStatusJson(out, (*lib)->name(), *inv);
    } else {
        // The text is handed over in pieces through the callback, each going to the session's
        // output, so the writer needs to know nothing about the session.
        writeStatusText(deviceNameText((*lib)->name()), *inv, [&](std::string_view text) { session.print(text); });
    }
    return {};
}

// Loads by number or by label. The slot's range is left to loadDrive, which rotate uses too.
base::Result<void> runLoad(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    // The drive comes before the slot, though it is the second argument: its check needs just the
    // parameters already at hand, while a label in the slot's place means reading the whole
    // inventory.
    auto drive = driveArgument(step, *t, 1);
    if (!drive) return drive.error();
    auto slot = numberOrLabel(step, *t, 0);
    if (!slot) return slot.error();
    return loadDrive(session, step, *t, *slot, *drive);
}

base::Result<void> runUnload(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto drive = driveArgument(step, *t, 1);
    if (!drive) return drive.error();
    std::optional<std::uint32_t> slot;
    // Read as a number and not through numberOrLabel: the slot is where the cartridge will go, and
    // its row does not offer a label.
    if (step.has(0)) slot = step.number(0);
    // unloadDrive checks the number as well, but only after the drive. Testing it here means that
    // a wrong number is reported even when the drive is empty.
    if (slot && !storageElement(t->params, *slot)) return invalidStorage(step, *t, *slot);
    return unloadDrive(session, step, *t, slot, *drive);
}

// Resolves both places before it inspects either, so a bad second argument is reported before the
// state of the source. Two labels mean two inventory reads.
base::Result<void> runTransfer(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto from = storageArgument(step, *t, 0);
    if (!from) return from.error();
    auto to = storageArgument(step, *t, 1);
    if (!to) return to.error();
    // mtx's checks before the move: a full source, an empty destination.
    auto source = inspect(step, *t, *from);
    if (!source) return source.error();
    if (!isFull(source->entry)) {
        return mtxRefusal(strf("Source Element Address %u is Empty; move from a full slot or port (chgr status "
                               "lists them)",
                               source->address));
    }
    // The destination is inspected only once the source is known to be full, so when both are
    // wrong the message is about the source.
    auto destination = inspect(step, *t, *to);
    if (!destination) return destination.error();
    if (isFull(destination->entry)) {
        return mtxRefusal(strf("Destination Element Address %u is Already Full; move to an empty slot or port "
                               "(chgr status lists them)",
                               destination->address));
    }
    // A successful transfer prints nothing, unlike load and unload.
    return moveOrFail(step, *t, *from, *to);
}

// Checks that the elements exist but not whether they hold cartridges; a wrong state shows up as
// the failure of the exchange itself.
base::Result<void> runExchange(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto source = storageArgument(step, *t, 0);
    if (!source) return source.error();
    auto first = storageArgument(step, *t, 1);
    if (!first) return first.error();
    // Two slots swap their cartridges; with a third, the first's goes to
    // the second and the second's to the third.
    auto second = step.has(2) ? storageArgument(step, *t, 2) : base::Result<CHANGER_ELEMENT>(*source);
    if (!second) return second.error();
    auto done = t->changer->exchange(*source, *first, *second);
    // The same choice as in moveOrFail: mtx's own failure line passes unchanged, another message
    // gets the command's context.
    if (!done) return isMtxFailureLine(done.error().message) ? done.error() : failed(step, done.error().message);
    return {};
}

// Moves the picker and no cartridge, so it does not matter whether the slot is full, and no
// element is inspected first.
base::Result<void> runPosition(Session& session, const Step& step) {
    auto t = prepare(session, step);
    if (!t) return t.error();
    auto to = storageArgument(step, *t, 0);
    if (!to) return to.error();
    auto done = t->changer->position(*to);
    if (!done) return failed(step, done.error().message);
    return {};
}

// The step's label flag decides which form of the request initializeAll sends.
base::Result<void> runInventory(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    bool progress = session.progressWanted();
    // The line is left open while the library works, which may take long, and is ended below.
    if (progress) printErr("chgr: initializing element status...");
    auto done = initializeAll(**changer, step.flags.barcodes);
    // On failure a bare line break closes the progress line, so the error message starts on a line
    // of its own.
    if (progress) printErr(done ? " done\n" : "\n");
    if (!done) return failed(step, done.error().message);
    return {};
}

base::Result<void> runInquiry(Session& session, const Step& step) {
    auto changer = changerFor(session, step);
    if (!changer) return changer.error();
    auto product = (*changer)->productData();
    if (!product) return failed(step, product.error().message);
    session.print(inquiryText(*product));
    return {};
}

// The four commands share rotate and its checks; only the choice of slot differs.
base::Result<void> runFirst(Session& session, const Step& step) { return rotate(session, step, Pick::First); }
base::Result<void> runLast(Session& session, const Step& step) { return rotate(session, step, Pick::Last); }
base::Result<void> runNext(Session& session, const Step& step) { return rotate(session, step, Pick::Next); }
base::Result<void> runPrevious(Session& session, const Step& step) { return rotate(session, step, Pick::Previous); }

// Fails without touching the session or a library, and the message names the commands that do the
// job instead.
base::Result<void> runEject(Session&, const Step& step) {
    return failed(step, "the changer has no eject request; to hand a cartridge out, move it to an import/export "
                        "port with chgr transfer SLOT PORT, then open the port with chgr open");
}

// The command table's rows for mtx's commands, with mtx's numbering.
std::vector<CommandInfo> mtxCommandRows() {
    using K = ArgumentKind;
    // A slot that holds the cartridge to act on may be named by its label.
    const ArgumentInfo kSlot{"SLOT", K::Slot, false, true};
    // Lacks the label mark that kSlot carries, which fits runUnload reading it with number().
    // Allowing labels here would need a change there too.
    const ArgumentInfo kOptionalSlot{"SLOT", K::Slot, true};
    // Optional, because driveArgument takes drive 0 when the argument is missing.
    const ArgumentInfo kOptionalDrive{"DRIVE", K::Drive, true};
    // The order of the arguments in each row fixes the indexes its handler reads: runLoad takes
    // argument 0 as the slot and 1 as the drive, while the rotating commands take 0 as the drive.
    // A row and its handler have to change together.
    return {
        {"status", {}, {}, true, "show drives, slots and import/export ports as mtx prints them",
         "Drives count from 0, storage slots from 1, import/export ports follow the slots. With --json, one JSON "
         "document with the same numbering plus the relative addresses and every field of each entry. nobarcode "
         "before it leaves the labels out.",
         "chgr status", runStatus, true},
        {"load", {kSlot, kOptionalDrive}, {}, true, "load the cartridge of a slot into a drive (drive 0 by default)",
         "Refused, in mtx's words, when the drive already holds a cartridge or the slot is empty. SLOT may be the "
         "label of the cartridge to load (chgr load TAPE003 1).",
         "chgr load 3 0", runLoad},
        {"unload", {kOptionalSlot, kOptionalDrive}, {}, true,
         "put a drive's cartridge back into a slot (the one it came from by default)",
         "With one number, it is the slot. Without a slot the cartridge goes back where it came from, or to the "
         "first empty slot when that has been filled since. Refused when the drive is empty or the slot is full.",
         "chgr unload 3 0",
         runUnload},
        {"transfer", {kSlot, kSlot}, {}, true, "move a cartridge from one slot to another",
         "Either slot may be an import/export port (numbered after the slots), or the label of the cartridge in it. "
         "Refused, in mtx's words, when the source is empty or the destination full.",
         "chgr transfer TAPE003 41", runTransfer},
        {"exchange", {kSlot, kSlot, kOptionalSlot}, {}, true,
         "swap the cartridges of two slots, or rotate three",
         "With three slots, the first's cartridge goes to the second and the second's to the third.",
         "chgr exchange 1 2", runExchange},
        {"position", {kSlot}, {}, true, "move the picker in front of a slot", "", "chgr position 12", runPosition},
        {"inventory", {}, {}, true, "make the library take a fresh inventory (initialize element status)",
         "nobarcode before it asks the library not to scan labels.", "chgr inventory", runInventory},
        {"inquiry", {}, {}, true, "show the product identification as mtx prints it", "", "chgr inquiry",
         runInquiry},
        {"first", {kOptionalDrive}, {}, true, "load storage slot 1 into a drive, unloading the drive first",
         "As in mtx, the first slot itself: when it is empty the drive is unloaded and the load fails; when the "
         "drive holds its cartridge already, nothing moves.",
         "chgr first 0", runFirst},
        {"last", {kOptionalDrive}, {}, true, "load the last storage slot into a drive, unloading the drive first",
         "As in mtx, the last slot itself (import/export ports are not slots): when it is empty the drive is "
         "unloaded and the load fails; when the drive holds its cartridge already, nothing moves.",
         "chgr last 0", runLast},
        {"next", {kOptionalDrive}, {}, true, "unload a drive and load the next full slot after its own",
         "From an empty drive, the first full slot. With no full slot after the drive's own, the drive is unloaded "
         "and chgr says No More Media (exit 1), as mtx does.",
         "chgr next 0", runNext},
        {"previous", {kOptionalDrive}, {}, true, "unload a drive and load the full slot before its own",
         "From an empty drive, the last full slot. With no full slot before the drive's own, the drive is unloaded "
         "and chgr says No More Media (exit 1); from slot 1 nothing moves, as in mtx.",
         "chgr previous 0", runPrevious},
        {"eject", {}, {}, false, "not available: a medium changer has no eject request",
         "Move the cartridge to an import/export port with transfer, then open the port.", "chgr transfer 3 41",
         runEject},
    };
}

}  // namespace chgr
