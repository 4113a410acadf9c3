// loadStateFile for chgr: the reader module is loaded the first time a state
// file is read and stays loaded. It is found beside chgr (the executable's
// run path: the build folder, or lib/chgr of the installation).
#include <dlfcn.h>

#include <string>
#include <string_view>

#include "host/untrusted_text.h"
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

host::Result<ChgrLoadStateFile> stateReader() {
    void* module = ::dlopen(CHGR_STATE_READER, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        const std::string_view why = error ? error : "no reason given";
        if (outOfMemory(why)) return host::Error{std::string(kOutOfMemoryWhileReading)};
        return host::Error{std::string("the state file reader " CHGR_STATE_READER " cannot be loaded (") +
                           host::shownText(why) + "); reinstall chgr"};
    }
    void* entry = ::dlsym(module, kLoadStateFileSymbol);
    if (!entry) {
        return host::Error{std::string("the state file reader " CHGR_STATE_READER
                                       " is not the one this chgr was built with; reinstall chgr")};
    }
    return reinterpret_cast<ChgrLoadStateFile>(entry);
}

}  // namespace

host::Result<LibraryState> loadStateFile(const std::filesystem::path& path) {
    auto reader = stateReader();
    if (!reader) return host::Error{shownPath(path) + ": " + reader.error().message};
    host::Result<LibraryState> state = host::Error{shownPath(path) + ": the state file reader gave no answer"};
    (*reader)(&path, &state);
    return state;
}

}  // namespace sim
