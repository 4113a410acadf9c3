/*
 * Produces the plain-text reports and the flag, feature, destination and exception names that the
 * JSON documents use as well. Names come from constant tables of bit and text, scanned in table
 * order, so reordering a table reorders the output. The status report can be very long, so it is
 * gathered in one buffer and handed to a sink in pieces, with storage lines put together by hand
 * in a fixed array. The other reports are short and are returned as whole strings.
 */
#include "output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "format.h"

namespace chgr {
namespace {

// The name must refer to a string literal: lists of these views are returned to callers without a
// copy of the characters.
struct BitName {
    ULONG bit;
    std::string_view name;
};

constexpr std::array<BitName, 14> kElementFlags{{
    {ELEMENT_STATUS_FULL, "FULL"},
    {ELEMENT_STATUS_IMPEXP, "IMPEXP"},
    {ELEMENT_STATUS_EXCEPT, "EXCEPT"},
    {ELEMENT_STATUS_ACCESS, "ACCESS"},
    {ELEMENT_STATUS_EXENAB, "EXENAB"},
    {ELEMENT_STATUS_INENAB, "INENAB"},
    {ELEMENT_STATUS_PRODUCT_DATA, "PRODUCT_DATA"},
    {ELEMENT_STATUS_LUN_VALID, "LUN_VALID"},
    {ELEMENT_STATUS_ID_VALID, "ID_VALID"},
    {ELEMENT_STATUS_NOT_BUS, "NOT_BUS"},
    {ELEMENT_STATUS_INVERT, "INVERT"},
    {ELEMENT_STATUS_SVALID, "SVALID"},
    {ELEMENT_STATUS_PVOLTAG, "PVOLTAG"},
    {ELEMENT_STATUS_AVOLTAG, "AVOLTAG"},
}};

constexpr std::array<BitName, 16> kFeatures0{{
    {CHANGER_BAR_CODE_SCANNER_INSTALLED, "BAR_CODE_SCANNER_INSTALLED"},
    {CHANGER_INIT_ELEM_STAT_WITH_RANGE, "INIT_ELEM_STAT_WITH_RANGE"},
    {CHANGER_CLOSE_IEPORT, "CLOSE_IEPORT"},
    {CHANGER_OPEN_IEPORT, "OPEN_IEPORT"},
    {CHANGER_STATUS_NON_VOLATILE, "STATUS_NON_VOLATILE"},
    {CHANGER_EXCHANGE_MEDIA, "EXCHANGE_MEDIA"},
    {CHANGER_LOCK_UNLOCK, "LOCK_UNLOCK"},
    {CHANGER_MEDIUM_FLIP, "MEDIUM_FLIP"},
    {CHANGER_POSITION_TO_ELEMENT, "POSITION_TO_ELEMENT"},
    {CHANGER_REPORT_IEPORT_STATE, "REPORT_IEPORT_STATE"},
    {CHANGER_STORAGE_DRIVE, "STORAGE_DRIVE"},
    {CHANGER_STORAGE_IEPORT, "STORAGE_IEPORT"},
    {CHANGER_STORAGE_SLOT, "STORAGE_SLOT"},
    {CHANGER_STORAGE_TRANSPORT, "STORAGE_TRANSPORT"},
    {CHANGER_DRIVE_CLEANING_REQUIRED, "DRIVE_CLEANING_REQUIRED"},
    {CHANGER_PREDISMOUNT_EJECT_REQUIRED, "PREDISMOUNT_EJECT_REQUIRED"},
}};

// The second word's flags carry bit 31 as its mark; the names go by the rest.
constexpr std::array<BitName, 3> kFeatures1{{
    {CHANGER_CLEANER_OPS_NOT_SUPPORTED & 0x7FFFFFFF, "CLEANER_OPS_NOT_SUPPORTED"},
    {CHANGER_IEPORT_USER_CONTROL_OPEN & 0x7FFFFFFF, "IEPORT_USER_CONTROL_OPEN"},
    {CHANGER_IEPORT_USER_CONTROL_CLOSE & 0x7FFFFFFF, "IEPORT_USER_CONTROL_CLOSE"},
}};

// One set of destination bits serves the move, exchange and position masks alike.
constexpr std::array<BitName, 4> kDestinations{{
    {CHANGER_TO_TRANSPORT, "transport"},
    {CHANGER_TO_SLOT, "slot"},
    {CHANGER_TO_IEPORT, "ie"},
    {CHANGER_TO_DRIVE, "drive"},
}};

// Bits without a table entry are passed over silently, which is why the reports print the raw
// value next to the names. A mask with the slot and drive bits gives "slot", "drive", in table
// order whatever the values of the bits.
template <std::size_t N>
std::vector<std::string_view> namesOf(ULONG bits, const std::array<BitName, N>& table) {
    std::vector<std::string_view> out;
    for (const BitName& b : table) {
        if (bits & b.bit) out.push_back(b.name);
    }
    return out;
}

// An empty list gives the word in none, so that a report line does not end in nothing.
std::string joined(const std::vector<std::string_view>& names, std::string_view none = "none") {
    if (names.empty()) return std::string(none);
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

// The longest lines of the status report, so that its room is reserved
// once: a number of 10 digits, a label of a whole tag.
constexpr std::size_t kTagBytes = sizeof(CHANGER_ELEMENT_STATUS_EX::PrimaryVolumeID);
// sizeof of a literal counts its closing zero byte, and that byte is the room for the newline.
constexpr std::size_t kLongestDriveLine =
    sizeof "Data Transfer Element 4294967295:Full (Storage Element 4294967295 Loaded):VolumeTag = " + kTagBytes;
// ":Full " and ":Empty" are both six characters long, so this one literal covers either state.
// appendStorageLine takes its array size from here: text added to the line there must be added
// here too.
constexpr std::size_t kLongestStorageLine =
    sizeof "      Storage Element 4294967295 IMPORT/EXPORT:Empty:VolumeTag=" + kTagBytes;

// A large library has tens of thousands of these lines: each is put
// together in a line of its own room and appended in one piece, without
// formatting through printf or temporary strings.
void appendStorageLine(std::string& out, std::uint32_t number, bool port, const CHANGER_ELEMENT_STATUS& e) {
    char line[kLongestStorageLine];
    char* at = line;
    // Copies without a bounds check and moves the cursor on; it relies on kLongestStorageLine
    // covering everything put in the line.
    auto put = [&](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    put("      Storage Element ");
    // to_chars writes no closing zero and returns the end of the digits, where the next piece
    // goes.
    at = std::to_chars(at, line + sizeof line, number).ptr;
    if (port) put(" IMPORT/EXPORT");
    // The space after "Full" belongs to the format, and "Empty" has none. A full, labelled element
    // reads "      Storage Element 3:Full :VolumeTag=ABC123". The label does not depend on the
    // state: an empty element that reports one shows it too.
    put(isFull(e) ? ":Full " : ":Empty");
    if (hasLabel(e)) {
        put(":VolumeTag=");
        put(volumeLabelView(e.PrimaryVolumeID));
    }
    *at++ = '\n';
    out.append(line, static_cast<std::size_t>(at - line));
}

}  // namespace

std::vector<std::string_view> elementFlagNames(ULONG flags) { return namesOf(flags, kElementFlags); }

// Gives the same names in the same order as elementFlagNames, but in a fixed array, which saves a
// heap allocation for each entry of a large library. The static_assert stops the build if the flag
// table outgrows that array.
FlagNameList elementFlagNameList(ULONG flags) {
    static_assert(kElementFlags.size() <= FlagNameList{}.names.size());
    FlagNameList list;
    for (const BitName& b : kElementFlags) {
        if (flags & b.bit) list.names[list.count++] = b.name;
    }
    return list;
}

// Bit 31 has to be absent from the masks of the second table: namesOf accepts any common bit, so
// with the mark left in them every name would match as soon as the word carried it.
std::vector<std::string_view> featureNames(ULONG features, bool second) {
    return second ? namesOf(features & 0x7FFFFFFF, kFeatures1) : namesOf(features, kFeatures0);
}

std::vector<std::string_view> destinationNames(UCHAR capabilities) { return namesOf(capabilities, kDestinations); }

// Compares whole codes, not bits. Other codes become "unknown", and the reports show the number
// beside the name.
std::string_view exceptionName(ULONG code) {
    switch (code) {
    case 0: return "none";
    case ERROR_LABEL_UNREADABLE: return "LABEL_UNREADABLE";
    case ERROR_LABEL_QUESTIONABLE: return "LABEL_QUESTIONABLE";
    case ERROR_SLOT_NOT_PRESENT: return "SLOT_NOT_PRESENT";
    case ERROR_DRIVE_NOT_INSTALLED: return "DRIVE_NOT_INSTALLED";
    case ERROR_INIT_STATUS_NEEDED: return "INIT_STATUS_NEEDED";
    case ERROR_UNHANDLED_ERROR: return "UNHANDLED_ERROR";
    }
    return "unknown";
}

// mtx 1.3.12's status report: scripts parse it with awk, sed and perl, so
// every space and colon matters.
void writeStatusText(const std::string& deviceName, const Inventory& inv, const TextSink& sink) {
    const auto& p = inv.params;
    // Written out in pieces of whole lines: a library of 65,535 elements has
    // 4 MB of report, which need not be held at once.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    // The braces compile only while these counts convert to int without narrowing; %d needs an
    // int.
    std::string out = strf("  Storage Changer %s:%d Drives, %d Slots ( %d Import/Export )\n", deviceName.c_str(),
                           int{p.NumberDataTransferElements}, int(storageCount(p)), int{p.NumberIEElements});
    // A piece is passed on only after it has reached kPiece, so the buffer needs room for the line
    // that crosses the limit: 65,535 bytes are kept, and the next line is added before the text
    // goes out.
    out.reserve(out.size() + kPiece + std::max(kLongestDriveLine, kLongestStorageLine));
    auto lineDone = [&] {
        if (out.size() < kPiece) return;
        // The buffer is emptied and reused straight after this call, so the sink must have
        // finished with the text when it returns.
        sink(out);
        out.clear();
    };
    for (std::size_t i = 0; i < inv.drives.size(); ++i) {
        const auto& d = inv.drives[i];
        out += strf("Data Transfer Element %d:", int(i));
        // An empty drive gets neither a source nor a volume tag, even if the device reports a
        // label for it; storage lines treat labels differently.
        if (!isFull(d)) {
            out += "Empty\n";
            continue;
        }
        // The optional is empty when the source of the cartridge is not known, and the fixed
        // wording below takes the place of the number.
        if (auto from = loadedFrom(p, d)) {
            out += strf("Full (Storage Element %u Loaded)", *from);
        } else {
            out += "Full (Unknown Storage Element Loaded)";
        }
        // Drive lines have spaces around the equals sign and storage lines do not; parsers depend
        // on the difference, so the two must not be made alike.
        if (hasLabel(d)) out += ":VolumeTag = " + volumeLabel(d.PrimaryVolumeID);
        out += "\n";
        lineDone();
    }
    for (std::size_t i = 0; i < inv.slots.size(); ++i) {
        appendStorageLine(out, static_cast<std::uint32_t>(i + 1), false, inv.slots[i]);
        lineDone();
    }
    for (std::size_t i = 0; i < inv.ports.size(); ++i) {
        // Numbering goes on after the slots and has to agree with writeStatusJson, so that both
        // outputs name an element by the same number.
        appendStorageLine(out, static_cast<std::uint32_t>(p.NumberStorageElements + 1 + i), true, inv.ports[i]);
        lineDone();
    }
    // Passes on what is left after the last full piece. The test avoids an empty call when the
    // final line has just completed a piece.
    if (!out.empty()) sink(out);
}

// The text already ends in "done", so it is true only once the move has been carried out; the same
// goes for unloadingLine.
std::string loadingLine(std::uint32_t slot, std::uint32_t drive) {
    return strf("Loading media from Storage Element %u into drive %u...done\n", slot, drive);
}

std::string unloadingLine(std::uint32_t drive, std::uint32_t slot) {
    return strf("Unloading drive %u into Storage Element %u...done\n", drive, slot);
}

std::string inquiryText(const CHANGER_PRODUCT_DATA& product) {
    // 8 and 1 are the SCSI peripheral device types for a medium changer and a sequential-access
    // (tape) device.
    const char* type = product.DeviceType == 8 ? "Medium Changer" : product.DeviceType == 1 ? "Tape Drive" : "Unknown";
    std::string out = strf("Product Type: %s\n", type);
    out += "Vendor ID: '" + fixedText(product.VendorId) + "'\n";
    out += "Product ID: '" + fixedText(product.ProductId) + "'\n";
    out += "Revision: '" + fixedText(product.Revision) + "'\n";
    // A fixed line of the report, not derived from the product data.
    out += "Attached Changer API: No\n";
    return out;
}

std::string parametersText(const GET_CHANGER_PARAMETERS& p) {
    std::string out;
    out += strf("Transports:           %u (first number %u)\n", p.NumberTransportElements, p.FirstTransportNumber);
    out += strf("Storage slots:        %u (first number %u)\n", p.NumberStorageElements, p.FirstSlotNumber);
    out += strf("Import/export ports:  %u (first number %u)\n", p.NumberIEElements, p.FirstIEPortNumber);
    out += strf("Drives:               %u (first number %u)\n", p.NumberDataTransferElements, p.FirstDriveNumber);
    out += strf("Cleaner slots:        %u (first address %u)\n", p.NumberCleanerSlots, p.FirstCleanerSlotAddress);
    out += strf("Doors:                %u\n", p.NumberOfDoors);
    out += strf("Magazine size:        %u\n", p.MagazineSize);
    out += strf("Drive clean timeout:  %u s\n", p.DriveCleanTimeout);
    out += strf("Features0:            0x%08X %s\n", p.Features0, joined(featureNames(p.Features0, false)).c_str());
    out += strf("Features1:            0x%08X %s\n", p.Features1, joined(featureNames(p.Features1, true)).c_str());
    // Only a zero mask gets words; other values are shown as hex alone, since there is no name
    // table for these bits.
    out += strf("Lock/unlock:          0x%02X%s\n", p.LockUnlockCapabilities,
                p.LockUnlockCapabilities ? "" : " none announced");
    out += strf("Position to:          0x%02X %s\n", p.PositionCapabilities,
                joined(destinationNames(p.PositionCapabilities)).c_str());
    out += "Capabilities (from \\ to):  transport slot ie drive\n";
    struct Row {
        const char* name;
        UCHAR bits;
    };
    const Row rows[] = {
        {"move from transport", p.MoveFromTransport},
        {"move from slot", p.MoveFromSlot},
        {"move from ie", p.MoveFromIePort},
        {"move from drive", p.MoveFromDrive},
        {"exchange from transport", p.ExchangeFromTransport},
        {"exchange from slot", p.ExchangeFromSlot},
        {"exchange from ie", p.ExchangeFromIePort},
        {"exchange from drive", p.ExchangeFromDrive},
    };
    for (const Row& r : rows) {
        auto mark = [&](UCHAR bit) { return (r.bits & bit) ? "yes" : "-"; };
        // The widths 9, 4, 2 and 5 are the lengths of the heading words transport, slot, ie and
        // drive. Two spaces, the 24-character name and one space make 27, the column where
        // "transport" starts in the heading.
        out += strf("  %-24s %9s %4s %2s %5s\n", r.name, mark(CHANGER_TO_TRANSPORT), mark(CHANGER_TO_SLOT),
                    mark(CHANGER_TO_IEPORT), mark(CHANGER_TO_DRIVE));
    }
    return out;
}

std::string productText(const CHANGER_PRODUCT_DATA& product) {
    std::string out;
    out += "Vendor ID:      '" + fixedText(product.VendorId) + "'\n";
    out += "Product ID:     '" + fixedText(product.ProductId) + "'\n";
    out += "Revision:       '" + fixedText(product.Revision) + "'\n";
    out += "Serial number:  '" + volumeLabel(product.SerialNumber) + "'\n";
    // The number is always printed, so a type without words here can still be told.
    out += strf("Device type:    %u%s\n", product.DeviceType, product.DeviceType == 8 ? " (medium changer)" : "");
    return out;
}

// One line for each entry, under the element type and address the entry itself carries, not the
// running storage numbers of the status report.
std::string elementsText(const std::vector<CHANGER_ELEMENT_STATUS_EX>& entries) {
    std::string out;
    for (const auto& e : entries) {
        // elementTypeName gives a view that need not end in a zero byte, so it is copied into a
        // string for %s; the copy lives until strf has returned.
        out += strf("%s %u: flags 0x%08X %s", std::string(elementTypeName(e.Element.ElementType)).c_str(),
                    e.Element.ElementAddress, e.Flags, joined(elementFlagNames(e.Flags)).c_str());
        // Without SVALID the source address has no meaning, so that part of the line is left out.
        if (e.Flags & ELEMENT_STATUS_SVALID) {
            out += strf(", source %s %u", std::string(elementTypeName(e.SrcElementAddress.ElementType)).c_str(),
                        e.SrcElementAddress.ElementAddress);
        }
        out += strf(", exception 0x%08X %s", e.ExceptionCode, std::string(exceptionName(e.ExceptionCode)).c_str());
        out += strf(", target id %u, lun %u", e.TargetId, e.Lun);
        // The quotes keep an empty tag visible as '' in the line.
        out += ", primary tag '" + volumeLabel(e.PrimaryVolumeID) + "'";
        out += ", alternate tag '" + volumeLabel(e.AlternateVolumeID) + "'";
        // Vendor, product and serial are shown for drives only, the same rule writeEntry follows
        // for "identifier".
        if (e.Element.ElementType == ChangerDrive) {
            out += ", vendor '" + fixedText(e.VendorIdentification) + "'";
            out += ", product '" + fixedText(e.ProductIdentification) + "'";
            out += ", serial '" + volumeLabel(e.SerialNumber) + "'";
        }
        out += "\n";
    }
    return out;
}

}  // namespace chgr
