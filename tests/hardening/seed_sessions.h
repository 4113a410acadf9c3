// Sessions played against the simulated library whose real answers become
// the whole-miniport fuzzer's seed inputs: each session's requests and every
// answer the library gave, in the fuzzer's input format.
#pragma once

#include <mcd.h>

#include <string>
#include <vector>

namespace hardening {

struct RecordedSeed {
    std::string name;
    std::vector<std::uint8_t> input;  // the fuzzer's input format
    std::vector<NTSTATUS> statuses;   // of the start and of each step, as they happened
};

// Every session, played now against fresh in-memory libraries.
std::vector<RecordedSeed> recordSeeds();

}  // namespace hardening
