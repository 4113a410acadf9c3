// The iSCSI target's parser and session logic on any byte stream: the first
// byte picks the target's settings (tests/iscsi_target/target_seed.h) and how the
// stream is cut into reads, the rest is what an initiator sends, login
// included. Whatever comes, the connection keeps its bounds: its input and
// output stay within what one PDU and one answer need, and an idle
// connection holds no input room.
#include <cstddef>
#include <cstdint>

#include "target_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t settings = data[0];
    // Reads of 1 to 64 bytes, or as much as the connection takes.
    const std::size_t cut = (settings >> 2) == 0 ? target::kMaxReadChunk : (settings >> 2);
    target_test::SeedTarget seed(settings);
    target::Connection& connection = seed.connection();
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    std::size_t turns = 0;
    while (!connection.finished()) {
        // Every few reads the target's idle ping goes out, as the server's timer sends it.
        if (++turns % 7 == 0) connection.ping();
        // Every third turn the answers wait, as for an initiator slow to
        // read them, while the connection takes its turns.
        const bool drain = turns % 3 != 0;
        while (connection.hasWork() || (drain && !connection.output().empty())) {
            if (drain) connection.sent(connection.output().size());
            connection.resume();
        }
        const std::size_t room = connection.readRoom();
        if (stream.empty()) break;
        if (room == 0) {
            if (drain) break;
            continue;
        }
        const std::size_t n = std::min({cut, room, stream.size()});
        connection.receive(stream.first(n));
        stream = stream.subspan(n);
        if (connection.backlog() > target::kOutputBacklog + target::kMaxDataIn + (1u << 20)) __builtin_trap();
        if (!connection.midPdu() && connection.inputBytes() != 0) __builtin_trap();
    }
    return 0;
}
