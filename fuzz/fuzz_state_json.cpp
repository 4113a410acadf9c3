// Feeds arbitrary bytes to the state file's reader. Its JSON reading must
// take exactly the texts nlohmann's parser takes, but for those it refuses on
// purpose (tests/sim/json_reference.h lists them), and read the same values
// from them; a text read as a library must be JSON by that rule and must read
// back the same after a save, and read the same whether cartridges in chgr's
// own form are taken directly or by every rule. A disagreement aborts with
// the input kept.
// Under AddressSanitizer nothing may read outside the text and its padding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json_reference.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past its end is caught.
    const std::vector<char> bytes(data, data + size);
    const std::string_view text(bytes.data(), bytes.size());
    static simdjson::ondemand::parser parser;
    if (!simtest::jsonDisagreement(parser, text).empty()) std::abort();
    auto state = sim::parseState(text);
    // Cartridges in chgr's own form are taken without the rules' machinery:
    // the rules alone must read every text the same.
    auto byRules = sim::parseState(text, sim::CartridgeReading::RulesOnly);
    if (state.ok() != byRules.ok()) std::abort();
    if (!state) {
        if (state.error().message != byRules.error().message) std::abort();
        return 0;
    }
    if (sim::serializeState(state.value()) != sim::serializeState(byRules.value())) std::abort();
    if (sim::json::problem(parser, sim::json::Text(text))) std::abort();
    const std::string saved = sim::serializeState(state.value());
    auto again = sim::parseState(saved);
    if (!again || sim::serializeState(again.value()) != saved) std::abort();
    return 0;
}
