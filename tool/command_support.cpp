#include "command_support.h"

#include "session.h"

namespace chgr {

std::string context(const Step& step) {
    std::string out = step.command;
    for (const Argument& a : step.arguments) out += " " + a.text;
    return out;
}

host::Error failed(const Step& step, const std::string& message) { return {context(step) + ": " + message}; }

host::Result<Changer*> changerFor(Session& session, const Step& step) {
    auto lib = session.library(step);
    if (!lib) return lib.error();
    return &(*lib)->changer();
}

}  // namespace chgr
