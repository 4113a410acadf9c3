// The yardstick of `chgr status`: reads a simulated library's state file and
// writes the status report chgr prints for it, byte for byte, and nothing
// else: no class driver, no miniport, no SCSI. What chgr takes beyond this
// is the cost of going through them.
//
//   status_text_yardstick STATE_FILE   (the device shows as sim:STATE_FILE)
#include <cstdio>

#include "state_cells.h"

namespace {

using yardstick::Cell;
using yardstick::Out;

void storageLine(Out& out, std::uint32_t number, bool port, const Cell& cell) {
    out.put("      Storage Element ");
    out.number(number);
    if (port) out.put(" IMPORT/EXPORT");
    out.put(cell.full ? ":Full " : ":Empty");
    if (!cell.label.empty()) {
        out.put(":VolumeTag=");
        out.paddedLabel(cell.label);
    }
    out.put('\n');
}

}  // namespace

int main(int argc, char** argv) {
    yardstick::State state;
    if (int failed = state.open("status_text_yardstick", argc, argv)) return failed;
    const yardstick::Library& library = state.library;
    Out out;
    out.put("  Storage Changer sim:");
    out.put(argv[1]);
    out.put(':');
    out.number(library.drives.count);
    out.put(" Drives, ");
    out.number(library.slots.count + library.ports.count);
    out.put(" Slots ( ");
    out.number(library.ports.count);
    out.put(" Import/Export )\n");
    for (std::uint32_t i = 0; i < library.drives.count; ++i) {
        const Cell& d = library.driveCells[i];
        out.put("Data Transfer Element ");
        out.number(i);
        if (!d.full) {
            out.put(":Empty\n");
            continue;
        }
        const std::uint32_t from = d.source == Cell::kNoSource ? 0 : library.storageNumber(d.source);
        if (from != 0) {
            out.put(":Full (Storage Element ");
            out.number(from);
            out.put(" Loaded)");
        } else {
            out.put(":Full (Unknown Storage Element Loaded)");
        }
        if (!d.label.empty()) {
            out.put(":VolumeTag = ");
            out.paddedLabel(d.label);
        }
        out.put('\n');
    }
    for (std::uint32_t i = 0; i < library.slots.count; ++i) storageLine(out, i + 1, false, library.slotCells[i]);
    for (std::uint32_t i = 0; i < library.ports.count; ++i) {
        storageLine(out, library.slots.count + 1 + i, true, library.portCells[i]);
    }
    return out.flush() ? 0 : 1;
}
