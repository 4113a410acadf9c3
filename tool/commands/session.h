// One chgr run: the library its commands share (opened when the first
// command needs it, and kept open, with the simulated library's lock, until
// the run ends) and the outputs. The miniport is started on the library only
// when a command needs the changer: the simulated library's own commands
// work on it directly, so they take none of its unit attentions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device.h"
#include "base/result.h"
#include "json_writer.h"
#include "step.h"

namespace chgr {

class Session {
public:
    Session(std::optional<std::string> deviceFlag, std::optional<std::string> initiator,
            std::optional<std::string> miniportImage = std::nullopt);

    // The library, opened and started on first use, with the step's flags applied.
    base::Result<Library*> library(const Step& step);
    // The simulated library, opened but not started when no command has needed the changer yet.
    base::Result<sim::Library*> simulated(const Step& step);

    // -f DEVICE as given, for a command that opens the library its own way.
    const std::optional<std::string>& deviceFlag() const { return deviceFlag_; }

    void print(std::string_view text);
    // The JSON documents of the run: one is printed as it is, several as one
    // JSON array of them, in order. `expectJsonDocuments` says how many the
    // commands will print, so that each is written where it belongs as it
    // is made: a single document, or any after the first, goes to standard
    // output as it grows; the first of several is kept until the second
    // begins, as a run that fails after it prints it alone.
    void expectJsonDocuments(std::size_t count) { jsonExpected_ = count; }
    // A writer for the next document; write one value with it before asking again.
    JsonWriter jsonDocument();
    void flushJson();
    // Progress goes to a terminal only, never into a pipe or a file.
    bool progressWanted() const;
    // The request-sense report of the last failed request, once.
    std::optional<std::string> takeSenseReport();
    // A simulated library that could not save a change: the one line that
    // says so, which stands for the device's hardware error.
    std::optional<std::string> saveFailure() const;

private:
    base::Result<void> open();

    std::optional<std::string> deviceFlag_;
    std::optional<std::string> initiator_;
    std::optional<std::string> miniportImage_;
    std::optional<OpenedDevice> opened_;  // until the miniport starts on it
    sim::Library* simulated_ = nullptr;
    std::unique_ptr<Library> library_;
    std::optional<std::string> startReport_;  // the sense report of a device that did not start
    std::size_t jsonExpected_ = 1;
    std::size_t jsonDocuments_ = 0;
    std::string json_;  // the kept first document, or what is not yet printed
};

}  // namespace chgr
