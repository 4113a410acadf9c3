// The command line of one chgr run: the device flag, then a list of commands
// that run left to right, each with the flags that were in force when it was
// typed (a flag changes the commands after it, as in mtx).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "step.h"

namespace chgr {

struct Invocation {
    std::optional<std::string> device;     // -f DEVICE
    std::optional<std::string> initiator;  // --initiator NAME, for iSCSI libraries
    std::optional<std::string> miniportImage;  // --miniport-image PATH: the miniport from its driver image
    std::vector<Step> steps;
    bool help = false;  // --help: print the usage and stop
};

// Checks the whole command line before anything runs, so a mistake in the
// third command cannot leave the first two done. Numbers are checked for
// form and for the limits that need no library (slot 0); ranges that depend
// on the library are checked when the command runs.
base::Result<Invocation> parseArguments(std::span<const char* const> words);

// A decimal number without sign that fits 32 bits, or nothing.
std::optional<std::uint32_t> parseNumber(const std::string& text);

}  // namespace chgr
