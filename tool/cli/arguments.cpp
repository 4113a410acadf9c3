/*
 * Turns the words of a command line into an Invocation, or into the first error found. Parser
 * walks the words once from left to right: next() reads a flag, a modifier or a command name, and
 * command() takes the arguments and options that follow the name. The flags gather in one value
 * that is copied into a step when its command is read, which is why order matters. The command
 * table decides which arguments and options a command accepts, and run() checks at the end for a
 * missing command or a flag left trailing.
 */
#include "arguments.h"

#include <cctype>
#include <limits>

#include "commands.h"
#include "format.h"

namespace chgr {
namespace {

// Declared ahead because Parser::option() calls it, while its body stands after the class.
std::optional<std::uint32_t> parseOptionNumber(const std::string& text);

constexpr std::string_view kUsage =
    "usage: chgr [-f DEVICE] [--initiator NAME] [--miniport-image PATH] [--json] [--trace] [nobarcode] COMMAND "
    "[ARG...] ...";

base::Error usageError(const std::string& what) { return {what + "; " + std::string(kUsage) + " (chgr --help)"}; }

// For mistakes inside a known command: the message shows that command's synopsis, where
// usageError() shows the general usage line.
base::Error commandError(const CommandInfo& info, const std::string& what) {
    return {std::string(info.name) + ": " + what + "; usage: chgr " + synopsis(info)};
}

// Looks only at an optional sign and the first digit, so -3, +3, 12x and 000123L8 all count.
// Callers use it to choose a message or to claim a word; parseNumber() decides whether the whole
// word is a number.
bool looksLikeNumber(std::string_view word) {
    std::size_t i = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
    return i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]));
}

// The range leaves out space (0x20) and DEL (0x7F). Bytes from 0x80 up fail as well: they are
// negative where char is signed, and above 0x7E where it is not.
bool isPrintableLabel(std::string_view label) {
    for (char c : label) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return !label.empty() && label.size() <= 32;
}

