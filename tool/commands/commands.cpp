/*
 * Joins the rows that each command group supplies into one table, and answers questions about it:
 * finding a command by name, and wording synopses, subcommand lists and argument kinds for
 * messages. The table is built on first use and does not change afterwards.
 */
#include "commands.h"

#include <iterator>

#include "handlers.h"

namespace chgr {
namespace {

// The groups in the order help lists them.
std::vector<CommandInfo> makeTable() {
    std::vector<CommandInfo> table;
    for (auto rows : {mtxCommandRows, miniportCommandRows, simCommandRows, serveCommandRows, helpCommandRows}) {
        std::vector<CommandInfo> group = rows();
        table.insert(table.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    }
    return table;
}

}  // namespace

const std::vector<CommandInfo>& commandTable() {
    // Being constant and static, it lets callers keep the pointers that findCommand() returns.
    static const std::vector<CommandInfo> table = makeTable();
    return table;
}

const CommandInfo* findCommand(std::string_view name) {
    for (const CommandInfo& info : commandTable()) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

std::string synopsis(const CommandInfo& info) {
    std::string out(info.name);
    // Counts the brackets to close at the end: two optional arguments A and B give "[A [B]]", as B
    // can be given only after A.
    std::size_t open = 0;
    for (const ArgumentInfo& a : info.arguments) {
        out += a.optional ? " [" : " ";
        out += a.name;
        if (a.optional) ++open;
    }
    out.append(open, ']');
    if (!info.options.empty()) out += " [--OPTION VALUE]...";
    return out;
}

std::string simSubcommands() {
    std::vector<std::string_view> names;
    for (const CommandInfo& info : commandTable()) {
        if (info.name.rfind("sim ", 0) == 0) names.push_back(info.name.substr(4));
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names come out as "a, b or c".
        out += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

std::string_view kindName(ArgumentKind kind) {
    switch (kind) {
    case ArgumentKind::Slot: return "slot number";
    case ArgumentKind::Drive: return "drive number";
    case ArgumentKind::Number: return "number";
    case ArgumentKind::ElementType: return "element type";
    case ArgumentKind::Label: return "label";
    case ArgumentKind::Path: return "file name";
    case ArgumentKind::Text: return "word";
    case ArgumentKind::CommandName: return "command";
    }
    // Reached only by a value outside the enumeration.
    return "argument";
}

}  // namespace chgr
