// Pool accounting and fault injection, and the kernel's RtlCompareMemory.
#include <gtest/gtest.h>
#include <mcd.h>

#include <cstdint>
#include <ostream>
#include <cstring>
#include <thread>
#include <vector>

#include "host/class_driver.h"

namespace {

class PoolTest : public ::testing::Test {
protected:
    // The pool is one object for the whole process, so counters and fault rules would otherwise
    // carry over from one test to the next.
    void SetUp() override { pool.reset(); }
    void TearDown() override { pool.reset(); }

    // The outcome of n allocations from now, freeing each one at once.
    std::vector<bool> grants(int n) {
        std::vector<bool> granted;
        for (int i = 0; i < n; ++i) {
            void* block = ChangerClassAllocatePool(NonPagedPool, 88);
            granted.push_back(block != nullptr);
            // A refused allocation returns null and has nothing to free, but it still counts as an
            // attempt.
            if (block != nullptr) {
                ChangerClassFreePool(block);
            }
        }
        return granted;
    }

    host::Pool& pool = host::Pool::instance();
};

TEST_F(PoolTest, CountsOutstandingBlocksByType) {
    // Must stay alive until requests() is read, because the history goes away with the last
    // recording.
    const host::Pool::Recording recording = pool.recordRequests();
    void* srb = ChangerClassAllocatePool(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK));
    void* buffer = ChangerClassAllocatePool(NonPagedPoolCacheAligned, 24);
    void* other = ChangerClassAllocatePool(NonPagedPoolCacheAligned, 104);
    EXPECT_EQ(pool.outstanding(), 3u);
    EXPECT_EQ(pool.outstanding(NonPagedPool), 1u);
    EXPECT_EQ(pool.outstanding(NonPagedPoolCacheAligned), 2u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 64, 0u) << "cache-aligned pool";

    // Freed in a different order than allocated: the pool tracks blocks individually, not as a
    // stack.
    ChangerClassFreePool(buffer);
    ChangerClassFreePool(srb);
    ChangerClassFreePool(other);
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.allocations(), 3u);
    // Freeing leaves the history alone, so all three requests are still listed in allocation order
    // and index 1 is the 24-byte buffer.
    const std::vector<host::PoolRequest> requests = pool.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].type, NonPagedPoolCacheAligned);
    EXPECT_EQ(requests[1].bytes, 24u);
    EXPECT_TRUE(requests[1].granted);
}

TEST_F(PoolTest, NewBlocksHoldGarbageNotZeros) {
    auto* block = static_cast<std::uint8_t*>(ChangerClassAllocatePool(NonPagedPoolCacheAligned, 32));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(block[i], host::kPoolGarbageByte);
    }
    ChangerClassFreePool(block);
}

TEST_F(PoolTest, FailsTheNthAllocationFromNow) {
    const host::Pool::Recording recording = pool.recordRequests();
    grants(3);  // the rule counts from when it is set
    // Three attempts are already made, so the second from now is the fifth overall, index 4 in the
    // history. Of 3 + 4 = 7 attempts one is refused, which leaves 6 allocations.
    pool.failNth(2);
    EXPECT_EQ(grants(4), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(pool.attempts(), 7u);
    EXPECT_EQ(pool.allocations(), 6u);
    EXPECT_FALSE(pool.requests()[4].granted);
}

// A long-running host (the tool, a soak) allocates millions of times: the
// history grows only while a test records, and goes with the last recording.
TEST_F(PoolTest, KeepsTheHistoryOnlyWhileRecorded) {
    grants(3);
    EXPECT_TRUE(pool.requests().empty()) << "nothing recorded, nothing kept";
    {
        const host::Pool::Recording outer = pool.recordRequests();
        grants(2);
        {
            const host::Pool::Recording inner = pool.recordRequests();
            grants(1);
        }
        // Two requests from the outer block plus one from the inner.
        EXPECT_EQ(pool.requests().size(), 3u) << "the outer recording still runs";
        pool.reset();
        grants(1);
        EXPECT_EQ(pool.requests().size(), 1u) << "reset forgets the history but keeps recording";
    }
    EXPECT_TRUE(pool.requests().empty()) << "the last recording dropped the history";
    grants(2);
    EXPECT_TRUE(pool.requests().empty());
    // The reset inside the outer recording set the counter to zero; one attempt followed it there
    // and two came after the recording ended.
    EXPECT_EQ(pool.attempts(), 3u) << "the counters go on without a recording";
}

TEST_F(PoolTest, FailsEveryAllocationFromTheNthOn) {
    grants(2);
    // Counts from now like failNth, but stays in force: attempts 1 and 2 pass, 3 to 5 fail.
    // Setting it to 0 lifts the rule.
    pool.failFrom(3);
    EXPECT_EQ(grants(5), (std::vector<bool>{true, true, false, false, false}));
    pool.failFrom(0);
    EXPECT_EQ(grants(1), std::vector<bool>{true});
}

TEST_F(PoolTest, ResetReleasesWhatALeakyTestLeft) {
    ChangerClassAllocatePool(NonPagedPool, 16);
    // Would refuse the very next allocation, so the grant at the end shows that reset removed the
    // rule.
    pool.failFrom(1);
    pool.reset();
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.attempts(), 0u);
    EXPECT_EQ(grants(1), std::vector<bool>{true}) << "reset drops the fault rules";
}

TEST_F(PoolTest, KeepsCountAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                ChangerClassFreePool(ChangerClassAllocatePool(NonPagedPool, 88));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads times 200 rounds; an update lost between threads would show in either count.
    EXPECT_EQ(pool.attempts(), 800u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, FreeingABlockThePoolDidNotHandOutAborts) {
    // This style runs the death statement in a freshly started process instead of a bare fork,
    // which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int local = 0;
    EXPECT_DEATH(ChangerClassFreePool(&local), "did not hand out");
    // A block that was handed out and already returned gets its own message, distinct from an
    // address the pool never issued. The abort happens in the child process, so this one carries
    // on.
    void* block = ChangerClassAllocatePool(NonPagedPool, 8);
    ChangerClassFreePool(block);
    EXPECT_DEATH(ChangerClassFreePool(block), "freed twice");
}

struct CompareRow {
    const char* left;
    const char* right;
    SIZE_T length;
    SIZE_T equal;
};

void PrintTo(const CompareRow& row, std::ostream* out) { *out << row.left << " / " << row.right; }

class CompareMemoryTest : public ::testing::TestWithParam<CompareRow> {};

TEST_P(CompareMemoryTest, CountsEqualLeadingBytes) {
    const CompareRow& row = GetParam();
    EXPECT_EQ(RtlCompareMemory(row.left, row.right, row.length), row.equal);
}

// Counting stops at the first difference: the second row differs in its last of 13 bytes and gives
// 12, the third differs in its first and gives 0 although the rest matches. The fourth stops at
// length 2, before the differing byte.
INSTANTIATE_TEST_SUITE_P(Table, CompareMemoryTest,
                         ::testing::Values(CompareRow{"QEN R4 Family", "QEN R4 Family", 13, 13},
                                           CompareRow{"QEN R4 Family", "QEN R4 FamilX", 13, 12},
                                           CompareRow{"QEN R4 Family", "qen R4 Family", 13, 0},
                                           CompareRow{"abc", "abd", 2, 2}, CompareRow{"abc", "xyz", 0, 0}));

}  // namespace
