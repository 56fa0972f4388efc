/*
 * Tests an allocator that serves strings from a fixed arena of 4-byte words and falls back to the
 * C heap for what does not fit. Each arena block starts with a header word holding its payload
 * size in words and an in-use bit, and the tests read these headers to check splitting, merging,
 * growing and moving. Many end by expecting a single free block again, which shows that nothing
 * leaked or stayed split. The later tests cover the pool each thread installs for its strings, and
 * the fatal stops on misuse.
 */
#include "core/strings/WordPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeathTesting.h"
#include "FailingStringHeap.h"
#include "core/strings/FString.h"

namespace {

// A free arena is one block of 0x3fff = 16383 payload words, or 65532 bytes; with its own header
// word that makes 64 KiB.
constexpr u32 kFreshHeader = 0x3fff;

u32 Payload(u32 header) { return header & WordPool::kSizeMask; }

// Header of the block that follows block (its payload size tells where).
u32 NextHeader(const WordPool& pool, const void* block) {
    // Counting in words from the payload start, the index equal to the payload size is the next
    // block's header. The block must not be the last in the arena, or this reads past the end.
    const u32* p = static_cast<const u32*>(block);
    return p[Payload(pool.HeaderOf(block))];
}

// Each byte differs from the one before by 7, modulo 256: seed 1 gives 1, 8, 15. Content that was
// moved by a few bytes therefore no longer matches, as a constant fill would.
void Fill(void* p, size_t n, u8 seed) {
    u8* b = static_cast<u8*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7);
}

bool Holds(const void* p, size_t n, u8 seed) {
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != static_cast<u8>(seed + i * 7)) return false;
    }
    return true;
}

TEST(WordPool, FreshPoolIsOneFreeBlock) {
    auto pool = std::make_unique<WordPool>();
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    EXPECT_EQ(pool->WordsInUse(), 0);
}

TEST(WordPool, ArenaServesUpTo65532BytesAndTheHeapTheRest) {
    auto pool = std::make_unique<WordPool>();
    void* whole = pool->Realloc(nullptr, 65532);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(pool->Contains(whole));
    EXPECT_EQ(pool->HeaderOf(whole), WordPool::kInUse | kFreshHeader);
    EXPECT_EQ(pool->WordsInUse(), 16383);
    // The arena is full: even a small request goes to the C heap, and
    // releasing that leaves the arena as it was.
    void* small = pool->Realloc(nullptr, 4);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(pool->Contains(small));
    pool->Free(small);
    EXPECT_EQ(pool->HeaderOf(whole), WordPool::kInUse | kFreshHeader);
    pool->Free(whole);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);

    // 65533 bytes round up to 16384 words, one more than the arena's payload, so the request goes
    // to the heap although the arena is empty.
    void* tooBig = pool->Realloc(nullptr, 65533);
    ASSERT_NE(tooBig, nullptr);
    EXPECT_FALSE(pool->Contains(tooBig));
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    pool->Free(tooBig);
}

