/*
 * Builds the text that opens a step's error messages and hands commands the changer of the
 * session's library.
 */
#include "command_support.h"

#include "session.h"

namespace chgr {

std::string context(const Step& step) {
    std::string out = step.command;
    for (const Argument& a : step.arguments) out += " " + a.text;
    return out;
}

host::Error failed(const Step& step, const std::string& message) { return {context(step) + ": " + message}; }

std::string withLabelHint(const Step& step, const host::Error& error, const std::string& retry) {
    // With nobarcode in force no labels were asked for, so the hint to retry without them would
    // not help.
    if (!step.flags.barcodes || error.code != STATUS_INVALID_DEVICE_REQUEST) return error.message;
    return error.message + "; if the library cannot report labels, try " + retry;
}

host::Result<Changer*> changerFor(Session& session, const Step& step) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    return &(*lib)->changer();
}

}  // namespace chgr
