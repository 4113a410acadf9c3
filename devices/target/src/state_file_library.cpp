#include <array>

#include "sim/library.h"
#include "target/server.h"

namespace target {
namespace {

// Long enough for a chgr run on the same file to finish its commands.
constexpr std::uint32_t kLockWaitMilliseconds = 2000;
constexpr auto kReleaseAfter = std::chrono::milliseconds(100);

// The power on of each new nexus is the target's; the library keeps only
// the attentions its operator actions queued.
sim::OpenOptions openOptions() {
    return sim::OpenOptions{.powerOnAttention = false, .lockWaitMilliseconds = kLockWaitMilliseconds};
}

host::Result<std::unique_ptr<sim::Library>> openLibrary(const std::filesystem::path& path) {
    return sim::Library::open(path, openOptions());
}

}  // namespace

StateFileLibrary::StateFileLibrary(std::filesystem::path stateFile, std::function<void(const std::string&)> log)
    : stateFile_(std::move(stateFile)), log_(std::move(log)) {}

StateFileLibrary::~StateFileLibrary() = default;

host::Result<void> StateFileLibrary::check() {
    if (auto taken = take(); !taken) return taken;
    release();
    return {};
}

host::Result<void> StateFileLibrary::take() {
    if (held_) return {};
    if (!library_) {
        auto library = openLibrary(stateFile_);
        if (!library) return library.error();
        library_ = std::move(library.value());
    } else if (auto relocked = library_->relock(openOptions()); !relocked) {
        return relocked;
    }
    held_ = true;
    return {};
}

host::ScsiReply StateFileLibrary::execute(const host::ScsiCommand& command) {
    const bool wasHeld = held_;
    if (auto taken = take(); !taken) {
        // Busy while another run holds the file: the initiator retries.
        const std::string& problem = taken.error().message;
        if (problem != lastProblem_ && log_) log_(problem);
        lastProblem_ = problem;
        if (taken.error().code == sim::kStateFileInUse) return host::ScsiReply::busy();
        return host::ScsiReply::checkCondition(0x04, 0x44, 0x00);  // HARDWARE ERROR, internal target failure
    }
    if (!wasHeld) lastProblem_.clear();
    lastUse_ = std::chrono::steady_clock::now();
    host::ScsiReply reply = library_->execute(command);
    if (auto unsaved = library_->lastSaveError(); unsaved && *unsaved != lastProblem_ && log_) {
        log_(*unsaved);
        lastProblem_ = *unsaved;
    }
    return reply;
}

void StateFileLibrary::idle(std::chrono::steady_clock::time_point now) {
    if (held_ && now - lastUse_ >= kReleaseAfter) release();
}

void StateFileLibrary::release() {
    if (held_) library_->unlock();
    held_ = false;
}

}  // namespace target
