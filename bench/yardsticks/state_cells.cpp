/*
 * Turns a state file into cells the yardsticks can report from, and gives them buffered output.
 * State::open calls readState, which walks the top-level keys once in file order; the layout has
 * to come before the cartridges, because Library::locate needs its ranges to place them. Labels
 * and identities are views, so the text and the parser must outlive the use of the Library. Out
 * gathers text until its buffer is full and then writes it to stdout, and a failed write is
 * remembered until flush reports it.
 */
#include "state_cells.h"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace yardstick {
namespace {

using simdjson::ondemand::array;
using simdjson::ondemand::object;

// Written only once both numbers are read, so a failure leaves the range as it was.
bool readRange(object layout, std::string_view kind, Range& range) {
    object o;
    if (layout[kind].get_object().get(o)) return false;
    std::uint64_t first = 0, count = 0;
    if (o["count"].get_uint64().get(count) || o["first"].get_uint64().get(first)) return false;
    range = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count)};
    return true;
}

bool emptyArray(simdjson::ondemand::value v) {
    array a;
    if (v.get_array().get(a)) return false;
    bool empty = true;
    if (a.is_empty().get(empty)) return false;
    return empty;
}

}  // namespace

// The first range that holds the address wins. With slots from 1000 and a count of 20, address
// 1005 gives Slot and 5, while 1020 is already outside them. The casts lose nothing, since holds
// has bounded the difference by a 32-bit count.
std::pair<Kind, std::uint32_t> Library::locate(std::uint64_t address) const {
    if (slots.holds(address)) return {Kind::Slot, static_cast<std::uint32_t>(address - slots.first)};
    if (ports.holds(address)) return {Kind::Port, static_cast<std::uint32_t>(address - ports.first)};
    if (drives.holds(address)) return {Kind::Drive, static_cast<std::uint32_t>(address - drives.first)};
    if (transports.holds(address)) return {Kind::Transport, static_cast<std::uint32_t>(address - transports.first)};
    return {Kind::None, 0};
}

// With 20 slots, slot index 0 is number 1, index 19 is 20, and port index 0 is 21. A drive or
// transport address gives 0 just as an unknown one does.
std::uint32_t Library::storageNumber(std::uint32_t address) const {
    auto [kind, index] = locate(address);
    if (kind == Kind::Slot) return index + 1;
    if (kind == Kind::Port) return slots.count + 1 + index;
    return 0;
}

