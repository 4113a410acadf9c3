// chgr: a command-line tool for tape libraries, a drop-in for mtx in backup
// scripts, that reaches the library only through the changer class driver
// and the miniport's entry table.
#include <malloc.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "arguments.h"
#include "base/untrusted_text.h"
#include "commands.h"
#include "echo.h"
#include "handlers.h"
#include "session.h"

namespace {

int fail(const std::string& message) {
    chgr::printFailure(message);
    return 1;
}

// What the commands printed must have reached standard output: a run whose
// output was lost has not done its job, whatever the library said.
int failIfOutputLost() {
    auto lost = chgr::flushOut();
    return lost ? fail(*lost) : 0;
}

// A run of a few commands keeps its large buffers in the heap rather than in
// mappings of their own: the state file's text and the JSON parser's buffers,
// freed once the library is read, are then reused by the inventory and the
// output instead of being unmapped and other pages faulted in, which cost a
// fifth of a large library's status. The heap's free top is still given back.
// A server runs for long and sees requests of every size, so it keeps the
// allocator's own choice, which returns a large buffer when it is freed.
void keepLargeBuffersInHeap(const chgr::Invocation& invocation) {
    if (std::ranges::any_of(invocation.steps, [](const chgr::Step& step) { return step.command == "serve"; })) return;
    // The largest threshold the allocator accepts; a larger buffer is mapped.
    constexpr int kLargestHeapBuffer = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBuffer);
}

int run(int argc, char** argv) {
    auto invocation = chgr::parseArguments(std::span<const char* const>(argv + 1, argc > 1 ? argc - 1 : 0));
    if (!invocation) return fail(invocation.error().message);
    keepLargeBuffersInHeap(*invocation);
    if (invocation->help) {
        chgr::printOut(chgr::usageText());
        return failIfOutputLost();
    }
    chgr::Session session(invocation->device, invocation->initiator, invocation->miniportImage);
    // Every command after --json prints one document (others are refused).
    session.expectJsonDocuments(static_cast<std::size_t>(
        std::ranges::count_if(invocation->steps, [](const chgr::Step& step) { return step.flags.json; })));
    for (const chgr::Step& step : invocation->steps) {
        const chgr::CommandInfo* info = chgr::findCommand(step.command);
        auto done = info->handler(session, step);
        if (!done) {
            // What the commands before it printed stays one JSON text.
            session.flushJson();
            if (int lost = failIfOutputLost()) return lost;
            // A change the simulated library could not save is one line, not
            // the hardware error the device answered for it.
            if (auto unsaved = session.saveFailure()) return fail(*unsaved);
            if (auto report = session.takeSenseReport()) chgr::printErr(*report);
            return fail(done.error().message);
        }
        // No further command runs once output is lost.
        if (int lost = failIfOutputLost()) return lost;
    }
    session.flushJson();
    return failIfOutputLost();
}

}  // namespace

int main(int argc, char** argv) {
    chgr::openStandardDescriptors();
    chgr::keepSecretsOfEnvironment();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory; close other programs or raise the memory limit (ulimit -v), then retry");
    } catch (const std::length_error&) {
        return fail("out of memory (a buffer larger than the system allows was asked for); check the input "
                    "files and the library, then retry");
    } catch (const std::exception& e) {
        return fail("stopped by an unexpected error, " + base::shownText(e.what()) +
                    "; nothing more was done: check with chgr status, and report it with the command line");
    } catch (...) {
        return fail("stopped by an unexpected error; nothing more was done: check with chgr status, and report it "
                    "with the command line");
    }
}