TEST(WordPool, ReleaseInAnyOrderCoalescesIntoOneBlock) {
    // Every order of releasing three neighbours, B A C first of all.
    std::vector<int> order = {1, 0, 2};
    // next_permutation reaches all six orders only when it starts from the sorted one; it returns
    // false after the last.
    std::sort(order.begin(), order.end());
    do {
        auto pool = std::make_unique<WordPool>();
        void* blocks[3] = {pool->Realloc(nullptr, 40), pool->Realloc(nullptr, 81),
                           pool->Realloc(nullptr, 120)};
        // Sizes round up to whole words: 40 bytes take 10, 81 take 21 and 120 take 30. Headers are
        // not counted.
        EXPECT_EQ(pool->WordsInUse(), 10 + 21 + 30);
        for (int i : order) pool->Free(blocks[i]);
        EXPECT_EQ(pool->FirstHeader(), kFreshHeader)
            << "order " << order[0] << order[1] << order[2];
        EXPECT_EQ(pool->WordsInUse(), 0);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(WordPool, SameSizeAndOneWordShrinkKeepTheBlock) {
    auto pool = std::make_unique<WordPool>();
    void* a = pool->Realloc(nullptr, 64);
    void* b = pool->Realloc(nullptr, 64);  // in use behind a: no merging
    EXPECT_EQ(pool->Realloc(a, 61), a);    // still 16 words
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 16);
    // The freed word could only hold a header with no payload behind it, so the block keeps its 16
    // words.
    EXPECT_EQ(pool->Realloc(a, 60), a);  // one word less: nothing changes
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 16);
    EXPECT_EQ(pool->WordsInUse(), 32);
    // Two words less leave a free block of payload 1 behind the payload.
    EXPECT_EQ(pool->Realloc(a, 56), a);
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 14);
    // Of the two words given up, one becomes the header and the other the payload. b is in use, so
    // the new block stays on its own.
    EXPECT_EQ(NextHeader(*pool, a), 1u);
    EXPECT_EQ(pool->WordsInUse(), 30);
    pool->Free(a);
    pool->Free(b);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

TEST(WordPool, ShrinkMergesTheTailIntoAFreeSuccessor) {
    auto pool = std::make_unique<WordPool>();
    void* a = pool->Realloc(nullptr, 400);
    ASSERT_EQ(pool->Realloc(a, 40), a);
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 10);
    // The free space behind a starts right after its 10 words: 16383 - 10 payload words less one
    // for the new header. Without merging, the cut-off tail would be a block of its own with only
    // 100 - 10 - 1 = 89 words.
    EXPECT_EQ(NextHeader(*pool, a), kFreshHeader - 11);
    pool->Free(a);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

TEST(WordPool, GrowsInPlaceIntoAFreeSuccessor) {
    auto pool = std::make_unique<WordPool>();
    void* a = pool->Realloc(nullptr, 40);
    void* b = pool->Realloc(nullptr, 40);
    void* c = pool->Realloc(nullptr, 40);
    Fill(a, 40, 1);
    pool->Free(b);  // 10 free words (+ header) behind a

    // Rest of exactly one word is absorbed: 10 + 1 + 10 = 21 = 20 + 1.
    ASSERT_EQ(pool->Realloc(a, 80), a);
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 21);
    EXPECT_EQ(pool->WordsInUse(), 21 + 10);
    EXPECT_TRUE(Holds(a, 40, 1));
    EXPECT_EQ(static_cast<u8*>(a) + 21 * 4 + 4, c);

    pool->Free(a);
    pool->Free(c);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);

    // A larger rest stays a free block; a rest of nothing takes it whole.
    a = pool->Realloc(nullptr, 40);
    b = pool->Realloc(nullptr, 40);
    c = pool->Realloc(nullptr, 40);
    pool->Free(b);
    ASSERT_EQ(pool->Realloc(a, 60), a);
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 15);
    // a and the freed b offer 10 + 1 + 10 = 21 words. Growing to 15 leaves 6, one for a header and
    // 5 for payload.
    EXPECT_EQ(NextHeader(*pool, a), 5u);
    // 84 bytes are 21 words, exactly 15 + 1 + 5, so the free block is used up together with its
    // header.
    ASSERT_EQ(pool->Realloc(a, 84), a);
    EXPECT_EQ(pool->HeaderOf(a), WordPool::kInUse | 21);
    EXPECT_EQ(static_cast<u8*>(a) + 21 * 4 + 4, c);
    pool->Free(c);
    pool->Free(a);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

