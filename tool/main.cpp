// chgr: a command-line tool for tape libraries, a drop-in for mtx in backup
// scripts, that reaches the library only through the changer class driver
// and the miniport's entry table.
#include <cstdio>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "handlers.h"
#include "session.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "chgr: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto invocation = chgr::parseArguments(std::span<const char* const>(argv + 1, argc > 1 ? argc - 1 : 0));
    if (!invocation) return fail(invocation.error().message);
    if (invocation->help) {
        std::fputs(chgr::usageText().c_str(), stdout);
        return 0;
    }
    chgr::Session session(invocation->device, invocation->initiator);
    for (const chgr::Step& step : invocation->steps) {
        const chgr::CommandInfo* info = chgr::findCommand(step.command);
        auto done = info->handler(session, step);
        std::fflush(stdout);
        if (!done) {
            // What the commands before it printed stays one JSON text.
            session.flushJson();
            std::fflush(stdout);
            // A change the simulated library could not save is one line, not
            // the hardware error the device answered for it.
            if (auto unsaved = session.saveFailure()) return fail(*unsaved);
            if (auto report = session.takeSenseReport()) std::fputs(report->c_str(), stderr);
            return fail(done.error().message);
        }
    }
    session.flushJson();
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output; check the disk or the pipe");
}
