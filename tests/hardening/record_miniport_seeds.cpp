// Writes the whole-miniport fuzzer's seed corpus: one file per session of
// seed_sessions.cpp, named after it, into the folder given.
//   record_miniport_seeds fuzz/corpus/miniport
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "seed_sessions.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_miniport_seeds FOLDER (the seed corpus, e.g. fuzz/corpus/miniport)\n");
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    // The error_code overload reports a failure here instead of throwing. A folder that exists
    // already is no error, so the corpus can be written again in place.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "record_miniport_seeds: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    for (const hardening::RecordedSeed& seed : hardening::recordSeeds()) {
        const std::filesystem::path file = folder / seed.name;
        // Truncation replaces the seed of an earlier run, so a shorter recording keeps no tail of
        // the old one.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.input.data()), static_cast<std::streamsize>(seed.input.size()));
        // A stream that failed to open stays in the failed state through write(), so this one test
        // covers both steps.
        if (!out) {
            std::fprintf(stderr, "record_miniport_seeds: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes, %zu requests\n", file.c_str(), seed.input.size(), seed.statuses.size());
    }
    return 0;
}
