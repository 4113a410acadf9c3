// Whole-miniport fuzzer: each input is a session of requests through the
// class driver against a device whose every answer comes from the input
// (see miniport_input.h for the format), and whose pool may run dry at any
// allocation the input picks. After every request: no sanitizer
// report, no pool block outstanding, the answer length within the output
// room and set only on success, nothing written past the room or into the
// buffer of a failed request, and the per-device record sound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "miniport_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzinput::play(std::span(data, size));
    return 0;
}
