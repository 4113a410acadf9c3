// The module that reads state files for chgr (see ../CMakeLists.txt): sim's
// own reader, behind one C entry point.
#include <new>

#include "state_reader_api.h"

extern "C" [[gnu::visibility("default")]] void chgr_load_state_file(const std::filesystem::path* path,
                                                                    const base::Secrets* secrets,
                                                                    base::Result<sim::LibraryState>* state) noexcept {
    try {
        base::Secrets::ofThisRun() = *secrets;
        *state = sim::loadStateFile(*path);
    } catch (...) {
        // loadStateFile answers a failed allocation itself; whatever else
        // escapes it ends here rather than in another C++ runtime.
        *state = base::Error{sim::shownPath(*path) + ": could not be read (the reader failed); retry, or fix the file"};
    }
}

static_assert(std::is_same_v<decltype(&chgr_load_state_file), ChgrLoadStateFile>);
