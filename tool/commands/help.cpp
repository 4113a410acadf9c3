/*
 * Builds chgr's help and version answers from two tables, the flags described here and the command
 * table. A topic word is sorted into the bare word sim, a flag, a command or a sim subcommand, and
 * each kind has its own formatter that returns one finished string for the session to print.
 * isHelpTopic makes the same tests in a single expression, and the last branch of runHelp depends
 * on a word that passes them, so the two have to change together. Nothing here opens a library or
 * keeps state between calls.
 */
#include <array>
#include <cctype>
#include <cstdio>

#include "commands.h"
#include "format.h"
#include "handlers.h"
#include "session.h"
#ifdef CHGR_HAVE_TRANSPORT
#include "devices/transport.h"
#endif

// The initiator name iSCSI logins use when none is given, as the help shows it.
#define CHGR_HELP_DEFAULT_INITIATOR "iqn.2026-12.org.chgr:initiator"
#ifdef CHGR_HAVE_TRANSPORT
// The name is a macro because the help texts splice it in by joining string literals, which a
// constant cannot do. This check stops the build when the transport's own default differs from it.
// A build without the transport has no second name to compare with.
static_assert(devices::kDefaultInitiator == CHGR_HELP_DEFAULT_INITIATOR, "the help names another default initiator");
#endif

