// loadStateFile for chgr: the reader module is loaded the first time a state
// file is read and stays loaded.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/untrusted_text.h"
#include "state_reader_api.h"

namespace sim {

namespace {

// glibc's loader says so in words only (errno is left alone): mapping the
// module, simdjson or the C++ runtime fails under a memory limit like any
// allocation of the reading, and is answered as one.
bool outOfMemory(std::string_view why) {
    return why.find("failed to map segment") != std::string_view::npos ||
           why.find("annot allocate memory") != std::string_view::npos;
}

// The module's place: ../LIBDIR/chgr/ from chgr's own folder, found through
// /proc/self/exe rather than the run path, which a sanitizer's interposed
// dlopen does not see. Without /proc, the loader's own search.
std::string modulePath() {
    std::error_code failed;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed || program.empty()) return CHGR_STATE_READER;
    return (program.parent_path() / ".." / CHGR_STATE_READER_DIR / CHGR_STATE_READER).string();
}

base::Result<ChgrLoadStateFile> stateReader() {
    // Symbols bound as they are first called, as a program's libraries are:
    // binding all of the C++ runtime's up front took a third of a status of
    // a small library. The versions the module needs are checked at loading
    // either way.
    void* module = ::dlopen(modulePath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        const std::string_view why = error ? error : "no reason given";
        if (outOfMemory(why)) return base::Error{std::string(kOutOfMemoryWhileReading)};
        return base::Error{std::string("the state file reader " CHGR_STATE_READER " cannot be loaded (") +
                           base::shownText(why) + "); reinstall chgr"};
    }
    void* entry = ::dlsym(module, kLoadStateFileSymbol);
    if (!entry) {
        return base::Error{std::string("the state file reader " CHGR_STATE_READER
                                       " is not the one this chgr was built with; reinstall chgr")};
    }
    return reinterpret_cast<ChgrLoadStateFile>(entry);
}

}  // namespace

base::Result<LibraryState> loadStateFile(const std::filesystem::path& path) {
    auto reader = stateReader();
    if (!reader) return base::Error{shownPath(path) + ": " + reader.error().message};
    base::Result<LibraryState> state = base::Error{shownPath(path) + ": the state file reader gave no answer"};
    (*reader)(&path, &base::Secrets::ofThisRun(), &state);
    return state;
}

}  // namespace sim
