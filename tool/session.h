// One chgr run: the library its commands share (opened when the first
// command needs it, and kept open, with the simulated library's lock, until
// the run ends) and the outputs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "arguments.h"
#include "device.h"
#include "host/result.h"

namespace chgr {

class Session {
public:
    Session(std::optional<std::string> deviceFlag, std::optional<std::string> initiator);

    // The library, opened on first use, with the step's flags applied.
    host::Result<Library*> library(const Step& step);
    // The library if it is a simulated one.
    host::Result<sim::Library*> simulated(const Step& step);

    void print(const std::string& text);
    // Progress goes to a terminal only, never into a pipe or a file.
    bool progressWanted() const;
    // The request-sense report of the last failed request, once.
    std::optional<std::string> takeSenseReport();

private:
    std::optional<std::string> deviceFlag_;
    std::optional<std::string> initiator_;
    std::unique_ptr<Library> library_;
    std::optional<std::string> startReport_;  // the sense report of a device that did not start
};

}  // namespace chgr
