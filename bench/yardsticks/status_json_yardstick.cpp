// The yardstick of `chgr --json status`: reads a simulated library's state
// file and writes the JSON document chgr prints for it, byte for byte,
// straight into the output: each entry's keys, flags and tag bytes come
// from the state with no class driver, miniport, records or tree between.
//
//   status_json_yardstick STATE_FILE   (the device shows as sim:STATE_FILE)
#include <array>
#include <cstdio>

#include "state_cells.h"

namespace {

using yardstick::Cell;
using yardstick::Kind;
using yardstick::Out;

constexpr std::uint32_t kFull = 0x1, kExcept = 0x4, kAccess = 0x8, kProductData = 0x40, kSourceValid = 0x800000,
                        kPrimaryTag = 0x10000000;
struct FlagName {
    std::uint32_t bit;
    std::string_view name;
};
// The order here is the order of the names under flag_names, lowest bit first.
constexpr std::array<FlagName, 6> kFlagNames{{{kFull, "FULL"},
                                              {kExcept, "EXCEPT"},
                                              {kAccess, "ACCESS"},
                                              {kProductData, "PRODUCT_DATA"},
                                              {kSourceValid, "SVALID"},
                                              {kPrimaryTag, "PVOLTAG"}}};

// A string of printable ASCII, with quote and backslash escaped; false for
// anything else (the yardstick writes what the state files of the
// benchmarks hold).
// Runs without a quote or backslash go out in one piece each.
bool quoted(Out& out, std::string_view text) {
    // False comes when the opening quote and any finished runs are already in the output, so main
    // gives up the document on it.
    out.put('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return false;
        if (c != '"' && c != '\\') continue;
        out.put(text.substr(run, i - run));
        out.put('\\');
        // The next run starts at the escaped character itself, which so follows its backslash. For
        // a"b the pieces are a, then a backslash, then the quote with b.
        run = i;
    }
    out.put(text.substr(run));
    out.put('"');
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

void optionalText(Out& out, std::string_view text) {
    // Padding is cut first, so an identity of spaces alone becomes null, not an empty string.
    text = trimmed(text);
    if (text.empty()) {
        out.put("null");
    } else {
        quoted(out, text);
    }
}

// The 36 tag bytes as "HH HH ...", made in a line of their own and put in
// one piece.
void tagHex(Out& out, std::string_view label) {
    constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::size_t kTag = 36, kLabelRoom = 32;
    // Two quotes, 72 hex digits and 35 spaces make 109 characters, one less than the room.
    char line[2 + 3 * kTag];
    char* at = line;
    *at++ = '"';
    for (std::size_t i = 0; i < kTag; ++i) {
        // A label is padded with spaces to 32 bytes and the last four are zero: AB gives 41 42,
        // then 20 thirty times, then 00 four times. With no label all 36 bytes are zero, without
        // padding.
        const unsigned char b = i < label.size() ? static_cast<unsigned char>(label[i])
                                : i < kLabelRoom && !label.empty() ? ' '
                                                                   : 0;
        if (i) *at++ = ' ';
        *at++ = kHex[b >> 4];
        *at++ = kHex[b & 15];
    }
    *at++ = '"';
    out.put(std::string_view(line, static_cast<std::size_t>(at - line)));
}

std::string_view typeName(Kind kind) {
    switch (kind) {
    case Kind::Transport: return "transport";
    case Kind::Slot: return "slot";
    case Kind::Port: return "ie";
    case Kind::Drive: return "drive";
    case Kind::None: break;
    }
    return "unknown";
}

// For a drive, index and number are the same, counted from 0. Storage is numbered from 1 through
// the slots and then the ports, so only there do the two differ.
struct Place {
    Kind kind;
    std::uint32_t index;   // within its kind
    std::uint32_t number;  // mtx numbering
};

// One entry of "drives" or "storage", at the nesting of the status document.
void entry(Out& out, const yardstick::Library& library, const Place& at, const Cell& cell,
           const yardstick::DriveIdentity* identity) {
    // A label or source counts only in a full cell. A full cell without a label is reported as an
    // exception, so of kExcept and kPrimaryTag a full cell has exactly one and an empty one
    // neither.
    const bool labelled = cell.full && !cell.label.empty();
    const bool source = cell.full && cell.source != Cell::kNoSource;
    const bool unreadable = cell.full && !labelled;
    std::uint32_t flags = kAccess;
    if (cell.full) flags |= kFull;
    if (unreadable) flags |= kExcept;
    if (identity) flags |= kProductData;
    if (source) flags |= kSourceValid;
    if (labelled) flags |= kPrimaryTag;
    // Stays 0 when the source is a drive, a transport or an unknown address; the source object is
    // then still written, but the storage number is null.
    const std::uint32_t from = source ? library.storageNumber(cell.source) : 0;

    // The keys go out in alphabetical order, which puts the parts that only drives or only storage
    // have in the middle of the entry.
    out.put("    {\n      \"address\": ");
    out.number(at.index);
    out.put(",\n      \"alternate_volume_id\": null,\n      \"exception\": ");
    out.put(unreadable ? "\"LABEL_UNREADABLE\",\n      \"exception_code\": 1,\n"
                       : "\"none\",\n      \"exception_code\": 0,\n");
    out.put("      \"flag_names\": [");
    // kAccess is set in each entry, so the list is never empty and the line break before its
    // closing bracket always follows a name.
    bool first = true;
    for (const FlagName& f : kFlagNames) {
        if (!(flags & f.bit)) continue;
        out.put(first ? "\n        \"" : ",\n        \"");
        out.put(f.name);
        out.put('"');
        first = false;
    }
    out.put("\n      ],\n      \"flags\": ");
    // For example, a full, labelled slot without a source gives 0x10000009, printed as 268435465.
    out.number(flags);
    out.put(cell.full ? ",\n      \"full\": true,\n" : ",\n      \"full\": false,\n");
    if (identity) {
        out.put("      \"identifier\": {\n        \"product\": ");
        optionalText(out, identity->product);
        out.put(",\n        \"product_data\": true,\n        \"serial\": ");
        optionalText(out, identity->serial);
        out.put(",\n        \"vendor\": ");
        optionalText(out, identity->vendor);
        out.put("\n      },\n      \"loaded_from\": ");
        if (from != 0) {
            out.number(from);
        } else {
            out.put("null");
        }
        out.put(",\n");
    } else {
        out.put(at.kind == Kind::Port ? "      \"import_export\": true,\n" : "      \"import_export\": false,\n");
    }
    out.put("      \"lun\": 0,\n      \"number\": ");
    out.number(at.number);
    out.put(",\n      \"primary_volume_id_hex\": ");
    tagHex(out, labelled ? cell.label : std::string_view());
    out.put(",\n      \"source\": ");
    if (source) {
        // The index within its kind is written, as for the entry's own address, not the element
        // address from the state file.
        auto [kind, index] = library.locate(cell.source);
        out.put("{\n        \"address\": ");
        out.number(index);
        out.put(",\n        \"type\": \"");
        out.put(typeName(kind));
        out.put("\"\n      }");
    } else {
        out.put("null");
    }
    out.put(",\n      \"source_storage_element\": ");
    if (from != 0) {
        out.number(from);
    } else {
        out.put("null");
    }
    out.put(",\n      \"target_id\": 0,\n      \"type\": \"");
    out.put(typeName(at.kind));
    out.put("\",\n      \"volume_tag\": ");
    if (labelled) {
        quoted(out, trimmed(cell.label));
    } else {
        out.put("null");
    }
    out.put("\n    }");
}

// Opens the document's outer brace, which main closes after the storage list.
void counts(Out& out, const yardstick::Library& library) {
    out.put("{\n  \"counts\": {\n    \"drives\": ");
    out.number(library.drives.count);
    out.put(",\n    \"import_export\": ");
    out.number(library.ports.count);
    out.put(",\n    \"slots\": ");
    out.number(library.slots.count);
    out.put(",\n    \"storage_elements\": ");
    out.number(library.slots.count + library.ports.count);
    out.put(",\n    \"transports\": ");
    out.number(library.transports.count);
    out.put("\n  },\n");
}

}  // namespace

int main(int argc, char** argv) {
    yardstick::State state;
    if (int failed = state.open("status_json_yardstick", argc, argv)) return failed;
    const yardstick::Library& library = state.library;
    Out out;
    counts(out, library);
    out.put("  \"device\": ");
    if (!quoted(out, std::string("sim:") + argv[1])) {
        std::fputs("status_json_yardstick: a path of printable ASCII only\n", stderr);
        return 1;
    }
    out.put(",\n  \"drives\": [");
    for (std::uint32_t i = 0; i < library.drives.count; ++i) {
        out.put(i ? ",\n" : "\n");
        // readState has checked that there are as many identities as drives, so both subscripts
        // are in range.
        entry(out, library, {Kind::Drive, i, i}, library.driveCells[i], &library.identities[i]);
    }
    out.put(library.drives.count ? "\n  ],\n  \"storage\": [" : "],\n  \"storage\": [");
    const std::uint32_t storage = library.slots.count + library.ports.count;
    for (std::uint32_t n = 1; n <= storage; ++n) {
        out.put(n > 1 ? ",\n" : "\n");
        const bool port = n > library.slots.count;
        // With 20 slots and 4 ports, number 20 is slot index 19, number 21 port index 0 and number
        // 24 port index 3.
        const std::uint32_t index = port ? n - library.slots.count - 1 : n - 1;
        entry(out, library, {port ? Kind::Port : Kind::Slot, index, n},
              port ? library.portCells[index] : library.slotCells[index], nullptr);
    }
    out.put(storage ? "\n  ]\n}\n" : "]\n}\n");
    // Asked for here because the destructor drops the result, and a failed write has to show in
    // the exit status.
    return out.flush() ? 0 : 1;
}
