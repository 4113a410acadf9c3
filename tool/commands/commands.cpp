#include "commands.h"

#include "handlers.h"

namespace chgr {
namespace {

using K = ArgumentKind;

// A slot that holds the cartridge to act on may be named by its label.
const ArgumentInfo kSlot{"SLOT", K::Slot, false, true};
const ArgumentInfo kOptionalSlot{"SLOT", K::Slot, true};
const ArgumentInfo kOptionalDrive{"DRIVE", K::Drive, true};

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

std::vector<CommandInfo> makeTable() {
    return {
        // mtx's commands, with mtx's numbering.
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

        // The rest of the miniport's requests.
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

        // The simulated library.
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

        {"serve", {},
         {{"listen", OptionKind::Text, "HOST:PORT to listen on (127.0.0.1:3260)"},
          {"target", OptionKind::Text, "the target's iSCSI name (iqn.2026-12.org.chgr:library)"},
          {"allow", OptionKind::Text, "initiator names allowed to log in, separated by commas (every one)"},
          {"chap-user", OptionKind::Text,
           "require CHAP with this user; the secret from --password-file, systemd's chap-password credential or "
           "$CHGR_SERVE_PASSWORD"},
          {"password-file", OptionKind::Text, "file that holds the CHAP secret, on one line (not readable by others)"},
          {"timeout", OptionKind::Number, "seconds for a login, a PDU, and a silent session to answer a ping (20)"},
          {"max-connections", OptionKind::Number, "connections at once, a quarter of them logging in (64)"},
          {"libraries", OptionKind::Text,
           "more state files to serve, separated by commas, each its own target: PATH (named iqn.2026-12.org.chgr:STEM) or PATH=IQN"}},
         false, "serve the simulated library as an iSCSI medium changer (LUN 0) until SIGINT or SIGTERM",
         "Any iSCSI initiator can then use it: chgr -f iscsi://127.0.0.1/iqn.2026-12.org.chgr:library/0, libiscsi's "
         "tools, or the Linux initiator with its changer driver. One line per session start and end on standard "
         "error. The state file is locked only while commands run, so chgr and chgr sim work on it in between.",
         "chgr -f sim:/tmp/lab.json serve --listen 127.0.0.1:3260", runServe},

        {"help", {{"COMMAND", K::CommandName, true}}, {}, false, "explain a command, with an example", "",
         "chgr help load", runHelp},
        {"version", {}, {}, false, "print chgr's version (also --version)", "", "chgr version", runVersion},
    };
}

}  // namespace

const std::vector<CommandInfo>& commandTable() {
    static const std::vector<CommandInfo> table = makeTable();
    return table;
}

const CommandInfo* findCommand(std::string_view name) {
    for (const CommandInfo& info : commandTable()) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

std::string synopsis(const CommandInfo& info) {
    std::string out(info.name);
    std::size_t open = 0;
    for (const ArgumentInfo& a : info.arguments) {
        out += a.optional ? " [" : " ";
        out += a.name;
        if (a.optional) ++open;
    }
    out.append(open, ']');
    if (!info.options.empty()) out += " [--OPTION VALUE]...";
    return out;
}

std::string simSubcommands() {
    std::vector<std::string_view> names;
    for (const CommandInfo& info : commandTable()) {
        if (info.name.rfind("sim ", 0) == 0) names.push_back(info.name.substr(4));
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

std::string_view kindName(ArgumentKind kind) {
    switch (kind) {
    case ArgumentKind::Slot: return "slot number";
    case ArgumentKind::Drive: return "drive number";
    case ArgumentKind::Number: return "number";
    case ArgumentKind::ElementType: return "element type";
    case ArgumentKind::Label: return "label";
    case ArgumentKind::Path: return "file name";
    case ArgumentKind::Text: return "word";
    case ArgumentKind::CommandName: return "command";
    }
    return "argument";
}

}  // namespace chgr