namespace chgr {
namespace {

// The flags, each with what it changes and an example.
struct FlagHelp {
    // Both spellings find the same entry in findFlag. The second is empty for a flag with one
    // spelling.
    std::array<std::string_view, 2> names;  // as typed; the second is another spelling
    // Stands in the usage line and in the left column of the flag list, so it shows the flag with
    // its argument.
    std::string_view synopsis;
    // One line for the list in usageText; the longer text below is shown when help is asked for
    // this flag alone.
    std::string_view summary;
    // Carries its own line breaks, since flagHelp prints it as it stands and does no wrapping. It
    // has no break at the end because flagHelp adds one.
    std::string_view text;
    std::string_view example;
};

// The order here is the order in which usageText lists the flags. The array's size is written out:
// a seventh entry without a new count does not compile, and a removed entry would leave a blank
// row in the list.
constexpr std::array<FlagHelp, 6> kFlags{{
    {{"-f", "--file"},
     "-f DEVICE",
     "the library: /dev/sgN, /dev/schN, a link to one, iscsi://HOST/TARGET-IQN/LUN or sim:PATH",
     "Names the library, before the commands: a path that leads (through any links) to a changer's\n"
     "node, /dev/sgN or the changer driver's /dev/schN (udev's /dev/tape/by-id/...-changer and\n"
     "/dev/tape/by-path/..., mtx's /dev/changer); sim:PATH or the path alone of a simulated library's\n"
     "state file; or an iSCSI URL, iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN.\n"
     "USER and PASSWORD are the target's CHAP account. A password on the command line is visible to\n"
     "other users in ps and stays in the shell's history: name only the user in the URL\n"
     "(iscsi://USER@HOST/...) and put the password in $CHGR_ISCSI_PASSWORD. A password in the URL\n"
     "wins over the variable; the variable without a user in the URL is refused. chgr never prints\n"
     "a password (the URL shows *** in its place). The initiator name is --initiator's.\n"
     "Without -f: $CHANGER, else $TAPE, else /dev/changer when it exists, else the default simulated\n"
     "library in $XDG_STATE_HOME/chgr/library.json (~/.local/state/chgr/library.json), which each\n"
     "run that uses it announces on standard error.",
     "chgr -f iscsi://backup@192.0.2.10:3260/iqn.2026-12.org.example:lib/2 status"},
    {{"--initiator", ""},
     "--initiator NAME",
     "the iSCSI initiator name (else $CHGR_INITIATOR, else " CHGR_HELP_DEFAULT_INITIATOR ")",
     "The iSCSI initiator name chgr logs in with, before the commands: else $CHGR_INITIATOR, else\n"
     CHGR_HELP_DEFAULT_INITIATOR ". A target that admits initiators by name needs this name on its\n"
     "access list. Only iscsi:// libraries use it.",
     "chgr -f iscsi://127.0.0.1/iqn.2026-12.org.example:lib/0 --initiator iqn.2026-12.org.example:host status"},
    {{"--miniport-image", ""},
     "--miniport-image PATH",
     "the miniport from its x64 driver image (else $CHGR_MINIPORT_IMAGE, else linked in)",
     "Before the commands: the miniport runs from the x64 driver image at PATH (chgrmc.sys, as built\n"
     "in build/driver/x64-lld or build/driver/x64-mingw), loaded as the platform loads it: relocated,\n"
     "its imports bound to the class services, INIT freed after DriverEntry. Else $CHGR_MINIPORT_IMAGE,\n"
     "else the miniport linked into chgr. ARM64 images cannot run on this host.",
     "chgr --miniport-image build/driver/x64-lld/chgrmc.sys status"},
    {{"--json", "json"},
     "--json",
     "status, params, product and elements print JSON (several: one array)",
     "The commands after it print JSON for programs: status, params, product and elements, each one\n"
     "document with stable keys. One such command prints its document; several print one JSON array of\n"
     "their documents, in order. Every command after --json must be one of these four, so standard\n"
     "output is always one JSON text; put --json after the commands that print text.",
     "chgr load 3 --json status params"},
    {{"--trace", "trace"},
     "--trace",
     "show every command sent to the library on standard error",
     "The commands after it show on standard error every command block sent to the library, the\n"
     "attempt, the bytes moved, the status and sense, and the first bytes of data. Standard output\n"
     "stays as it is.",
     "chgr --trace load 3 0"},
    {{"nobarcode", "--nobarcode"},
     "nobarcode",
     "do not ask for bar-code labels, and take inventories without a label scan",
     "The commands after it do not ask the library for bar-code labels: status and elements leave\n"
     "the labels out, and inventory asks the library to take its inventory without scanning labels\n"
     "(the ranged form, once per element type). For a library without a reader, or one that refuses\n"
     "to report labels.",
     "chgr nobarcode status"},
}};

// Returns a pointer into the constant table, valid for the whole run, or null when the word is no
// flag. Comparison is exact, so case and dashes count: both json and --json are found, but -json
// is not.
const FlagHelp* findFlag(std::string_view word) {
    for (const FlagHelp& f : kFlags) {
        // The emptiness test keeps an empty word from matching a flag that has no second spelling.
        if (f.names[0] == word || (!f.names[1].empty() && f.names[1] == word)) return &f;
    }
    return nullptr;
}

// Turns a table summary into a sentence: "run the library's self-test" becomes "Run the library's
// self-test." Summaries therefore start in lower case and carry no full stop, or the help would
// show two.
std::string sentence(std::string_view summary) {
    std::string out(summary);
    // toupper is undefined for negative values other than EOF, which a plain char may hold, so the
    // character goes through unsigned char first.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out + ".";
}

// The page for one command: usage line, summary as a sentence, details if there are some, one line
// for each option, then the example. It is used for plain commands and sim subcommands alike,
// since both are rows of the same table.
std::string commandHelp(const CommandInfo& info) {
    std::string out = "usage: chgr " + synopsis(info) + "\n\n" + sentence(info.summary) + "\n";
    if (!info.details.empty()) out += std::string(info.details) + "\n";
    for (const OptionInfo& o : info.options) {
        // A switch stands alone; other kinds of option are shown with the word VALUE after the
        // name.
        std::string name = "--" + std::string(o.name) + (o.kind == OptionKind::Switch ? "" : " VALUE");
        // The name is padded to 26 columns, so a 13-character name gets 13 more spaces and the
        // help texts line up. A longer name is not cut; it pushes its text to the right.
        out += strf("  %-26s %s\n", name.c_str(), std::string(o.help).c_str());
    }
    out += "\nexample: " + std::string(info.example) + "\n";
    return out;
}

// COMMAND follows the flag in the usage line because a flag applies to a command that comes with
// it.
std::string flagHelp(const FlagHelp& flag) {
    std::string out = "usage: chgr " + std::string(flag.synopsis) + " COMMAND...\n\n" + std::string(flag.text) + "\n";
    out += "\nexample: " + std::string(flag.example) + "\n";
    return out;
}

// The page for the bare word sim. Its list is filtered from the command table, so a new sim row
// appears without a change here.
std::string simHelp() {
    std::string out = "usage: chgr [-f sim:PATH] sim SUBCOMMAND [ARG...]\n\n"
                      "The simulated library's own commands: make one, and act at it as an operator or service\n"
                      "engineer would. They work on the state file directly, so a unit attention they queue is\n"
                      "seen by the next command that talks to the library.\n\n";
    for (const CommandInfo& info : commandTable()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The space in the prefix keeps out a name that merely begins with those
        // three letters.
        if (info.name.rfind("sim ", 0) == 0) out += strf("  %-34s %s\n", synopsis(info).c_str(), std::string(info.summary).c_str());
    }
    out += "\nchgr help sim SUBCOMMAND explains one.\nexample: chgr sim create /tmp/lib.json --slots 10 --drives 1\n";
    return out;
}

}  // namespace

// The last test lets a sim subcommand be asked for by its short name: the word create is looked up
// as "sim create". A word accepted here must have a branch in runHelp.
bool isHelpTopic(std::string_view word) {
    return word == "sim" || word == "--help" || word == "-h" || findFlag(word) != nullptr || findCommand(word) != nullptr ||
           findCommand("sim " + std::string(word)) != nullptr;
}

std::string usageText() {
    std::string out =
        "usage: chgr [-f DEVICE] [--initiator NAME] [--miniport-image PATH] [--json] [--trace] [nobarcode]\n"
        "            COMMAND [ARG...] [COMMAND [ARG...]]...\n"
        "\n"
        "Drives a tape library (medium changer) through the changer miniport, as mtx does. Several commands\n"
        "run left to right; a flag changes the commands after it.\n"
        "\n"
        "Flags (chgr help FLAG explains one, with an example):\n";
    // The longest synopsis, --miniport-image PATH, is exactly 21 characters, which sets the column
    // width. A longer one would need a wider column to keep the summaries aligned.
    for (const FlagHelp& f : kFlags) {
        out += strf("  %-21s %s\n", std::string(f.synopsis).c_str(), std::string(f.summary).c_str());
    }
    out += "\nCommands:\n";
    // The commands come in table order, sim subcommands included, under their full names.
    for (const CommandInfo& info : commandTable()) {
        out += strf("  %-34s %s\n", synopsis(info).c_str(), std::string(info.summary).c_str());
    }
    out += "\nEnvironment:\n"
           "  CHANGER, TAPE        the library when -f is not given, in this order (then /dev/changer)\n"
           "  CHGR_ISCSI_PASSWORD  the CHAP password for iscsi://USER@HOST/... (safer than the URL, which ps\n"
           "                       and the shell's history show)\n"
           "  CHGR_INITIATOR       the iSCSI initiator name when --initiator is not given\n"
           "                       (default " CHGR_HELP_DEFAULT_INITIATOR ")\n"
           "  CHGR_MINIPORT_IMAGE  the x64 driver image to run the miniport from when --miniport-image is not\n"
           "                       given\n"
           "  XDG_STATE_HOME       where the default simulated library is kept (else ~/.local/state)\n";
    out += "\nmtx's modifiers noattach, altres and eepos 0 are accepted and change nothing; invert, invert2\n"
           "and any other eepos are refused. A slot that holds the cartridge to act on may be named by the\n"
           "cartridge's label (chgr load TAPE003 1).\n";
    out += "\nchgr help COMMAND (or chgr COMMAND --help) explains a command, with an example. With --json, one\n"
           "command prints one JSON document, several print one JSON array of them.\n"
           "Exit status: 0 on success, 1 on any failure.\n";
    return out;
}

// Has no failing path: the topic must have passed isHelpTopic before the step runs. The order of
// the branches decides when a word fits several kinds, so a flag wins over a command, and a
// command over a sim subcommand of the same short name.
base::Result<void> runHelp(Session& session, const Step& step) {
    // has(0) comes first so that text(0) is not read when no topic was given.
    if (!step.has(0) || step.text(0) == "--help" || step.text(0) == "-h") {
        session.print(usageText());
        return {};
    }
    const std::string& word = step.text(0);
    if (word == "sim") {
        session.print(simHelp());
    } else if (const FlagHelp* flag = findFlag(word)) {
        session.print(flagHelp(*flag));
    } else if (const CommandInfo* info = findCommand(word)) {
        session.print(commandHelp(*info));
    } else {
        // The result is dereferenced without a test. Having failed the earlier branches, a word
        // that isHelpTopic accepts can only be a sim subcommand, so the lookup finds a row.
        session.print(commandHelp(*findCommand("sim " + word)));
    }
    return {};
}

// The text is joined at compile time, so CHGR_VERSION has to be a string literal.
base::Result<void> runVersion(Session& session, const Step&) {
    session.print("chgr version " CHGR_VERSION "\n");
    return {};
}

// The command table's rows for help and version.
std::vector<CommandInfo> helpCommandRows() {
    using K = ArgumentKind;
    return {
        {"help", {{"COMMAND", K::CommandName, true}}, {}, false, "explain a command, with an example", "",
         "chgr help load", runHelp},
        {"version", {}, {}, false, "print chgr's version (also --version)", "", "chgr version", runVersion},
    };
}

}  // namespace chgr
