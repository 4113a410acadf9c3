// The text chgr prints: mtx's status and inquiry formats, byte for byte, and
// the plain-text views of the miniport's records.
#pragma once

#include <mcd.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"

namespace chgr {

// Where a long text goes as it is written, in pieces of whole lines.
using TextSink = std::function<void(std::string_view)>;

void writeStatusText(const std::string& deviceName, const Inventory& inventory, const TextSink& sink);
std::string inquiryText(const CHANGER_PRODUCT_DATA& product);
std::string loadingLine(std::uint32_t slot, std::uint32_t drive);
std::string unloadingLine(std::uint32_t drive, std::uint32_t slot);

std::string parametersText(const GET_CHANGER_PARAMETERS& params);
std::string productText(const CHANGER_PRODUCT_DATA& product);
std::string elementsText(const std::vector<CHANGER_ELEMENT_STATUS_EX>& entries);

// Names of the flag bits that are set, in bit order.
std::vector<std::string_view> elementFlagNames(ULONG flags);
// The same without allocating, for the entries of a large inventory.
struct FlagNameList {
    std::array<std::string_view, 14> names;  // one a flag of the table
    std::size_t count = 0;
    std::span<const std::string_view> view() const { return {names.data(), count}; }
};
FlagNameList elementFlagNameList(ULONG flags);
std::vector<std::string_view> featureNames(ULONG features, bool second);
std::vector<std::string_view> destinationNames(UCHAR capabilities);  // CHANGER_TO_*
std::string_view exceptionName(ULONG code);

}  // namespace chgr
