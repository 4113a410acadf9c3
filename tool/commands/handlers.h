// The command table's rows by group, each written in its file beside the
// routines it names: mtx's commands, the rest of the miniport's requests, the
// simulated library's operator actions, serving a library, and help. The
// table lists the groups in this order (commands.cpp).
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace chgr {

std::vector<CommandInfo> mtxCommandRows();       // mtx_commands.cpp
std::vector<CommandInfo> miniportCommandRows();  // miniport_commands.cpp
std::vector<CommandInfo> simCommandRows();       // sim_commands.cpp
std::vector<CommandInfo> serveCommandRows();     // serve_command.cpp
std::vector<CommandInfo> helpCommandRows();      // help.cpp

// chgr --help: the flags and the commands, each in one line (help.cpp).
std::string usageText();

}  // namespace chgr
