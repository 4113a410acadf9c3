/*
 * Builds the help texts from the command table, so a command's synopsis, summary, options and
 * example are written once, in its row. With no argument runHelp prints the general usage, whose
 * introduction is fixed text and whose command list is generated; with a command name it looks up
 * the row and formats that alone. The text goes out through the session, and no library is opened
 * for it.
 */
#include <cctype>
#include <cstdio>

#include "commands.h"
#include "format.h"
#include "handlers.h"
#include "session.h"

namespace chgr {
namespace {

std::string commandHelp(const CommandInfo& info) {
    std::string summary(info.summary);
    // Summaries are stored in lower case for the command list and become a sentence here. The cast
    // to unsigned char is needed because toupper is undefined for negative values.
    if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string out = "usage: chgr " + synopsis(info) + "\n\n" + summary + ".\n";
    if (!info.details.empty()) out += std::string(info.details) + "\n";
    for (const OptionInfo& o : info.options) {
        std::string name = "--" + std::string(o.name) + (o.kind == OptionKind::Switch ? "" : " VALUE");
        // Pads the name to 26 columns so that the help texts line up; a longer name is not cut but
        // pushes its text to the right.
        out += strf("  %-26s %s\n", name.c_str(), std::string(o.help).c_str());
    }
    out += "\nexample: " + std::string(info.example) + "\n";
    return out;
}

}  // namespace

std::string usageText() {
    std::string out =
        "usage: chgr [-f DEVICE] [--initiator NAME] [--json] [--trace] [nobarcode] COMMAND [ARG...] "
        "[COMMAND [ARG...]]...\n"
        "\n"
        "Drives a tape library (medium changer) through the changer miniport, as mtx does. Several commands\n"
        "run left to right; a flag changes the commands after it.\n"
        "\n"
        "The library: -f DEVICE, else $CHANGER, else $TAPE, else the default simulated library in\n"
        "$XDG_STATE_HOME/chgr/library.json (~/.local/state/chgr/library.json), created on first use.\n"
        "DEVICE is sim:PATH (a simulated library's state file), iscsi://HOST[:PORT]/TARGET/LUN or /dev/sgN.\n"
        "\n"
        "  --initiator NAME  the iSCSI initiator name (else $CHGR_INITIATOR, else a built-in default)\n"
        "  --json            status, params, product and elements print one JSON document\n"
        "  --trace           show every command sent to the library on standard error\n"
        "  nobarcode         do not ask for bar-code labels\n"
        "\n"
        "Commands:\n";
    for (const CommandInfo& info : commandTable()) {
        out += strf("  %-34s %s\n", synopsis(info).c_str(), std::string(info.summary).c_str());
    }
    out += "\nchgr help COMMAND explains a command, with an example. Exit status: 0 on success, 1 on any failure.\n";
    return out;
}

host::Result<void> runHelp(Session& session, const Step& step) {
    if (!step.has(0)) {
        session.print(usageText());
        return {};
    }
    const CommandInfo* info = findCommand(step.text(0));
    // The second try lets a simulated library's command be named without its group: layout finds
    // "sim layout". The plain name goes first, so a top-level command of the same name wins.
    if (!info) info = findCommand("sim " + step.text(0));
    session.print(commandHelp(*info));
    return {};
}

}  // namespace chgr
