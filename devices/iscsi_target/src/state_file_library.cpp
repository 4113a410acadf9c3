#include <array>
#include <utility>

#include "sim/library.h"
#include "iscsi_target/server.h"
#include "scsi/sense.h"

namespace target {
namespace {

base::ScsiReply checkCondition(scsi::Sense condition) {
    return base::ScsiReply::checkCondition(condition.key, condition.asc, condition.ascq);
}

// Long enough for a chgr run on the same file to finish its commands.
constexpr std::uint32_t kLockWaitMilliseconds = 2000;

// The power on of each new nexus is the target's; the library keeps only
// the attentions its operator actions queued. The server takes the lock
// again at each turn, and a run waiting for it goes first.
sim::OpenOptions openOptions() {
    return sim::OpenOptions{.powerOnAttention = false,
                            .lockWaitMilliseconds = kLockWaitMilliseconds,
                            .createMissing = false,
                            .giveWayToWaiters = true};
}

base::Result<std::unique_ptr<sim::Library>> openLibrary(const std::filesystem::path& path) {
    return sim::Library::open(path, openOptions());
}

}  // namespace

StateFileLibrary::StateFileLibrary(std::filesystem::path stateFile, std::function<void(const std::string&)> log)
    : stateFile_(std::move(stateFile)), log_(std::move(log)) {}

StateFileLibrary::~StateFileLibrary() = default;

base::Result<void> StateFileLibrary::check() {
    if (auto taken = take(); !taken) return taken;
    release();
    return {};
}

base::Result<void> StateFileLibrary::take() {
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

base::ScsiReply StateFileLibrary::execute(const base::ScsiCommand& command) {
    if (auto taken = take(); !taken) {
        takeFailed_ = true;
        // Busy while another run holds the file: the initiator retries.
        const std::string& problem = taken.error().message;
        if (problem != lastProblem_ && log_) log_(problem);
        lastProblem_ = problem;
        if (taken.error().code == sim::kStateFileInUse) return base::ScsiReply::busy();
        // No state file: the library is not there until one is put back.
        if (taken.error().code == sim::kStateFileMissing) return checkCondition(scsi::kLogicalUnitNotReady);
        return checkCondition(scsi::kInternalFailure);
    }
    // A problem that went away is logged again if it comes back.
    if (std::exchange(takeFailed_, false)) lastProblem_.clear();
    base::ScsiReply reply = library_->execute(command);
    if (auto unsaved = library_->lastSaveError(); unsaved && *unsaved != lastProblem_ && log_) {
        log_(*unsaved);
        lastProblem_ = *unsaved;
    }
    return reply;
}

void StateFileLibrary::release() {
    if (held_) library_->unlock();
    held_ = false;
}

}  // namespace target
