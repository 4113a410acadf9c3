// --json: one JSON document per command, with stable keys, for programs.
// Numbers follow the text output (mtx numbering) and add the miniport's
// relative addresses and the device-level fields.
#pragma once

#include <mcd.h>

#include <string>
#include <vector>

#include "inventory.h"

namespace chgr {

std::string statusJson(const std::string& deviceName, const Inventory& inventory);
std::string parametersJson(const GET_CHANGER_PARAMETERS& params);
std::string productJson(const CHANGER_PRODUCT_DATA& product);
std::string elementsJson(const GET_CHANGER_PARAMETERS& params, const std::vector<CHANGER_ELEMENT_STATUS_EX>& entries);

}  // namespace chgr
