/*
 * Builds the JSON text for a library's status, its parameters, its product data and a plain list
 * of elements. Each public function fills one nlohmann document in memory and passes it to dump,
 * which turns it into text. Element records go through entryJson, which reports them as the
 * miniport gave them; the status document then overwrites some of those keys with its own
 * numbering. Nothing is kept between calls. The library's default objects sort their keys, so the
 * order of the assignments does not show in the output.
 */
#include "json_output.h"

#include <nlohmann/json.hpp>

#include "format.h"
#include "output.h"

namespace chgr {
namespace {

using nlohmann::json;

std::string dump(const json& document) {
    // Texts are made printable ASCII before they get here; replace is the
    // safety net so a stray byte can never abort the output.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Starting from json::array() matters for an empty list: a default json value would print as null,
// while this prints as [].
json names(const std::vector<std::string_view>& list) {
    json out = json::array();
    for (auto n : list) out.push_back(std::string(n));
    return out;
}

json elementRef(const CHANGER_ELEMENT& e) {
    return json{{"type", std::string(elementTypeName(e.ElementType))}, {"address", e.ElementAddress}};
}

// Programs get labels and identifiers without the space padding of their
// fields; the raw tag bytes stay available in hex.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Only trailing spaces go, so "AB 1  " becomes "AB 1". A field of nothing but spaces becomes
    // empty, which optionalText then reports as null.
    return text;
}

// A blank field becomes null, so a program can tell "nothing reported" from a text without knowing
// about the padding.
json optionalText(const std::string& text) {
    std::string t = trimmed(text);
    return t.empty() ? json(nullptr) : json(t);
}

// Every field of an entry, as the miniport answered it.
json entryJson(const GET_CHANGER_PARAMETERS& params, const CHANGER_ELEMENT_STATUS_EX& e) {
    json j;
    j["type"] = std::string(elementTypeName(e.Element.ElementType));
    j["address"] = e.Element.ElementAddress;
    j["full"] = isFull(e);
    j["flags"] = e.Flags;
    j["flag_names"] = names(elementFlagNames(e.Flags));
    j["exception_code"] = e.ExceptionCode;
    j["exception"] = std::string(exceptionName(e.ExceptionCode));
    // The source address counts only while ELEMENT_STATUS_SVALID is set. Without the flag both
    // source keys are still written, as null, so the set of keys does not depend on the flag.
    j["source"] = (e.Flags & ELEMENT_STATUS_SVALID) ? elementRef(e.SrcElementAddress) : json(nullptr);
    // storageNumber may find no number even for a valid source; then "source" is filled and
    // "source_storage_element" is null.
    auto from = (e.Flags & ELEMENT_STATUS_SVALID) ? storageNumber(params, e.SrcElementAddress) : std::nullopt;
    j["source_storage_element"] = from ? json(*from) : json(nullptr);
    j["target_id"] = e.TargetId;
    j["lun"] = e.Lun;
    j["volume_tag"] = hasLabel(e) ? json(trimmed(volumeLabel(e.PrimaryVolumeID))) : json(nullptr);
    j["primary_volume_id_hex"] = hexBytes(e.PrimaryVolumeID);
    j["alternate_volume_id"] = optionalText(volumeLabel(e.AlternateVolumeID));
    // Only drives get the "identifier" key. For other element types it is absent, not null.
    if (e.Element.ElementType == ChangerDrive) {
        j["identifier"] = json{{"vendor", optionalText(fixedText(e.VendorIdentification))},
                               {"product", optionalText(fixedText(e.ProductIdentification))},
                               {"serial", optionalText(volumeLabel(e.SerialNumber))},
                               {"product_data", (e.Flags & ELEMENT_STATUS_PRODUCT_DATA) != 0}};
    }
    return j;
}

// Takes the entry's fields from entryJson and replaces "address" and "type" with values worked out
// from the storage number. Numbers start at 1 and run through the slots, then on through the
// ports. With 20 slots, number 3 is slot address 2, and number 21 is port address 21 - 20 - 1 = 0.
// For a port the number must be above NumberStorageElements, or the unsigned subtraction wraps.
json storageJson(const GET_CHANGER_PARAMETERS& params, std::uint32_t number, bool port,
                 const CHANGER_ELEMENT_STATUS_EX& e) {
    json j = entryJson(params, e);
    j["number"] = number;
    j["import_export"] = port;
    j["address"] = port ? number - params.NumberStorageElements - 1 : number - 1;
    j["type"] = port ? "ie" : "slot";
    return j;
}

}  // namespace

std::string statusJson(const std::string& deviceName, const Inventory& inv) {
    const auto& p = inv.params;
    json doc;
    doc["device"] = deviceName;
    doc["counts"] = json{{"drives", p.NumberDataTransferElements},
                         {"slots", p.NumberStorageElements},
                         {"import_export", p.NumberIEElements},
                         {"storage_elements", storageCount(p)},
                         {"transports", p.NumberTransportElements}};
    json drives = json::array();
    for (std::size_t i = 0; i < inv.drives.size(); ++i) {
        json d = entryJson(p, inv.drives[i]);
        // Drives count from 0, unlike storage elements, so number and address are the same value.
        // Position in inv.drives decides both, whatever address the record holds.
        d["number"] = i;
        d["address"] = i;
        d["type"] = "drive";
        // loadedFrom is asked only about a full drive, so an empty one reports null even if its
        // record still names a source.
        auto from = isFull(inv.drives[i]) ? loadedFrom(p, inv.drives[i]) : std::nullopt;
        d["loaded_from"] = from ? json(*from) : json(nullptr);
        drives.push_back(std::move(d));
    }
    json storage = json::array();
    for (std::size_t i = 0; i < inv.slots.size(); ++i) {
        storage.push_back(storageJson(p, static_cast<std::uint32_t>(i + 1), false, inv.slots[i]));
    }
    for (std::size_t i = 0; i < inv.ports.size(); ++i) {
        // Port numbers continue from the slot count in the parameters, not from inv.slots.size().
        // storageJson subtracts the same count, so the two must stay in step for the addresses to
        // start at 0.
        storage.push_back(storageJson(p, static_cast<std::uint32_t>(p.NumberStorageElements + 1 + i), true,
                                      inv.ports[i]));
    }
    doc["drives"] = std::move(drives);
    doc["storage"] = std::move(storage);
    return dump(doc);
}

std::string parametersJson(const GET_CHANGER_PARAMETERS& p) {
    json doc;
    doc["size"] = p.Size;
    doc["counts"] = json{{"transports", p.NumberTransportElements}, {"slots", p.NumberStorageElements},
                         {"cleaner_slots", p.NumberCleanerSlots},   {"import_export", p.NumberIEElements},
                         {"drives", p.NumberDataTransferElements},  {"doors", p.NumberOfDoors}};
    doc["first_numbers"] = json{{"slot", p.FirstSlotNumber},
                                {"drive", p.FirstDriveNumber},
                                {"transport", p.FirstTransportNumber},
                                {"import_export", p.FirstIEPortNumber},
                                {"cleaner_slot_address", p.FirstCleanerSlotAddress}};
    doc["magazine_size"] = p.MagazineSize;
    doc["drive_clean_timeout"] = p.DriveCleanTimeout;
    doc["features0"] = p.Features0;
    doc["features1"] = p.Features1;
    doc["feature_names"] = names(featureNames(p.Features0, false));
    // The names of both feature words end up in one array; the second argument tells featureNames
    // which word the bits belong to.
    for (auto n : featureNames(p.Features1, true)) doc["feature_names"].push_back(std::string(n));
    // Pairs the raw bits with the names of the destinations they allow, so a bit without a name
    // can still be read from "bits".
    auto capability = [](UCHAR bits) { return json{{"bits", bits}, {"to", names(destinationNames(bits))}}; };
    doc["move_from"] = json{{"transport", capability(p.MoveFromTransport)},
                            {"slot", capability(p.MoveFromSlot)},
                            {"ie", capability(p.MoveFromIePort)},
                            {"drive", capability(p.MoveFromDrive)}};
    doc["exchange_from"] = json{{"transport", capability(p.ExchangeFromTransport)},
                                {"slot", capability(p.ExchangeFromSlot)},
                                {"ie", capability(p.ExchangeFromIePort)},
                                {"drive", capability(p.ExchangeFromDrive)}};
    doc["lock_unlock_capabilities"] = p.LockUnlockCapabilities;
    doc["position_capabilities"] = capability(p.PositionCapabilities);
    return dump(doc);
}

// These texts are written as the helpers return them: unlike in entryJson, they do not pass
// through optionalText, so a blank one stays a string and is not turned into null.
std::string productJson(const CHANGER_PRODUCT_DATA& product) {
    json doc;
    doc["vendor"] = fixedText(product.VendorId);
    doc["product"] = fixedText(product.ProductId);
    doc["revision"] = fixedText(product.Revision);
    doc["serial"] = volumeLabel(product.SerialNumber);
    doc["device_type"] = product.DeviceType;
    return dump(doc);
}

// The entries keep the type and address of their records, with no status numbering laid over them.
// An empty list gives an "elements" key holding [].
std::string elementsJson(const GET_CHANGER_PARAMETERS& params, const std::vector<CHANGER_ELEMENT_STATUS_EX>& entries) {
    json doc = json::array();
    for (const auto& e : entries) doc.push_back(entryJson(params, e));
    return dump(json{{"elements", std::move(doc)}});
}

}  // namespace chgr
