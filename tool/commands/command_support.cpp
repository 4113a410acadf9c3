/*
 * Gives command routines their shared helpers: looking up an option, wording errors and reaching
 * the changer. Error messages open with the step's command and arguments, and showsAsTyped()
 * decides which arguments need quoting there.
 */
#include "command_support.h"

#include "format.h"
#include "session.h"

namespace chgr {

namespace {

// Numbers, element types, labels and short plain paths read as they were
// typed; anything else is quoted, escaped and cut like any text from outside.
bool showsAsTyped(const std::string& text) {
    constexpr std::size_t kLongestAsTyped = 64;
    if (text.empty() || text.size() > kLongestAsTyped) return false;
    for (char c : text) {
        // Explicit ranges do not depend on the locale. A space is not plain, so an argument with
        // one is quoted and its limits stay visible.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '/' || c == ':' || c == '+' || c == '-' || c == '=' || c == ',';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// The pointer leads into the step's own map, so it must not outlive the step.
const Argument* option(const Step& step, const std::string& name) {
    auto it = step.options.find(name);
    return it == step.options.end() ? nullptr : &it->second;
}

std::string context(const Step& step) {
    std::string out = step.command;
    for (const Argument& a : step.arguments) out += " " + (showsAsTyped(a.text) ? a.text : chgr::quoted(a.text));
    return out;
}

base::Error failed(const Step& step, const std::string& message) { return {context(step) + ": " + message}; }

std::string withLabelHint(const Step& step, const base::Error& error, const std::string& retry) {
    // Other error codes pass through unchanged, as labels do not explain them.
    if (!step.flags.barcodes || error.code != STATUS_INVALID_DEVICE_REQUEST) return error.message;
    return error.message + "; if the library cannot report labels, try " + retry;
}

base::Result<Changer*> changerFor(Session& session, const Step& step) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    return &(*lib)->changer();
}

}  // namespace chgr
