#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "messages.h"

namespace chgr {

Session::Session(std::optional<std::string> deviceFlag, std::optional<std::string> initiator)
    : deviceFlag_(std::move(deviceFlag)), initiator_(std::move(initiator)) {}

host::Result<Library*> Session::library(const Step& step) {
    if (!library_) {
        auto choice = chooseDevice(deviceFlag_);
        if (!choice) return choice.error();
        choice->initiator = initiator_;
        auto lib = Library::open(*choice, step.flags.trace);
        if (!lib) return lib.error();
        if (!(*lib)->started()) {
            if (auto sense = (*lib)->recorder().takeSense()) startReport_ = senseReport(*sense);
            return host::Error{(*lib)->name() + ": the library did not start: " + statusMessage((*lib)->startStatus())};
        }
        library_ = std::move(lib.value());
    }
    library_->recorder().setPrinting(step.flags.trace);
    return library_.get();
}

host::Result<sim::Library*> Session::simulated(const Step& step) {
    auto lib = library(step);
    if (!lib) return lib.error();
    if ((*lib)->simulated() == nullptr) {
        return host::Error{(*lib)->name() + " is not a simulated library; the sim commands work on sim:PATH only"};
    }
    return (*lib)->simulated();
}

void Session::print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool Session::progressWanted() const { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> Session::takeSenseReport() {
    if (startReport_) return std::exchange(startReport_, std::nullopt);
    if (!library_) return std::nullopt;
    auto sense = library_->recorder().takeSense();
    if (!sense) return std::nullopt;
    return senseReport(*sense);
}

}  // namespace chgr
