// One command of a chgr run as typed, checked against the command table:
// what the command line hands to the command's routine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

}  // namespace chgr
