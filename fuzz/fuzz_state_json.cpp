// Feeds arbitrary bytes to the state file's two JSON readers: the fast one
// must take exactly the texts nlohmann's parser takes and read the same
// values from them; a disagreement aborts with the input kept. Under
// AddressSanitizer neither may read outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json_tape.h"

namespace {

using sim::jsontape::Tape;
using sim::jsontape::Type;
using sim::jsontape::Value;

bool sameTapes(const Tape& fast, const Tape& checked) {
    if (fast.nodes.size() != checked.nodes.size()) return false;
    for (std::uint32_t i = 0; i < fast.nodes.size(); ++i) {
        const auto& a = fast.nodes[i];
        const auto& b = checked.nodes[i];
        if (a.type != b.type || a.truth != b.truth) return false;
        if (a.type == Type::String ? Value(fast, i).string() != Value(checked, i).string()
                                   : a.extent != b.extent || a.value != b.value) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past its end is caught.
    const std::vector<char> bytes(data, data + size);
    const std::string_view text(bytes.data(), bytes.size());
    auto fast = sim::jsontape::readFast(text);
    auto checked = sim::jsontape::readChecked(text);
    if (fast.has_value() != checked.ok()) std::abort();
    if (fast && !sameTapes(*fast, checked.value())) std::abort();
    return 0;
}
