// Pool accounting behind ChangerClassAllocatePool / ChangerClassFreePool.
// Every outstanding block is tracked so that tests can check that a request
// released all it took, and any allocation can be made to fail. The history
// of allocation calls is kept only while a test records it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/class_driver.h"

namespace host {
namespace {

// Cache-aligned pool is aligned to a cache line; the others like malloc.
constexpr std::size_t kCacheLine = 64;

std::size_t alignmentOf(POOL_TYPE type) {
    return type == NonPagedPoolCacheAligned ? kCacheLine : alignof(std::max_align_t);
}

[[noreturn]] void poolFault(const char* what, const void* block) {
    std::fprintf(stderr, "host: miniport fault: %s (%p)\n", what, block);
    std::abort();
}

}  // namespace

struct Pool::State {
    struct Block {
        POOL_TYPE type;
        ULONG bytes;
    };

    mutable std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
    std::vector<PoolRequest> history;
    int recordings = 0;  // history is kept while this is not zero
    std::uint64_t attempts = 0;
    std::uint64_t allocations = 0;
    // Attempt numbers (1-based since reset) at which allocations fail; 0: never.
    std::uint64_t failAt = 0;
    std::uint64_t failFromAttempt = 0;

    bool shouldFail(std::uint64_t attempt) const {
        return attempt == failAt || (failFromAttempt != 0 && attempt >= failFromAttempt);
    }
};

Pool::Pool() : state_(std::make_unique<State>()) {}

Pool& Pool::instance() {
    static Pool pool;
    return pool;
}

void Pool::reset() {
    std::lock_guard lock(state_->mutex);
    for (auto& [block, info] : state_->blocks) {
        std::free(block);
    }
    state_->blocks.clear();
    state_->history.clear();
    state_->attempts = 0;
    state_->allocations = 0;
    state_->failAt = 0;
    state_->failFromAttempt = 0;
}

void Pool::failNth(std::uint64_t n) {
    std::lock_guard lock(state_->mutex);
    state_->failAt = n == 0 ? 0 : state_->attempts + n;
}

void Pool::failFrom(std::uint64_t n) {
    std::lock_guard lock(state_->mutex);
    state_->failFromAttempt = n == 0 ? 0 : state_->attempts + n;
}

std::uint64_t Pool::outstanding() const {
    std::lock_guard lock(state_->mutex);
    return state_->blocks.size();
}

std::uint64_t Pool::outstanding(POOL_TYPE type) const {
    std::lock_guard lock(state_->mutex);
    std::uint64_t count = 0;
    for (const auto& [block, info] : state_->blocks) {
        count += info.type == type ? 1 : 0;
    }
    return count;
}

std::uint64_t Pool::allocations() const {
    std::lock_guard lock(state_->mutex);
    return state_->allocations;
}

std::uint64_t Pool::attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
}

std::vector<PoolRequest> Pool::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->history;
}

Pool::Recording::Recording(Pool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.state_->mutex);
    ++pool_.state_->recordings;
}

Pool::Recording::~Recording() {
    std::lock_guard lock(pool_.state_->mutex);
    if (--pool_.state_->recordings == 0) {
        pool_.state_->history = {};  // releases the memory too
    }
}

void* Pool::allocate(POOL_TYPE type, ULONG bytes) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t attempt = ++state_->attempts;
    void* block = nullptr;
    if (!state_->shouldFail(attempt)) {
        // aligned_alloc wants a size that is a multiple of the alignment, and
        // a zero-byte request still gets a block of its own.
        const std::size_t alignment = alignmentOf(type);
        const std::size_t rounded = (std::size_t{bytes} + alignment) / alignment * alignment;
        block = std::aligned_alloc(alignment, rounded);
    }
    if (state_->recordings != 0) {
        state_->history.push_back({type, bytes, block != nullptr});
    }
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, kPoolGarbageByte, bytes);
    state_->blocks.emplace(block, State::Block{type, bytes});
    ++state_->allocations;
    return block;
}

void Pool::free(void* block) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->blocks.find(block);
    if (found == state_->blocks.end()) {
        poolFault("ChangerClassFreePool of a block the pool did not hand out, or freed twice", block);
    }
    state_->blocks.erase(found);
    std::free(block);
}

}  // namespace host
