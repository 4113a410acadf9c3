/*
 * Opens the device on first need and hands it to the commands of one run. open() leaves it in
 * opened_; library() moves it on into library_, so later calls reuse whichever is set. simulated_
 * is a borrowed pointer that lives only as long as that device. JSON documents collect in json_
 * until flushJson() prints them together.
 */
#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "echo.h"
#include "format.h"
#include "messages.h"
#include "sim/library.h"

namespace chgr {

Session::Session(std::optional<std::string> deviceFlag, std::optional<std::string> initiator)
    : deviceFlag_(std::move(deviceFlag)), initiator_(std::move(initiator)) {}

host::Result<void> Session::open() {
    if (opened_ || library_) return {};
    auto choice = chooseDevice(deviceFlag_);
    if (!choice) return choice.error();
    if (choice->isDefault) {
        // A run that names no library must not pass for one on a real library.
        const auto path = simulatedPath(choice->name).value_or("");
        printErr("chgr: no library named (-f, $CHANGER, $TAPE, /dev/changer); using the simulated library " +
                 printable(path.string()) + "\n");
    }
    choice->initiator = initiator_;
    auto device = openDevice(*choice);
    if (!device) return device.error();
    // Copied out before the device is moved away on the next line.
    simulated_ = device->simulated;
    opened_ = std::move(device.value());
    return {};
}

host::Result<Library*> Session::library(const Step& step) {
    if (!library_) {
        if (auto r = open(); !r) return r.error();
        auto lib = Library::start(std::move(*opened_), step.flags.trace);
        // A moved-from optional still counts as set; without the reset, open() would take it for
        // an open device after a failed start.
        opened_.reset();
        if (!lib) {
            simulated_ = nullptr;  // it went with the device
            return lib.error();
        }
        library_ = std::move(lib.value());
        // A library that did not start is kept, so later calls report the same failure without
        // opening the device again.
        if (!library_->started()) {
            if (auto sense = library_->recorder().takeSense()) startReport_ = senseReport(*sense);
        }
    }
    if (!library_->started()) {
        return host::Error{library_->name() + ": the library did not start: " + library_->startFailure()};
    }
    // Set on each call, since steps of one run may differ in their trace flag.
    library_->recorder().setPrinting(step.flags.trace);
    return library_.get();
}

host::Result<sim::Library*> Session::simulated(const Step&) {
    if (auto r = open(); !r) return r.error();
    if (simulated_ == nullptr) {
        // open() succeeded, so if library_ is empty, opened_ is set.
        std::string name = library_ ? library_->name() : opened_->name;
        return host::Error{name + " is not a simulated library; the sim commands work on sim:PATH only"};
    }
    return simulated_;
}

void Session::print(const std::string& text) { printOut(text); }

void Session::printJson(std::string document) { json_.push_back(std::move(document)); }

// A single document is printed unchanged and must bring its own newline. Two or more are parsed,
// so each must be valid JSON, and printed as one array.
void Session::flushJson() {
    if (json_.size() == 1) print(json_.front());
    if (json_.size() > 1) {
        auto all = nlohmann::json::array();
        for (const std::string& document : json_) all.push_back(nlohmann::json::parse(document));
        print(all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    json_.clear();
}

// Asks about stderr, so redirecting stdout alone does not turn progress off.
bool Session::progressWanted() const { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> Session::takeSenseReport() {
    // The start report goes first, and the exchange empties it so that it is returned once.
    if (startReport_) return std::exchange(startReport_, std::nullopt);
    if (!library_) return std::nullopt;
    auto sense = library_->recorder().takeSense();
    if (!sense) return std::nullopt;
    return senseReport(*sense);
}

std::optional<std::string> Session::saveFailure() const {
    if (simulated_ == nullptr) return std::nullopt;
    auto error = simulated_->lastSaveError();
    if (!error) return std::nullopt;
    const std::string todo = simulated_->writable()
                                 ? "check the disk and the directory, then retry"
                                 : "make the directory writable or use -f sim:PATH elsewhere";
    return *error + "; " + todo;
}

}  // namespace chgr
