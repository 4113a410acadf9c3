#include <array>

#include "sim/library.h"
#include "target/server.h"

namespace target {
namespace {

// Long enough for a chgr run on the same file to finish its commands.
constexpr std::uint32_t kLockWaitMilliseconds = 2000;
constexpr auto kReleaseAfter = std::chrono::milliseconds(100);

host::Result<std::unique_ptr<sim::Library>> openLibrary(const std::filesystem::path& path) {
    // The power on of each new nexus is the target's; the library keeps only
    // the attentions its operator actions queued.
    return sim::Library::open(path, sim::OpenOptions{.powerOnAttention = false,
                                                     .lockWaitMilliseconds = kLockWaitMilliseconds});
}

}  // namespace

StateFileLibrary::StateFileLibrary(std::filesystem::path stateFile, std::function<void(const std::string&)> log)
    : stateFile_(std::move(stateFile)), log_(std::move(log)) {}

StateFileLibrary::~StateFileLibrary() = default;

host::Result<void> StateFileLibrary::check() {
    auto library = openLibrary(stateFile_);
    if (!library) return library.error();
    return {};
}

host::ScsiReply StateFileLibrary::execute(const host::ScsiCommand& command) {
    if (!open_) {
        auto library = openLibrary(stateFile_);
        if (!library) {
            // Busy while another run holds the file: the initiator retries.
            const std::string& problem = library.error().message;
            if (problem != lastProblem_ && log_) log_(problem);
            lastProblem_ = problem;
            if (problem.find("is in use by another run") != std::string::npos) return host::ScsiReply::busy();
            return host::ScsiReply::checkCondition(0x04, 0x44, 0x00);  // HARDWARE ERROR, internal target failure
        }
        lastProblem_.clear();
        open_ = std::move(library.value());
    }
    lastUse_ = std::chrono::steady_clock::now();
    host::ScsiReply reply = open_->execute(command);
    if (auto unsaved = open_->lastSaveError(); unsaved && *unsaved != lastProblem_ && log_) {
        log_(*unsaved);
        lastProblem_ = *unsaved;
    }
    return reply;
}

void StateFileLibrary::idle(std::chrono::steady_clock::time_point now) {
    if (open_ && now - lastUse_ >= kReleaseAfter) release();
}

void StateFileLibrary::release() { open_.reset(); }

}  // namespace target
