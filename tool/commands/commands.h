// The table of commands: what each one takes, whether it needs a library,
// its help text and the routine that carries it out.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "step.h"

namespace chgr {

class Session;

enum class ArgumentKind {
    Slot,         // mtx storage element number: slots 1..S, then ports S+1..S+K
    Drive,        // mtx drive number, from 0
    Number,       // any number (relative element numbers, counts)
    ElementType,  // transport, slot, ie, drive, all
    Label,        // a bar-code label: 1 to 32 printable characters
    Path,         // a file name
    Text,         // any word (a fault rule)
    CommandName,  // a command, for `help COMMAND`
};

struct ArgumentInfo {
    std::string_view name;  // as shown in the synopsis
    ArgumentKind kind;
    bool optional;
    bool byLabel = false;  // Slot: a cartridge's label may stand for the slot that holds it
};

enum class OptionKind { Number, Text, Switch };

struct OptionInfo {
    std::string_view name;  // without the leading dashes
    OptionKind kind;
    std::string_view help;
};

using Handler = base::Result<void> (*)(Session&, const Step&);

struct CommandInfo {
    std::string_view name;
    std::vector<ArgumentInfo> arguments;
    std::vector<OptionInfo> options;
    bool usesLibrary;
    std::string_view summary;
    std::string_view details;
    std::string_view example;
    Handler handler;
    bool json = false;  // --json makes it print a JSON document
};

// `chgr help WORD` knows WORD: a command, "sim", or a flag (help.cpp).
bool isHelpTopic(std::string_view word);

// The sim subcommands' names, "create, import, ... or power-cycle".
std::string simSubcommands();

const std::vector<CommandInfo>& commandTable();
const CommandInfo* findCommand(std::string_view name);
std::string synopsis(const CommandInfo& info);
std::string_view kindName(ArgumentKind kind);  // "slot number", ...

}  // namespace chgr
