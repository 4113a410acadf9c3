#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "echo.h"
#include "format.h"
#include "messages.h"
#include "sim/library.h"

namespace chgr {

Session::Session(std::optional<std::string> deviceFlag, std::optional<std::string> initiator,
                 std::optional<std::string> miniportImage)
    : deviceFlag_(std::move(deviceFlag)), initiator_(std::move(initiator)), miniportImage_(std::move(miniportImage)) {}

base::Result<void> Session::open() {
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
    simulated_ = device->simulated;
    opened_ = std::move(device.value());
    return {};
}

base::Result<Library*> Session::library(const Step& step) {
    if (!library_) {
        if (auto r = open(); !r) return r.error();
        auto lib = Library::start(std::move(*opened_), step.flags.trace, miniportImage_.value_or(""));
        opened_.reset();
        if (!lib) {
            simulated_ = nullptr;  // it went with the device
            return lib.error();
        }
        library_ = std::move(lib.value());
        if (!library_->started()) {
            if (auto sense = library_->recorder().takeSense()) startReport_ = senseReport(*sense);
        }
    }
    if (!library_->started()) {
        return base::Error{chgr::quoted(library_->name()) + ": the library did not start: " + library_->startFailure()};
    }
    library_->recorder().setPrinting(step.flags.trace);
    return library_.get();
}

base::Result<sim::Library*> Session::simulated(const Step&) {
    if (auto r = open(); !r) return r.error();
    if (simulated_ == nullptr) {
        std::string name = chgr::quoted(library_ ? library_->name() : opened_->name);
        return base::Error{name + " is not a simulated library; the sim commands work on sim:PATH only"};
    }
    return simulated_;
}

void Session::print(std::string_view text) { printOut(text); }

namespace {

// The first of several documents was written one level deep, after "[\n  ",
// for the array; a run that ended after it prints it alone, as a document.
// No newline is inside a JSON string, so each one starts a line of the
// layout and its indent is two spaces too deep.
std::string alone(std::string_view nested) {
    constexpr std::string_view kOpening = "[\n  ";
    nested.remove_prefix(kOpening.size());
    std::string out;
    out.reserve(nested.size());
    for (std::size_t at = 0; at < nested.size();) {
        std::size_t newline = nested.find('\n', at);
        if (newline == std::string_view::npos) newline = nested.size() - 1;
        out.append(nested.substr(at, newline + 1 - at));
        at = newline + 1;
        if (nested.substr(at, 2) == "  ") at += 2;
    }
    return out;
}

// A long text through the output's writer a line-ended piece at a time, so
// that no copy of the whole of it is made on the way out.
void printInPieces(std::string_view text) {
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    while (!text.empty()) {
        std::size_t end = text.find('\n', std::min(kPiece, text.size() - 1));
        end = end == std::string_view::npos ? text.size() : end + 1;
        printOut(text.substr(0, end));
        text.remove_prefix(end);
    }
}

}  // namespace

JsonWriter Session::jsonDocument() {
    auto spill = [this](std::string_view text) { print(text); };
    const bool several = jsonExpected_ > 1;
    ++jsonDocuments_;
    if (!several) return JsonWriter(json_, 0, spill);
    if (jsonDocuments_ == 1) {
        json_ = "[\n  ";
        return JsonWriter(json_, 1);
    }
    // A second document: the first goes out now rather than be carried
    // in front of this one.
    if (jsonDocuments_ == 2) {
        printInPieces(json_);
        json_.clear();
        json_.shrink_to_fit();
    }
    json_ += ",\n  ";
    return JsonWriter(json_, 1, spill);
}

void Session::flushJson() {
    if (jsonDocuments_ == 0) return;
    if (jsonExpected_ > 1 && jsonDocuments_ == 1) {
        printInPieces(alone(json_));
    } else {
        printInPieces(json_);
    }
    print(jsonExpected_ > 1 && jsonDocuments_ > 1 ? "\n]\n" : "\n");
    json_.clear();
    jsonDocuments_ = 0;
}

bool Session::progressWanted() const { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> Session::takeSenseReport() {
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
