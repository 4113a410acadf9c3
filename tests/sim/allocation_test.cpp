// Reading a state file when memory runs out: each allocation the reading
// makes fails in turn, and every one ends in a refusal of one line, never in
// an exception that would end the program.
#include <cstdlib>
#include <new>

#include "initiator.h"
#include "model.h"

namespace {

// The allocation, counted from 1, that fails; 0: none.
thread_local std::size_t failingAllocation = 0;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (failingAllocation != 0 && ++allocations == failingAllocation) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form, so that what one allocates the other frees. Not inlined: seen
// through, a delete expression's free() looks to the compiler like the
// release of memory from another allocator.
[[gnu::noinline]] void* operator new(std::size_t size) { return allocate(size); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return allocate(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace simtest {
namespace {

TEST(StateFileMemory, EveryFailedAllocationWhileReadingIsOneLine) {
    TempDir dir;
    const auto path = dir / "lib.json";
    ASSERT_TRUE(sim::Library::open(path).ok());
    // The first read in a process lets simdjson pick the code for this
    // processor once, which allocates inside its library, where nothing can
    // pass a failure on; the reads after it are what this test is about.
    ASSERT_TRUE(sim::loadStateFile(path).ok());
    std::size_t failed = 0;
    for (std::size_t n = 1;; ++n) {
        allocations = 0;
        failingAllocation = n;
        std::optional<base::Result<sim::LibraryState>> read;
        try {
            read.emplace(sim::loadStateFile(path));
        } catch (const std::bad_alloc&) {
            failingAllocation = 0;
            FAIL() << "allocation " << n << " escaped the reader";
        }
        const bool reached = allocations >= n;
        failingAllocation = 0;
        if (!reached) {
            EXPECT_TRUE(read->ok()) << read->error().message;
            break;
        }
        if (!read->ok()) {
            ++failed;
            EXPECT_EQ(read->error().message,
                      "'" + path.string() + "': out of memory while reading it; close other programs or raise the memory "
                                      "limit (ulimit -v), then retry")
                << "allocation " << n;
        }
    }
    EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace simtest
