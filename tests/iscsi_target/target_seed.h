// The target as fuzz_target sets it up from its first input byte, shared by
// the fuzzer and the seed recorder so that a recorded session replays the
// same (the CHAP challenge comes from a counter, not from chance).
#pragma once

#include <cstdint>
#include <memory>

#include "pdu_initiator.h"

namespace target_test {

inline constexpr std::uint8_t kSeedChap = 0x01;       // the target wants CHAP
inline constexpr std::uint8_t kSeedAllowList = 0x02;  // only another initiator is allowed
inline constexpr const char* kSeedChapUser = "backup";
inline constexpr const char* kSeedChapSecret = "secret-of-sixteen";

class SeedTarget {
public:
    explicit SeedTarget(std::uint8_t settings) {
        target::Settings s;
        if (settings & kSeedChap) s.chap = target::ChapAccount{kSeedChapUser, kSeedChapSecret};
        if (settings & kSeedAllowList) s.allowed = {"iqn.2026-12.org.example:other"};
        auto library = sim::Library::inMemory(sim::defaultShape());
        unit_ = std::make_unique<LibraryUnit>(std::move(library.value()));
        portal_ = std::make_unique<target::Portal>(
            std::move(s), *unit_, [](const std::string&) {},
            [this](std::span<std::uint8_t> bytes) {
                for (auto& b : bytes) b = next_++;
            });
        connection_ = std::make_unique<target::Connection>(*portal_, "127.0.0.1:50000", "127.0.0.1:3260");
    }
    target::Connection& connection() { return *connection_; }
    target::Portal& portal() { return *portal_; }

private:
    std::uint8_t next_ = 0;
    std::unique_ptr<LibraryUnit> unit_;
    std::unique_ptr<target::Portal> portal_;
    std::unique_ptr<target::Connection> connection_;
};

}  // namespace target_test