// Expects a fresh library, since identities are appended to what is there. It stops at the first
// failure and leaves the library partly filled. Top-level keys not named here are passed over.
bool readState(const char* path, simdjson::padded_string& text, simdjson::ondemand::parser& parser,
               Library& library, std::string& error) {
    auto fail = [&](std::string_view what) {
        error = std::string(path) + ": " + std::string(what);
        return false;
    };
    if (simdjson::padded_string::load(path).get(text)) return fail("cannot read the file");
    simdjson::ondemand::document doc;
    if (parser.iterate(text).get(doc)) return fail("not JSON");
    object top;
    if (doc.get_object().get(top)) return fail("not a JSON object");
    bool sawLayout = false;
    for (auto field : top) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return fail("a key that is not a string");
        simdjson::ondemand::value v = field.value();
        if (key == "identity") {
            bool reader = false;
            if (v["barcodeReader"].get_bool().get(reader) || !reader) return fail("no bar-code reader (not modelled)");
        } else if (key == "layout") {
            object layout;
            if (v.get_object().get(layout) || !readRange(layout, "drive", library.drives) ||
                !readRange(layout, "ieport", library.ports) || !readRange(layout, "slot", library.slots) ||
                !readRange(layout, "transport", library.transports)) {
                return fail("a layout without the four element types in their order");
            }
            // Sized by the counts, so an index from locate is a valid subscript. A cell no
            // cartridge claims stays as built here, not full.
            library.slotCells.assign(library.slots.count, {});
            library.portCells.assign(library.ports.count, {});
            library.driveCells.assign(library.drives.count, {});
            sawLayout = true;
        } else if (key == "drives") {
            array drives;
            if (v.get_array().get(drives)) return fail("drives is not an array");
            for (auto d : drives) {
                object o;
                bool dvcid = false;
                DriveIdentity id;
                if (d.get_object().get(o) || o["dvcid"].get_bool().get(dvcid) || !dvcid) {
                    return fail("a drive without identifiers (not modelled)");
                }
                if (o["product"].get_string().get(id.product) || o["serial"].get_string().get(id.serial) ||
                    o["vendor"].get_string().get(id.vendor)) {
                    return fail("a drive's identity is not three strings");
                }
                library.identities.push_back(id);
            }
        } else if (key == "inaccessible" || key == "exceptions") {
            if (!emptyArray(v)) return fail("elements made inaccessible or exceptions set (not modelled)");
        } else if (key == "cartridges") {
            if (!sawLayout) return fail("cartridges before the layout");
            array cartridges;
            if (v.get_array().get(cartridges)) return fail("cartridges is not an array");
            for (auto c : cartridges) {
                object o;
                if (c.get_object().get(o)) return fail("a cartridge is not an object");
                Cell cell;
                cell.full = true;
                // All ones lies beyond any range of 32-bit first and count, so a cartridge without
                // an at ends as None and is refused below.
                std::uint64_t at = ~std::uint64_t{0};
                for (auto part : o) {
                    // Matched as written, as chgr does: the keys of the
                    // state files chgr writes have no escapes to undo.
                    simdjson::ondemand::field field;
                    if (std::move(part).get(field)) return fail("a cartridge key that is not a string");
                    const simdjson::ondemand::raw_json_string name = field.key();
                    if (name == "at") {
                        if (field.value().get_uint64().get(at)) return fail("a cartridge's at is not a number");
                    } else if (name == "label") {
                        if (field.value().get_string().get(cell.label)) return fail("a label is not a string");
                    } else if (name == "source") {
                        std::uint64_t source = 0;
                        if (field.value().get_uint64().get(source)) return fail("a source is not a number");
                        cell.source = static_cast<std::uint32_t>(source);
                    } else if (name == "inverted") {
                        return fail("an inverted cartridge (not modelled)");
                    }
                }
                auto [kind, index] = library.locate(at);
                // Transports have no cells, so a cartridge in one is refused like one at an
                // unknown address.
                std::vector<Cell>* cells = kind == Kind::Slot   ? &library.slotCells
                                           : kind == Kind::Port ? &library.portCells
                                           : kind == Kind::Drive ? &library.driveCells
                                                                 : nullptr;
                if (cells == nullptr) return fail("a cartridge outside the slots, ports and drives");
                (*cells)[index] = cell;
            }
        }
    }
    if (!sawLayout) return fail("no layout");
    // Compared at the end because the drives may come before the layout. The JSON report indexes
    // identities by drive number and relies on this.
    if (library.identities.size() != library.drives.count) return fail("not one identity for every drive");
    return true;
}

int State::open(const char* program, int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STATE_FILE\n", program);
        return 2;
    }
    // As chgr does for a run of a few commands: the large buffers stay in
    // the heap, so what the parser frees is reused rather than unmapped.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    std::string error;
    if (!readState(argv[1], text, parser, library, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    return 0;
}

Out::Out() = default;
// The result of this flush is lost, so a program that wants to report a failed write has to call
// flush itself before.
Out::~Out() { flush(); }

void Out::number(std::uint64_t value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The padding in one piece, as the label: a byte at a time it cost more than
// all the rest of a status line.
void Out::paddedLabel(std::string_view label) {
    constexpr std::size_t kTag = 32;
    static constexpr std::string_view kSpaces = "                                ";
    static_assert(kSpaces.size() == kTag);
    put(label);
    // An 8-byte label gets 24 spaces. One of 32 bytes or more goes out uncut, and the test keeps
    // the subtraction from wrapping below zero.
    if (label.size() < kTag) put(kSpaces.substr(0, kTag - label.size()));
}

// A failure sticks: failed_ is never cleared, so later calls return false too. The buffer is
// emptied even then, which lets put go on without overrunning it.
bool Out::flush() {
    if (used_ != 0 && std::fwrite(buffer_, 1, used_, stdout) != used_) failed_ = true;
    used_ = 0;
    return !failed_ && std::fflush(stdout) == 0;
}

// Reached from put only after its flush has emptied the buffer, so the oversized text keeps its
// place in the output.
void Out::spill(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed_ = true;
}

}  // namespace yardstick