bool allDigits(std::string_view word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// The label test comes before the kind is looked at, so for a byLabel argument 000123L8 is a label
// and 123 a slot number. A signed word skips the label test and gets the number errors below.
base::Result<Argument> checkArgument(const CommandInfo& info, const ArgumentInfo& arg, const std::string& word) {
    Argument value{word, 0};
    // Labels such as 000123L8 start with digits; only a number is all digits.
    const bool signedWord = !word.empty() && (word[0] == '-' || word[0] == '+');
    if (arg.byLabel && !allDigits(word) && !signedWord && isPrintableLabel(word)) {
        // number stays 0 here, so a command must ask isLabel() before it uses number().
        value.label = true;
        return value;
    }
    switch (arg.kind) {
    case ArgumentKind::Slot:
    case ArgumentKind::Drive:
    case ArgumentKind::Number: {
        // A plus sign is refused here because parseNumber() takes digits only; a minus sign goes
        // on to its own message below.
        if (!looksLikeNumber(word) || word[0] == '+') {
            return commandError(info, quoted(word) + " is not a " + std::string(kindName(arg.kind)));
        }
        if (word[0] == '-') {
            return commandError(info, quoted(word) + " is negative; a " + std::string(kindName(arg.kind)) +
                                          " counts from " + (arg.kind == ArgumentKind::Slot ? "1" : "0"));
        }
        auto n = parseNumber(word);
        if (!n) {
            // Tells two failures apart: 4294967296 is all digits and too large for 32 bits, while
            // 12x got past looksLikeNumber() by its first digit and is no number.
            bool digits = allDigits(word);
            return commandError(info, quoted(word) + (digits ? " is too large for a " : " is not a ") +
                                          std::string(kindName(arg.kind)));
        }
        if (arg.kind == ArgumentKind::Slot && *n == 0) {
            return commandError(info, "there is no storage element 0 (storage slots count from 1)");
        }
        value.number = *n;
        return value;
    }
    case ArgumentKind::ElementType:
        // The parsed type is dropped; the step carries the word itself.
        if (!parseElementType(word)) {
            return commandError(info, quoted(word) + " is not an element type (transport, slot, ie, drive or all)");
        }
        return value;
    case ArgumentKind::Label:
        if (!isPrintableLabel(word)) {
            return commandError(info, quoted(word) + " is not a label (1 to 32 printable characters, no spaces)");
        }
        return value;
    case ArgumentKind::Path:
    case ArgumentKind::Text:
        if (word.empty()) return commandError(info, "the " + std::string(arg.name) + " is empty");
        return value;
    case ArgumentKind::CommandName:
        if (!isHelpTopic(word)) {
            return commandError(info, "there is no command or flag " + quoted(word) + "; chgr --help lists them");
        }
        return value;
    }
    return value;
}

// Holds the state of one pass over one command line. run() moves the result out, so a Parser
// serves for a single run.
class Parser {
public:
    // Copies the words, so the caller's array need not outlive the constructor. No pointer in it
    // may be null, since each one is read as a C string.
    explicit Parser(std::span<const char* const> words) {
        for (const char* w : words) words_.emplace_back(w);
    }

    base::Result<Invocation> run() {
        // The loop ends because next() consumes at least one word per call. The first error
        // returns at once, and the steps collected before it are dropped.
        while (pos_ < words_.size()) {
            auto r = next();
            if (!r) return r.error();
        }
        if (!result_.help && result_.steps.empty()) {
            return usageError("no command given; try chgr status");
        }
        // In `status --json` the flag comes after the last command and no later step clears
        // trailingFlag_, so the line is refused instead of the flag being silently ignored.
        if (trailingFlag_) {
            return usageError(*trailingFlag_ + " after the last command changes nothing; put it before the command "
                                               "it is for (chgr " + *trailingFlag_ + " status)");
        }
        return std::move(result_);
    }

private:
    bool atEnd() const { return pos_ >= words_.size(); }
    const std::string& peek() const { return words_[pos_]; }

    // Reads one item: a flag with its value, a modifier, or a whole command with its arguments.
    // The order of the tests matters, as the checks for numbers and unknown dashed words near the
    // end would otherwise catch words with a meaning of their own.
    base::Result<void> next() {
        std::string word = words_[pos_++];
        if (word == "-f" || word == "--file") {
            if (atEnd()) return usageError("-f needs a device name");
            if (!result_.steps.empty()) {
                return usageError("-f must come before the commands, as it names the library they use");
            }
            // The next word is the device whatever it looks like, even if it starts with a dash.
            result_.device = words_[pos_++];
            if (result_.device->empty()) return usageError("-f was given an empty device name");
            return {};
        }
        // The glued form: -fNAME gives NAME. A dash in third place, as in -f-x, is left to the
        // unknown option error below.
        if (word.rfind("-f", 0) == 0 && word.size() > 2 && word[2] != '-') {
            if (!result_.steps.empty()) {
                return usageError("-f must come before the commands, as it names the library they use");
            }
            result_.device = word.substr(2);
            return {};
        }
        if (word == "--initiator") {
            // atEnd() must be tested first, as it keeps the index within words_.
            if (atEnd() || words_[pos_].empty()) return usageError("--initiator needs an iSCSI initiator name");
            if (!result_.steps.empty()) {
                return usageError("--initiator must come before the commands, as it is used to reach the library");
            }
            result_.initiator = words_[pos_++];
            return {};
        }
        if (word == "--miniport-image") {
            if (atEnd() || words_[pos_].empty()) {
                return usageError("--miniport-image needs the path of an x64 chgrmc.sys");
            }
            if (!result_.steps.empty()) {
                return usageError("--miniport-image must come before the commands, as it loads the miniport they use");
            }
            result_.miniportImage = words_[pos_++];
            return {};
        }
        if (word == "--json") return set(flags_.json, true);
        if (word == "--trace") return set(flags_.trace, true);
        if (word == "nobarcode" || word == "--nobarcode") return set(flags_.barcodes, false);
        if (word == "--help" || word == "-h") {
            result_.help = true;
            return {};
        }
        if (word == "--version") return helpLike("version", {});
        // mtx's modifiers. noattach and altres change nothing here: chgr
        // attaches to no kernel driver, and its element reads already ask for
        // the exact size. The ones that would need a field the changer's
        // move request lacks are refused rather than ignored.
        if (word == "noattach" || word == "altres") return {};
        if (word == "eepos") return eepos();
        if (word == "invert" || word == "invert2") {
            return usageError(word + ": chgr cannot turn a cartridge over (the changer's move and exchange requests "
                                     "have no invert field); leave " + word + " out");
        }
        // command() has already taken the numbers that fit straight after the last command, so one
        // that turns up here is left over.
        if (looksLikeNumber(word)) {
            if (!result_.steps.empty()) {
                return usageError(quoted(word) + " is one argument too many for " + result_.steps.back().command);
            }
            return usageError(quoted(word) + " is not a command");
        }
        if (!word.empty() && word[0] == '-') return usageError("unknown option " + quoted(word));

        std::string name = word;
        // The table holds the sim commands under two-word names such as "sim create", so the
        // subcommand is joined on before the lookup.
        if (word == "sim") {
            if (atEnd()) return usageError("sim needs a subcommand: " + simSubcommands() + " (chgr help sim)");
            if (isHelpWord(peek())) {
                ++pos_;
                return helpFor("sim");
            }
            name = "sim " + words_[pos_++];
        }
        const CommandInfo* info = findCommand(name);
        if (!info) {
            // Tried only once the lookup has failed, so a label spelled like a command is read as
            // the command.
            if (auto refusal = labelForUnload(word)) return *refusal;
            return usageError("unknown command " + quoted(name));
        }
        // COMMAND --help: the command's help instead of the command.
        if (!atEnd() && isHelpWord(peek())) {
            ++pos_;
            return helpFor(name);
        }
        // No word turns JSON off again, so the flag reaches every later command that goes through
        // this check. The message therefore advises moving --json further right.
        if (flags_.json && !info->json) {
            return usageError(std::string(info->name) + " prints no JSON, and --json is in force from where it was "
                              "given; put --json after " + std::string(info->name) +
                              ", just before status, params, product or elements");
        }
        return command(*info);
    }

    static bool isHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

    // Makes the same kind of step as typing `help TOPIC`. The topic is not checked here: callers
    // pass "sim" or a name found in the table.
    base::Result<void> helpFor(const std::string& topic) { return helpLike("help", {Argument{topic, 0}}); }

    // A step that needs no library and takes no flags: help, version.
    base::Result<void> helpLike(const std::string& command, std::vector<Argument> arguments) {
        // step.flags keeps its defaults whatever was typed before, unlike in command().
        Step step;
        step.command = command;
        step.arguments = std::move(arguments);
        result_.steps.push_back(std::move(step));
        // A help or version step counts as a command, so a flag typed before it is not trailing.
        trailingFlag_.reset();
        return {};
    }

    // eepos N sets the import/export element's extend or retract on a move
    // in mtx; the changer's move request has no such field, so only 0 (leave
    // the port as it is) means what it says.
    base::Result<void> eepos() {
        if (atEnd()) return usageError("eepos needs a number; chgr accepts eepos 0 only");
        const std::string value = words_[pos_++];
        // Compared as text, so 00 is refused too.
        if (value != "0") {
            return usageError("eepos " + quoted(value) + ": the changer's move request has no field for the "
                              "import/export element's position; only eepos 0 is accepted");
        }
        return {};
    }

    // Must be called right after next() has consumed the flag: words_[pos_ - 1] is then the flag
    // as typed, which the trailing flag message repeats.
    base::Result<void> set(bool& flag, bool value) {
        flag = value;
        trailingFlag_ = words_[pos_ - 1];
        return {};
    }

    // `chgr unload TAPE003`: the word is no command, and stands where
    // unload's slot or drive would. A label names the full slot that holds
    // its cartridge; unload's slot is the empty one that the drive's
    // cartridge goes into, and a drive has a number only.
    std::optional<base::Error> labelForUnload(const std::string& word) const {
        // pos_ is already one past the word. For `unload TAPE003` the gap is at 1 and pos_ is 2,
        // so they match; with a flag in between, pos_ would be 3 and the word is just an unknown
        // command.
        if (!unfilled_ || unfilled_->at + 1 != pos_ || unfilled_->info->name != "unload") return std::nullopt;
        if (!isPrintableLabel(word)) return std::nullopt;
        if (unfilled_->argument->kind == ArgumentKind::Slot) {
            return commandError(*unfilled_->info,
                                quoted(word) + " is not a slot number; a label names a full slot, and unload's SLOT "
                                               "is the empty slot the cartridge goes into (left out: the slot it "
                                               "came from)");
        }
        return commandError(*unfilled_->info, quoted(word) + " is not a drive number, and a label names a slot, "
                                                             "not a drive (drives count from 0)");
    }

    // Takes arguments in table order and stops at the first optional one that is absent, so the
    // step's arguments have no gaps and Step::has() can tell by position what was given. This
    // needs the table to list optional arguments after the required ones.
    base::Result<void> command(const CommandInfo& info) {
        Step step;
        step.command = std::string(info.name);
        // A copy, so a flag typed later does not reach back to this step.
        step.flags = flags_;
        // Only the gap of the latest command may explain an unknown word.
        unfilled_.reset();
        for (const ArgumentInfo& arg : info.arguments) {
            if (!isPresent(arg)) {
                if (arg.optional) {
                    unfilled_ = Unfilled{pos_, &info, &arg};
                    break;
                }
                return commandError(info, "missing " + std::string(arg.name));
            }
            std::string word = words_[pos_++];
            // `help sim create` becomes the single topic "sim create". If the pair names no
            // command, the topic is just sim and the next word is read as a command of its own.
            if (arg.kind == ArgumentKind::CommandName && word == "sim" && !atEnd() && findCommand("sim " + peek())) {
                word += " " + words_[pos_++];
            }
            auto value = checkArgument(info, arg, word);
            if (!value) return value.error();
            step.arguments.push_back(std::move(value.value()));
        }
        // --json and --trace end the options, because they are flags for the commands that follow
        // and belong to next(). A command without options leaves every dashed word to next().
        while (!info.options.empty() && !atEnd() && peek().rfind("--", 0) == 0 && peek() != "--json" &&
               peek() != "--trace") {
            auto r = option(info, step);
            if (!r) return r;
        }
        result_.steps.push_back(std::move(step));
        trailingFlag_.reset();
        return {};
    }

    // A flag never fills an argument; a word that is not a number does not
    // fill an optional number, so `unload load 3` is an unload, then a load.
    bool isPresent(const ArgumentInfo& arg) const {
        if (atEnd()) return false;
        const std::string& word = peek();
        if (arg.kind == ArgumentKind::CommandName) return true;  // help --json, help -f
        // Stands before the dash test so that -3 counts as present and checkArgument() can say it
        // is negative, rather than the argument being reported as missing.
        if (looksLikeNumber(word)) return true;
        if (!word.empty() && word[0] == '-') return false;
        // A command or modifier where a label could stand is the next
        // command: `chgr load status` misses its slot.
        if (arg.byLabel && isCommandWord(word)) return false;
        // A required number accepts any other word as present, so that checkArgument() can name
        // the bad word in its error.
        bool numeric = arg.kind == ArgumentKind::Slot || arg.kind == ArgumentKind::Drive ||
                       arg.kind == ArgumentKind::Number;
        return !(arg.optional && numeric);
    }

    // The modifiers and the bare word sim are listed by hand because next() handles them itself. A
    // cartridge whose label equals one of these words, or a command name, cannot be named by that
    // label.
    static bool isCommandWord(const std::string& word) {
        for (const char* modifier : {"sim", "nobarcode", "noattach", "altres", "eepos", "invert", "invert2"}) {
            if (word == modifier) return true;
        }
        return findCommand(word) != nullptr;
    }

    // Accepts `--slots 10` and `--slots=10` alike. The caller has checked for the two leading
    // dashes that substr(2) removes.
    base::Result<void> option(const CommandInfo& info, Step& step) {
        std::string word = words_[pos_++].substr(2);
        std::string value;
        bool inlineValue = false;
        // Splits at the first equals sign only, so --NAME=a=b gives NAME the value a=b.
        if (auto eq = word.find('='); eq != std::string::npos) {
            value = word.substr(eq + 1);
            word = word.substr(0, eq);
            inlineValue = true;
        }
        const OptionInfo* found = nullptr;
        for (const OptionInfo& o : info.options) {
            if (o.name == word) found = &o;
        }
        if (!found) return commandError(info, "unknown option " + quoted("--" + word));
        if (found->kind == OptionKind::Switch) {
            if (inlineValue) return commandError(info, "--" + word + " takes no value");
            // A switch is stored with empty text and the number 1; its presence in the map shows
            // that it was given.
            step.options[word] = Argument{"", 1};
            return {};
        }
        if (!inlineValue) {
            if (atEnd()) return commandError(info, "--" + word + " needs a value");
            // Taken whatever it looks like, so a value may itself start with dashes.
            value = words_[pos_++];
        }
        Argument a{value, 0};
        if (found->kind == OptionKind::Number) {
            auto n = parseOptionNumber(value);
            if (!n) {
                return commandError(info, "--" + word + " takes a number (decimal, or hex with 0x), not " +
                                              quoted(value));
            }
            a.number = *n;
        }
        // An option given twice keeps its last value. A number option keeps its text as well.
        step.options[word] = std::move(a);
        return {};
    }

    std::vector<std::string> words_;
    // The index of the next unread word, equal to the size of words_ at the end.
    std::size_t pos_ = 0;
    // The flags in force at this point; they carry over from one command to the next.
    Flags flags_;
    std::optional<std::string> trailingFlag_;  // a flag typed after the last command
    // The optional argument that the last command was left without, and
    // the word where it would have stood.
    struct Unfilled {
        std::size_t at;
        // Both pointers lead into the static command table, which outlives the parser.
        const CommandInfo* info;
        const ArgumentInfo* argument;
    };
    std::optional<Unfilled> unfilled_;
    Invocation result_;
};

// Option values may be device addresses, which read better in hex.
std::optional<std::uint32_t> parseOptionNumber(const std::string& text) {
    // A bare 0x is too short for this branch and is refused by parseNumber().
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Ten characters are 0x and eight hex digits, at most 0xFFFFFFFF, so the sum below cannot
        // overflow 32 bits.
        if (text.size() > 10) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 2; i < text.size(); ++i) {
            int digit = std::isxdigit(static_cast<unsigned char>(text[i]))
                            ? (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                  : (std::tolower(text[i]) - 'a' + 10))
                            : -1;
            if (digit < 0) return std::nullopt;
            // For 0x1F the value goes from 1 to 1 * 16 + 15 = 31.
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }
    return parseNumber(text);
}

}  // namespace

std::optional<std::uint32_t> parseNumber(const std::string& text) {
    // Ten digits are enough for 4294967295. The cap also keeps the 64-bit sum at 9999999999 or
    // less, so it cannot wrap before the range test at the end.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

base::Result<Invocation> parseArguments(std::span<const char* const> words) { return Parser(words).run(); }

}  // namespace chgr
