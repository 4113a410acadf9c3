/*
 * Writes the status, parameters, product and elements documents straight into a JsonWriter,
 * without building a tree first. Because the writer neither sorts nor checks keys, the order of
 * the calls is the order of the output, and a new key must be put in its byte-order place by hand.
 * The status and elements documents share writeEntry, which takes the device's fields from the
 * entry and the naming from an EntryNames. Missing values are mostly written as null so that a key
 * stays present; a few keys are left out where they do not apply to the kind of entry.
 */
#include "json_output.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format.h"
#include "output.h"

namespace chgr {
namespace {

// An empty list still writes its key, with [] as the value.
void names(JsonWriter& out, std::string_view key, std::span<const std::string_view> list) {
    out.key(key);
    out.beginArray();
    for (auto n : list) out.string(n);
    out.endArray();
}

// Programs get labels and identifiers without the space padding of their
// fields; the raw tag bytes stay available in hex.
void optionalText(JsonWriter& out, std::string_view key, std::string_view text) {
    // Padding goes before the test, so a field of nothing but spaces becomes null and not an empty
    // string.
    text = withoutPadding(text);
    if (text.empty()) {
        out.nullField(key);
    } else {
        out.field(key, text);
    }
}

// Presence is tested, not the value: a number of 0 is written as 0, and only an absent one as
// null.
void optionalNumber(JsonWriter& out, std::string_view key, std::optional<std::uint32_t> number) {
    if (number) {
        out.field(key, *number);
    } else {
        out.nullField(key);
    }
}

// How the status document names an entry, in place of the miniport's own
// type and address; absent parts are left out of the entry.
struct EntryNames {
    std::string_view type;
    ULONG address = 0;
    std::optional<std::uint32_t> number = std::nullopt;
    // Three states: true and false are both written, while nullopt leaves the key out.
    std::optional<bool> importExport = std::nullopt;
    // Tells "no such key" from "not known": when this is set and loadedFrom is empty, the entry
    // gets "loaded_from": null; when it is not set, the key is missing altogether.
    bool withLoadedFrom = false;
    std::optional<std::uint32_t> loadedFrom = std::nullopt;
};

void writeIdentifier(JsonWriter& out, const CHANGER_ELEMENT_STATUS_EX& e) {
    out.key("identifier");
    out.beginObject();
    optionalText(out, "product", fixedText(e.ProductIdentification));
    out.field("product_data", (e.Flags & ELEMENT_STATUS_PRODUCT_DATA) != 0);
    optionalText(out, "serial", volumeLabelView(e.SerialNumber));
    optionalText(out, "vendor", fixedText(e.VendorIdentification));
    out.endObject();
}

// Every field of an entry, as the miniport answered it, keys in byte order.
// Only the extended form carries a drive's identifiers.
template <class Entry>
void writeEntry(JsonWriter& out, const GET_CHANGER_PARAMETERS& params, const Entry& e, const EntryNames& as) {
    // The source address has a meaning only under this flag, so both "source" and
    // "source_storage_element" depend on it and turn null together.
    const bool sourceValid = (e.Flags & ELEMENT_STATUS_SVALID) != 0;
    out.beginObject();
    out.field("address", as.address);
    optionalText(out, "alternate_volume_id", volumeLabelView(e.AlternateVolumeID));
    out.field("exception", exceptionName(e.ExceptionCode));
    out.field("exception_code", e.ExceptionCode);
    // "flag_names" comes before "flags" because '_' (0x5F) sorts below 's' (0x73).
    names(out, "flag_names", elementFlagNameList(e.Flags).view());
    out.field("flags", e.Flags);
    out.field("full", isFull(e));
    // The test has to be made at compile time: writeIdentifier accepts only the extended entry, so
    // an ordinary if would not compile for CHANGER_ELEMENT_STATUS.
    if constexpr (std::is_same_v<Entry, CHANGER_ELEMENT_STATUS_EX>) {
        if (e.Element.ElementType == ChangerDrive) writeIdentifier(out, e);
    }
    if (as.importExport) out.field("import_export", *as.importExport);
    if (as.withLoadedFrom) optionalNumber(out, "loaded_from", as.loadedFrom);
    out.field("lun", e.Lun);
    if (as.number) out.field("number", *as.number);
    out.key("primary_volume_id_hex");
    out.hexString(e.PrimaryVolumeID);
    if (sourceValid) {
        out.key("source");
        out.beginObject();
        out.field("address", e.SrcElementAddress.ElementAddress);
        out.field("type", elementTypeName(e.SrcElementAddress.ElementType));
        out.endObject();
    } else {
        out.nullField("source");
    }
    // Can be null beside a filled "source", when storageNumber has no storage number for that
    // address.
    optionalNumber(out, "source_storage_element",
                   sourceValid ? storageNumber(params, e.SrcElementAddress) : std::nullopt);
    out.field("target_id", e.TargetId);
    out.field("type", as.type);
    // hasLabel decides between text and null here, unlike optionalText, which goes by whether any
    // text is left.
    if (hasLabel(e)) {
        out.field("volume_tag", withoutPadding(volumeLabelView(e.PrimaryVolumeID)));
    } else {
        out.nullField("volume_tag");
    }
    out.endObject();
}

void writeStorage(JsonWriter& out, const GET_CHANGER_PARAMETERS& params, std::uint32_t number, bool port,
                  const CHANGER_ELEMENT_STATUS& e) {
    // Turns the running storage number back into an address that starts at 0 within its own kind.
    // With 20 storage slots, number 1 is slot address 0 and number 21 is import/export address 21
    // - 20 - 1 = 0.
    writeEntry(out, params, e,
               {.type = port ? "ie" : "slot",
                .address = port ? number - params.NumberStorageElements - 1 : number - 1,
                .number = number,
                .importExport = port});
}

void capability(JsonWriter& out, std::string_view key, UCHAR bits) {
    out.key(key);
    out.beginObject();
    // UCHAR counts as an integral type in JsonWriter::field, so the mask is written as a number
    // and not as a character.
    out.field("bits", bits);
    names(out, "to", destinationNames(bits));
    out.endObject();
}

// Callers fill this by position and all four members have the same type, so a swapped pair would
// compile and give wrong output. The order is transport, slot, ie, drive, not the byte order in
// which the keys are written.
struct Capabilities {
    UCHAR transport, slot, ie, drive;
};

void capabilities(JsonWriter& out, std::string_view key, const Capabilities& from) {
    out.key(key);
    out.beginObject();
    capability(out, "drive", from.drive);
    capability(out, "ie", from.ie);
    capability(out, "slot", from.slot);
    capability(out, "transport", from.transport);
    out.endObject();
}

}  // namespace

// Slots and import/export elements share one "storage" array, slots first, so that the storage
// numbers run upwards through it.
void writeStatusJson(JsonWriter& out, const std::string& deviceName, const Inventory& inv) {
    const auto& p = inv.params;
    out.beginObject();
    out.key("counts");
    out.beginObject();
    out.field("drives", p.NumberDataTransferElements);
    out.field("import_export", p.NumberIEElements);
    out.field("slots", p.NumberStorageElements);
    out.field("storage_elements", storageCount(p));
    out.field("transports", p.NumberTransportElements);
    out.endObject();
    out.field("device", std::string_view(deviceName));
    out.key("drives");
    out.beginArray();
    for (std::size_t i = 0; i < inv.drives.size(); ++i) {
        const auto& d = inv.drives[i];
        // Drives count from 0, so address and number are the same index; storage numbers start at
        // 1. An empty drive gets "loaded_from": null without loadedFrom being asked.
        writeEntry(out, p, d,
                   {.type = "drive",
                    .address = static_cast<ULONG>(i),
                    .number = static_cast<std::uint32_t>(i),
                    .withLoadedFrom = true,
                    .loadedFrom = isFull(d) ? loadedFrom(p, d) : std::nullopt});
    }
    out.endArray();
    out.key("storage");
    out.beginArray();
    for (std::size_t i = 0; i < inv.slots.size(); ++i) {
        writeStorage(out, p, static_cast<std::uint32_t>(i + 1), false, inv.slots[i]);
    }
    for (std::size_t i = 0; i < inv.ports.size(); ++i) {
        // Ports go on from the slot count in the parameters: with 20 slots the first port is 21.
        // writeStorage subtracts the same count, so the two must keep using the same field.
        writeStorage(out, p, static_cast<std::uint32_t>(p.NumberStorageElements + 1 + i), true, inv.ports[i]);
    }
    out.endArray();
    out.endObject();
}

void writeParametersJson(JsonWriter& out, const GET_CHANGER_PARAMETERS& p) {
    out.beginObject();
    out.key("counts");
    out.beginObject();
    out.field("cleaner_slots", p.NumberCleanerSlots);
    out.field("doors", p.NumberOfDoors);
    out.field("drives", p.NumberDataTransferElements);
    out.field("import_export", p.NumberIEElements);
    out.field("slots", p.NumberStorageElements);
    out.field("transports", p.NumberTransportElements);
    out.endObject();
    out.field("drive_clean_timeout", p.DriveCleanTimeout);
    capabilities(out, "exchange_from",
                 {p.ExchangeFromTransport, p.ExchangeFromSlot, p.ExchangeFromIePort, p.ExchangeFromDrive});
    std::vector<std::string_view> features = featureNames(p.Features0, false);
    // The names of both feature words form one list, those of the first word in front. The views
    // point at constant names, not into the temporary vector, so they outlive the loop.
    for (auto n : featureNames(p.Features1, true)) features.push_back(n);
    names(out, "feature_names", features);
    out.field("features0", p.Features0);
    out.field("features1", p.Features1);
    out.key("first_numbers");
    out.beginObject();
    out.field("cleaner_slot_address", p.FirstCleanerSlotAddress);
    out.field("drive", p.FirstDriveNumber);
    out.field("import_export", p.FirstIEPortNumber);
    out.field("slot", p.FirstSlotNumber);
    out.field("transport", p.FirstTransportNumber);
    out.endObject();
    out.field("lock_unlock_capabilities", p.LockUnlockCapabilities);
    out.field("magazine_size", p.MagazineSize);
    capabilities(out, "move_from", {p.MoveFromTransport, p.MoveFromSlot, p.MoveFromIePort, p.MoveFromDrive});
    capability(out, "position_capabilities", p.PositionCapabilities);
    out.field("size", p.Size);
    out.endObject();
}

void writeProductJson(JsonWriter& out, const CHANGER_PRODUCT_DATA& product) {
    out.beginObject();
    out.field("device_type", product.DeviceType);
    // The view refers to the string returned by fixedText, which lives until the end of the
    // statement, when the text has already been written.
    out.field("product", std::string_view(fixedText(product.ProductId)));
    out.field("revision", std::string_view(fixedText(product.Revision)));
    out.field("serial", volumeLabelView(product.SerialNumber));
    out.field("vendor", std::string_view(fixedText(product.VendorId)));
    out.endObject();
}

void writeElementsJson(JsonWriter& out, const GET_CHANGER_PARAMETERS& params,
                       std::span<const CHANGER_ELEMENT_STATUS_EX> entries) {
    out.beginObject();
    out.key("elements");
    out.beginArray();
    for (const auto& e : entries) {
        // Type and address are the entry's own here. With the other members left at their
        // defaults, "number", "import_export" and "loaded_from" do not appear in these entries.
        writeEntry(out, params, e, {.type = elementTypeName(e.Element.ElementType), .address = e.Element.ElementAddress});
    }
    out.endArray();
    out.endObject();
}

}  // namespace chgr
