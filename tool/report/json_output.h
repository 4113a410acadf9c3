// --json: one JSON document per command, with stable keys, for programs.
// Numbers follow the text output (mtx numbering) and add the miniport's
// relative addresses and the device-level fields. The documents are written
// as they go (a library of 65,535 elements gives some 40 MB of text), keys
// in byte order within each object.
#pragma once

#include <mcd.h>

#include <span>
#include <string>

#include "inventory.h"
#include "json_writer.h"

namespace chgr {

void writeStatusJson(JsonWriter& out, const std::string& deviceName, const Inventory& inventory);
void writeParametersJson(JsonWriter& out, const GET_CHANGER_PARAMETERS& params);
void writeProductJson(JsonWriter& out, const CHANGER_PRODUCT_DATA& product);
void writeElementsJson(JsonWriter& out, const GET_CHANGER_PARAMETERS& params,
                       std::span<const CHANGER_ELEMENT_STATUS_EX> entries);

}  // namespace chgr
