#include "session.h"

#include <unistd.h>

#include <cstdio>

#include "messages.h"

namespace chgr {

Session::Session(std::optional<std::string> deviceFlag) : deviceFlag_(std::move(deviceFlag)) {}

host::Result<Library*> Session::library(const Step& step) {
    if (!library_) {
        auto choice = chooseDevice(deviceFlag_);
        if (!choice) return choice.error();
        auto lib = Library::open(*choice);
        if (!lib) return lib.error();
        library_ = std::move(lib.value());
    }
    library_->changer().setTrace(step.flags.trace);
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
    if (!library_) return std::nullopt;
    auto sense = library_->changer().takeSense();
    if (!sense) return std::nullopt;
    return senseReport(*sense);
}

}  // namespace chgr
