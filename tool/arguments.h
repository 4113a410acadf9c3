// The command line of one chgr run: the device flag, then a list of commands
// that run left to right, each with the flags that were in force when it was
// typed (a flag changes the commands after it, as in mtx).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace chgr {

struct Flags {
    bool json = false;
    bool trace = false;
    bool barcodes = true;  // `nobarcode` clears it: no labels asked for
};

// One argument as typed, with its value when it is a number. A slot may be
// named by the label of the cartridge in it: `label` is then set, and the
// command finds the slot in the library's volume tags.
struct Argument {
    std::string text;
    std::uint32_t number = 0;
    bool label = false;
};

struct Step {
    std::string command;  // the canonical name; "sim create" for the sim group
    std::vector<Argument> arguments;
    std::map<std::string, Argument> options;  // `sim create --slots 10 ...`
    Flags flags;

    bool has(std::size_t i) const { return i < arguments.size(); }
    std::uint32_t number(std::size_t i) const { return arguments.at(i).number; }
    bool isLabel(std::size_t i) const { return has(i) && arguments[i].label; }
    const std::string& text(std::size_t i) const { return arguments.at(i).text; }
};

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
host::Result<Invocation> parseArguments(std::span<const char* const> words);

// A decimal number without sign that fits 32 bits, or nothing.
std::optional<std::uint32_t> parseNumber(const std::string& text);

}  // namespace chgr
