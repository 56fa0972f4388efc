#include "core/containers/BlockPool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(BlockPool, ReusesIdleBlocksOfTheSameSizeUpToItsLimit) {
    BlockPool pool(3);
    std::vector<u8*> taken;
    for (int i = 0; i < 5; i++) taken.push_back(pool.Take(4096));
    for (u8* block : taken) ASSERT_NE(block, nullptr);
    const std::set<u8*> given(taken.begin(), taken.end());
    for (u8* block : taken) pool.Give(block, 4096);
    EXPECT_EQ(pool.IdleCount(), 3u) << "blocks beyond the limit are freed";

    std::set<u8*> again;
    for (int i = 0; i < 3; i++) again.insert(pool.Take(4096));
    EXPECT_EQ(pool.IdleCount(), 0u);
    for (u8* block : again) EXPECT_EQ(given.count(block), 1u) << "an idle block is handed out again";
    for (u8* block : again) pool.Give(block, 4096);
    pool.Give(nullptr, 4096);
    EXPECT_EQ(pool.IdleCount(), 3u);
}

TEST(BlockPool, ANewBlockComesWithItsPagesInMemory) {
    // A block this large is mapped fresh by the C library, its pages not
    // yet present: every one must be by the time the caller receives into
    // it. An idle block handed out again still has them.
    const u32 size = 1u << 20;
    BlockPool pool(1);
    u8* block = pool.Take(size);
    ASSERT_NE(block, nullptr);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
    std::vector<unsigned char> resident((end - first) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), end - first, resident.data()), 0);
    size_t missing = 0;
    for (unsigned char flags : resident) missing += (flags & 1) == 0;
    EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
    pool.Give(block, size);
    EXPECT_EQ(pool.Take(size), block);
    pool.Give(block, size);
}

TEST(BlockPool, NeverHandsOutABlockOfAnotherSize) {
    // Under the address sanitizer a smaller block handed out for a larger
    // request fails on the write below.
    BlockPool pool(4);
    pool.Give(pool.Take(100), 100);
    ASSERT_EQ(pool.IdleCount(), 1u);
    u8* larger = pool.Take(8192);
    ASSERT_NE(larger, nullptr);
    std::memset(larger, 0xAB, 8192);
    EXPECT_EQ(pool.IdleCount(), 1u) << "the idle block of 100 bytes stays";
    pool.Give(larger, 8192);
    EXPECT_EQ(pool.IdleCount(), 1u) << "a block of another size than the idle ones is freed";

    // Once none is idle, the new size takes over.
    pool.Give(pool.Take(100), 100);
    u8* small = pool.Take(100);
    u8* big = pool.Take(8192);
    pool.Give(small, 100);
    pool.Give(big, 8192);
    EXPECT_EQ(pool.IdleCount(), 1u);
    u8* next = pool.Take(100);
    std::memset(next, 0, 100);
    pool.Give(next, 100);
}

TEST(BlockPool, ThreadsNeverShareABlock) {
    // Each holder fills its block with its own mark and checks it before
    // giving it back: a block handed to two holders at once shows up as a
    // foreign mark.
    BlockPool pool(BlockPool::kMaxKeep);
    constexpr u32 kSize = 4096;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; round++) {
                u8* block = pool.Take(kSize);
                if (block == nullptr) continue;
                std::memset(block, t + 1, kSize);
                std::this_thread::yield();
                for (u32 i = 0; i < kSize; i += 512)
                    if (block[i] != t + 1) shared++;
                pool.Give(block, kSize);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_LE(pool.IdleCount(), BlockPool::kMaxKeep);
}

TEST(BlockPool, FreeAllIdleEmptiesEveryLivePoolAndLeavesBlocksInUse) {
    BlockPool first(4), second(4);
    u8* inUse = first.Take(4096);
    ASSERT_NE(inUse, nullptr);
    first.Give(first.Take(4096), 4096);
    second.Give(second.Take(8192), 8192);
    second.Give(second.Take(8192), 8192);
    {
        // A pool destroyed before the call is no longer reached.
        BlockPool gone(2);
        gone.Give(gone.Take(100), 100);
    }
    ASSERT_EQ(first.IdleCount(), 1u);
    ASSERT_EQ(second.IdleCount(), 1u);
    BlockPool::FreeAllIdle();
    EXPECT_EQ(first.IdleCount(), 0u);
    EXPECT_EQ(second.IdleCount(), 0u);
    // The block in use is still the holder's (the address sanitizer fails
    // the write if it was freed), and the pools keep working.
    std::memset(inUse, 0x5A, 4096);
    first.Give(inUse, 4096);
    EXPECT_EQ(first.IdleCount(), 1u);
    EXPECT_EQ(first.Take(4096), inUse);
    first.Give(inUse, 4096);
}

}  // namespace