TEST(WordPool, GrowingPastAnInUseSuccessorMovesAndKeepsContent) {
    auto pool = std::make_unique<WordPool>();
    void* a = pool->Realloc(nullptr, 40);
    void* b = pool->Realloc(nullptr, 40);
    Fill(a, 40, 9);
    void* moved = pool->Realloc(a, 400);
    EXPECT_NE(moved, a);
    EXPECT_TRUE(pool->Contains(moved));
    EXPECT_TRUE(Holds(moved, 40, 9));
    // 400 bytes are 100 words, and b adds 10. The old block's 10 are gone from the count, so the
    // move released it.
    EXPECT_EQ(pool->WordsInUse(), 100 + 10);
    pool->Free(b);
    pool->Free(moved);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

TEST(WordPool, MoveIntoAnOverlappingPlaceKeepsContent) {
    // P (5 words, freed) | A (10 words) | C (in use). Growing A to 12 words
    // reuses P and A's own space: the new block starts below A and overlaps
    // it, and the free block split off after it lies inside A's old payload.
    auto pool = std::make_unique<WordPool>();
    void* p = pool->Realloc(nullptr, 20);
    void* a = pool->Realloc(nullptr, 40);
    void* c = pool->Realloc(nullptr, 4);
    Fill(a, 40, 77);
    pool->Free(p);
    void* moved = pool->Realloc(a, 48);
    EXPECT_EQ(moved, p);
    // Counted in words from p, A's payload began at 6 and the new block's successor header lies at
    // 12, on top of A's seventh word. The content has to be moved down before that header is
    // written, with a copy that allows overlap.
    EXPECT_TRUE(Holds(moved, 40, 77));
    EXPECT_EQ(pool->HeaderOf(moved), WordPool::kInUse | 12);
    EXPECT_EQ(NextHeader(*pool, moved), 3u);  // 16 - 12 - 1
    EXPECT_EQ(pool->WordsInUse(), 12 + 1);
    pool->Free(moved);
    pool->Free(c);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

TEST(WordPool, FailedHeapLeavesTheBlockAndItsContent) {
    auto pool = std::make_unique<WordPool>();
    void* p = pool->Realloc(nullptr, 20);
    void* a = pool->Realloc(nullptr, 40);
    // p and a take 6 and 11 words with their headers, which leaves 16383 - 17 = 16366 words of
    // payload. The request is for 16365, and the one spare word is too small for a block of its
    // own.
    void* rest = pool->Realloc(nullptr, 65532 - 24 - 44 - 4);  // arena now full
    ASSERT_TRUE(pool->Contains(rest));
    Fill(a, 40, 5);
    pool->Free(p);  // a free neighbour that the failed move merges with
    i32 inUse = pool->WordsInUse();
    u32 header = pool->HeaderOf(a);
    {
        // The heap fails only while this object is in scope; after the closing brace the same
        // Realloc succeeds.
        FailingStringHeap failing;
        EXPECT_EQ(pool->Realloc(a, 4000), nullptr);  // no room: heap, which fails
        EXPECT_EQ(pool->Realloc(nullptr, 4000), nullptr);
    }
    EXPECT_EQ(pool->HeaderOf(a), header);
    // The growing move may join p and a while it looks for room. Finding 5 words here, p's
    // original 20 bytes, shows that the join was undone after the failure.
    EXPECT_EQ(pool->FirstHeader(), 5u);  // p is free again, and on its own
    EXPECT_EQ(pool->WordsInUse(), inUse);
    EXPECT_TRUE(Holds(a, 40, 5));
    void* moved = pool->Realloc(a, 4000);  // the heap works again
    ASSERT_NE(moved, nullptr);
    EXPECT_FALSE(pool->Contains(moved));
    EXPECT_TRUE(Holds(moved, 40, 5));
    pool->Free(moved);
    pool->Free(rest);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    EXPECT_EQ(pool->WordsInUse(), 0);
}

TEST(WordPool, ZeroSizeReleasesAndReturnsNull) {
    auto pool = std::make_unique<WordPool>();
    EXPECT_EQ(pool->Realloc(nullptr, 0), nullptr);
    void* a = pool->Realloc(nullptr, 12);
    EXPECT_EQ(pool->Realloc(a, 0), nullptr);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    pool->Free(nullptr);
    EXPECT_EQ(pool->WordsInUse(), 0);
}

TEST(WordPool, HeapBlocksAreResizedOnTheHeap) {
    auto pool = std::make_unique<WordPool>();
    void* big = pool->Realloc(nullptr, 70000);
    Fill(big, 70000, 3);
    void* bigger = pool->Realloc(big, 140000);
    EXPECT_FALSE(pool->Contains(bigger));
    EXPECT_TRUE(Holds(bigger, 70000, 3));
    // Eight bytes would fit the empty arena, but a block that began on the heap is resized there.
    void* smaller = pool->Realloc(bigger, 8);  // stays on the heap
    EXPECT_FALSE(pool->Contains(smaller));
    pool->Free(smaller);
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
}

// Random allocations, resizes and releases against a record of what each live
// block must hold; at the end the arena is one free block again.
TEST(WordPool, RandomUseKeepsContentAndCoalescesCompletely) {
    auto pool = std::make_unique<WordPool>();
    struct Live {
        void* p;
        size_t n;
        u8 seed;
    };
    std::vector<Live> live;
    std::mt19937 rng(12345);
    for (int step = 0; step < 20000; ++step) {
        u32 action = rng() % 10;
        size_t size = (rng() % 4 == 0) ? rng() % 20000 + 1 : rng() % 300 + 1;
        // Actions 0 to 3 allocate, 4 to 6 resize and 7 to 9 release. With nothing live, every
        // action allocates, so the picks below never take a remainder by zero.
        if (action < 4 || live.empty()) {
            Live b{pool->Realloc(nullptr, size), size, static_cast<u8>(rng())};
            ASSERT_NE(b.p, nullptr);
            Fill(b.p, b.n, b.seed);
            live.push_back(b);
        } else if (action < 7) {
            Live& b = live[rng() % live.size()];
            void* q = pool->Realloc(b.p, size);
            ASSERT_NE(q, nullptr);
            // A resize keeps only the bytes common to both sizes, so a shrunken block is checked
            // up to its new size and a grown one up to its old size.
            ASSERT_TRUE(Holds(q, std::min(size, b.n), b.seed)) << "step " << step;
            b.p = q;
            b.n = size;
            Fill(b.p, b.n, b.seed);
        } else {
            size_t i = rng() % live.size();
            ASSERT_TRUE(Holds(live[i].p, live[i].n, live[i].seed)) << "step " << step;
            pool->Free(live[i].p);
            live.erase(live.begin() + i);
        }
        i64 minWords = 0;
        for (const Live& b : live) {
            if (pool->Contains(b.p)) minWords += (b.n + 3) / 4;
        }
        // Only a lower bound: a block may also carry a spare word that was too small to split off.
        // Heap blocks are left out of the sum, as they use no arena words.
        ASSERT_GE(pool->WordsInUse(), minWords) << "step " << step;
    }
    for (const Live& b : live) {
        ASSERT_TRUE(Holds(b.p, b.n, b.seed));
        pool->Free(b.p);
    }
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    EXPECT_EQ(pool->WordsInUse(), 0);
}

// The two blocks are deliberately not released: Reset must restore the single free block whatever
// the arena held.
TEST(WordPool, ResetForgetsEveryBlock) {
    auto pool = std::make_unique<WordPool>();
    pool->Realloc(nullptr, 100);
    pool->Realloc(nullptr, 200);
    pool->Reset();
    EXPECT_EQ(pool->FirstHeader(), kFreshHeader);
    EXPECT_EQ(pool->WordsInUse(), 0);
}

TEST(ThreadStringPool, JobPoolIsInstalledAndRestored) {
    // A new thread starts without a string pool, whatever strings earlier tests used on the main
    // thread.
    std::thread([] {
        EXPECT_EQ(GetThreadStringPool(), nullptr);
        auto job = std::make_unique<WordPool>();
        // A non-null start value, so that finding null afterwards proves SetThreadStringPool
        // stored the previous pool. It is never dereferenced.
        WordPool* saved = reinterpret_cast<WordPool*>(1);
        SetThreadStringPool(&saved, job.get());
        EXPECT_EQ(saved, nullptr);
        EXPECT_EQ(GetThreadStringPool(), job.get());
        {
            FString s;
            s.AssignCStr("job text");
            EXPECT_TRUE(job->Contains(s.Data()));
            EXPECT_GT(job->WordsInUse(), 0);
        }
        // The string's scope has ended, so its buffer is back in the job pool before the previous
        // pool is restored and job is destroyed.
        EXPECT_EQ(job->WordsInUse(), 0);
        RestoreThreadStringPool(saved);
        EXPECT_EQ(GetThreadStringPool(), nullptr);
    }).join();
}

TEST(ThreadStringPool, FirstStringCreatesAHeapPoolThatDestroyRemoves) {
    std::thread([] {
        EXPECT_EQ(GetThreadStringPool(), nullptr);
        u64 allocs = FString::AllocCount();
        {
            FString s;
            s.AppendChar('x');
            ASSERT_NE(GetThreadStringPool(), nullptr);
            EXPECT_TRUE(GetThreadStringPool()->Contains(s.Data()));
        }
        EXPECT_GE(FString::AllocCount(), allocs + 1);
        // Called only after the string is gone, because its buffer lies inside the pool that is
        // removed here.
        DestroyThreadStringPool();
        EXPECT_EQ(GetThreadStringPool(), nullptr);
        DestroyThreadStringPool();  // no pool: nothing happens
    }).join();
}

// --- Fatal stops ---

using WordPoolDeathTest = DeathTesting;

TEST_F(WordPoolDeathTest, DoubleReleaseStops) {
    // b lies between two blocks in use, so the first release cannot merge it. Its header stays
    // where it was with the in-use bit cleared, which is what the second release runs into. The
    // case below does the same with the first block of the arena.
    EXPECT_FATAL_STOP(
        {
            auto pool = std::make_unique<WordPool>();
            void* a = pool->Realloc(nullptr, 16);
            void* b = pool->Realloc(nullptr, 16);
            pool->Realloc(nullptr, 16);
            pool->Free(b);
            pool->Free(b);
            (void)a;
        },
        "string pool: double release");
    EXPECT_FATAL_STOP(
        {
            auto pool = std::make_unique<WordPool>();
            void* a = pool->Realloc(nullptr, 16);
            pool->Realloc(nullptr, 16);
            pool->Free(a);
            pool->Free(a);
        },
        "string pool: double release");
}

TEST_F(WordPoolDeathTest, PointerThatIsNoBlockStops) {
    EXPECT_FATAL_STOP(
        {
            auto pool = std::make_unique<WordPool>();
            u8* a = static_cast<u8*>(pool->Realloc(nullptr, 64));
            std::memset(a, 0, 64);  // what Free takes for a header is a plain 0
            pool->Realloc(nullptr, 64);
            pool->Free(a + 8);
        },
        "string pool: block not found");
}

TEST_F(WordPoolDeathTest, TextOverTheNextHeaderStopsTheNextAppendFormat) {
    // t gets its buffer after s, so its header directly follows the buffer of s. The overwrite
    // does no harm until the next AppendFormat on s looks at that header and stops.
    EXPECT_FATAL_STOP(
        {
            auto pool = std::make_unique<WordPool>();
            WordPool* saved;
            SetThreadStringPool(&saved, pool.get());
            FString s;
            s.AppendFormat("%s", "hello");
            FString t;
            t.AssignCStr("next block");
            // A write past the end of s lands on t's header.
            std::memcpy(s.Data() + s.Capacity(), "AAAA", 4);
            s.AppendFormat("%d", 1);
        },
        "string pool: damaged header after a string buffer");
}

}  // namespace
