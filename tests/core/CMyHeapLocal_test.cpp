/*
 * Tests a heap that carves blocks out of larger chunks, and runs the same random workload on it
 * and on CMyHeapGlobal through their common base. Realloc both allocates, when given null, and
 * resizes. A block is an 8-byte header followed by its payload, and the address checks rely on
 * that layout. The AdjacentBlocks fixture gives its tests a known starting picture of two
 * neighbours and one free rest, from which splitting, merging and moving can be predicted exactly.
 */
#include "core/containers/CMyHeapGlobal.h"
#include "core/containers/CMyHeapLocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

u8* Bytes(void* p) { return static_cast<u8*>(p); }

TEST(CMyHeapLocal, RequestsRoundUpToMultiplesOfEight) {
    CMyHeapLocal heap(4096);
    struct Case {
        u64 request;
        u64 payload;
    } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {100, 104}};
    for (const Case& c : cases) {
        void* p = heap.Realloc(nullptr, c.request);
        ASSERT_NE(p, nullptr) << "request " << c.request;
        EXPECT_EQ(CMyHeapLocal::PayloadSize(p), c.payload) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_TRUE(heap.Owns(p));
    }
    EXPECT_EQ(heap.GetChunkCount(), 1u) << "small requests share one chunk";
    EXPECT_EQ(heap.GetTotal(), 4096u);
}

// A fresh heap whose first chunk holds A, then B right after it, then the
// free rest of the chunk.
struct AdjacentBlocks : ::testing::Test {
    CMyHeapLocal heap{4096};
    void* a = nullptr;
    void* b = nullptr;
    // Runs before each test of the fixture on a heap of its own. A takes 40 bytes with its header
    // and B 72, which leaves 3984 bytes as the single free block.
    void SetUp() override {
        a = heap.Realloc(nullptr, 32);
        b = heap.Realloc(nullptr, 64);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(Bytes(b), Bytes(a) + 32 + 8) << "B follows A";
        ASSERT_EQ(heap.CountFree(), 1u);
    }
};

TEST_F(AdjacentBlocks, FreeingBThenAMergesIntoOneBlock) {
    // Free merges only with what follows. B first joins the free rest, then A joins that larger
    // block, so freeing from back to front leaves one piece.
    heap.Free(b);
    heap.Free(a);
    EXPECT_EQ(heap.CountFree(), 1u);
    EXPECT_FALSE(heap.Owns(a));
    // The merged block is the whole chunk again.
    void* whole = heap.Realloc(nullptr, 4096 - 8);
    EXPECT_EQ(whole, a);
    EXPECT_EQ(heap.GetChunkCount(), 1u);
}

TEST_F(AdjacentBlocks, FreeingAThenBLeavesTwoBlocks) {
    heap.Free(a);
    heap.Free(b);
    EXPECT_EQ(heap.CountFree(), 2u) << "no merging with the block before";
    // An explicit merge from A joins them.
    heap.MergeFree(a);
    EXPECT_EQ(heap.CountFree(), 1u);
    EXPECT_EQ(heap.Realloc(nullptr, 4096 - 8), a);
}

TEST_F(AdjacentBlocks, GrowingIntoFollowingFreeSpaceKeepsTheAddress) {
    memset(a, 0xA5, 32);
    heap.Free(b);
    // A has 32 bytes and the free space starts right behind it, so the block is extended in place
    // and the unused remainder becomes free again.
    void* grown = heap.Realloc(a, 80);
    EXPECT_EQ(grown, a);
    EXPECT_EQ(CMyHeapLocal::PayloadSize(grown), 80u);
    for (int i = 0; i < 32; i++) ASSERT_EQ(Bytes(grown)[i], 0xA5) << i;
    EXPECT_EQ(heap.CountFree(), 1u) << "the rest was split off again";
}

TEST_F(AdjacentBlocks, GrowingPastAnInUseNeighbourMovesAndFreesTheOld) {
    memset(a, 0x5A, 32);
    void* grown = heap.Realloc(a, 200);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, a);
    for (int i = 0; i < 32; i++) ASSERT_EQ(Bytes(grown)[i], 0x5A) << i;
    EXPECT_FALSE(heap.Owns(a));
    EXPECT_TRUE(heap.Owns(grown));
    EXPECT_TRUE(heap.Owns(b));
    // The old place is reused by the next request that fits it.
    EXPECT_EQ(heap.Realloc(nullptr, 24), a);
}

TEST_F(AdjacentBlocks, ShrinkingSplitsOnlyWhenTheSurplusHoldsABlock) {
    void* c = heap.Realloc(nullptr, 16);  // keeps B from merging with the rest
    ASSERT_EQ(Bytes(c), Bytes(b) + 64 + 8);
    // The smallest block needs 16 bytes, a header and 8 of payload. Going from 64 to 56 frees only
    // 8, so the size stays as it was.
    EXPECT_EQ(heap.Realloc(b, 56), b);
    EXPECT_EQ(CMyHeapLocal::PayloadSize(b), 64u) << "8 bytes surplus stay with the block";
    EXPECT_EQ(heap.CountFree(), 1u);
    EXPECT_EQ(heap.Realloc(a, 8), a);
    EXPECT_EQ(CMyHeapLocal::PayloadSize(a), 8u);
    EXPECT_EQ(heap.CountFree(), 2u) << "24 bytes surplus became a free block";
    // The 24 surplus bytes hold a header at A + 8 and 16 bytes of payload from A + 16, an exact
    // match for this request.
    EXPECT_EQ(heap.Realloc(nullptr, 16), Bytes(a) + 16) << "best fit takes the small gap";
}

TEST_F(AdjacentBlocks, OwnsOnlyLiveBlockStarts) {
    EXPECT_TRUE(heap.Owns(a));
    EXPECT_TRUE(heap.Owns(b));
    EXPECT_FALSE(heap.Owns(nullptr));
    EXPECT_FALSE(heap.Owns(Bytes(b) + 8)) << "inside a payload";
    u64 fake[4] = {16 | 1, 0, 0, 0};  // looks like an in-use header
    EXPECT_FALSE(heap.Owns(&fake[1]));
    memset(b, 0, 64);
    u64 inPayload = 8 | 1;
    // The forged header sits at B + 16, so the address to refuse is the one 8 bytes later. A
    // plausible word in front of a pointer must not be enough for Owns.
    memcpy(Bytes(b) + 16, &inPayload, 8);
    EXPECT_FALSE(heap.Owns(Bytes(b) + 24)) << "an in-use header forged inside a payload";
    heap.Free(a);
    EXPECT_FALSE(heap.Owns(a));
}

TEST_F(AdjacentBlocks, NoFreeModeIsAnArenaUntilReset) {
    heap.SetNoFreeMode(true);
    heap.Free(a);
    EXPECT_TRUE(heap.Owns(a));
    EXPECT_EQ(heap.CountFree(), 1u);
    // B blocks growth in place, so the content moves; in this mode the old block stays live, and
    // only Reset gives the space back.
    void* moved = heap.Realloc(a, 400);
    EXPECT_NE(moved, a);
    EXPECT_TRUE(heap.Owns(a)) << "the old block is not freed either";
    heap.Reset(false);
    EXPECT_FALSE(heap.GetNoFreeMode());
    EXPECT_FALSE(heap.Owns(b));
    void* c = heap.Realloc(nullptr, 16);
    heap.Free(c);
    EXPECT_FALSE(heap.Owns(c));
}

TEST(CMyHeapLocal, ResetReusesChunksOrReleasesThem) {
    CMyHeapLocal heap(1024, 2);
    std::vector<void*> blocks;
    for (int i = 0; i < 40; i++) {
        blocks.push_back(heap.Realloc(nullptr, 200));
        ASSERT_NE(blocks.back(), nullptr);
    }
    u64 chunks = heap.GetChunkCount(), total = heap.GetTotal();
    // A block takes 208 bytes with its header, so at most four fit into 1024 and 40 of them need
    // at least ten chunks.
    EXPECT_GT(chunks, 4u);
    EXPECT_EQ(total, chunks * 1024);

    heap.Reset(false);
    EXPECT_EQ(heap.CountFree(), chunks) << "every chunk is one free block";
    for (void* p : blocks) EXPECT_FALSE(heap.Owns(p));
    for (int i = 0; i < 40; i++) ASSERT_NE(heap.Realloc(nullptr, 200), nullptr);
    EXPECT_EQ(heap.GetChunkCount(), chunks) << "no new chunk after Reset(false)";
    EXPECT_EQ(heap.GetTotal(), total);

    heap.Reset(true);
    EXPECT_EQ(heap.GetChunkCount(), 0u);
    EXPECT_EQ(heap.GetTotal(), 0u);
    EXPECT_EQ(heap.CountFree(), 0u);
    void* p = heap.Realloc(nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.GetChunkCount(), 1u);
}

TEST(CMyHeapLocal, LargeRequestsGetTheirOwnChunk) {
    CMyHeapLocal heap(256, 1);
    void* big = heap.Realloc(nullptr, 10000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(CMyHeapLocal::PayloadSize(big), 10000u);
    // The request exceeds the chunk size of 256, so the chunk is made to measure: 10000 bytes plus
    // the header, with nothing left over as a free block.
    EXPECT_EQ(heap.GetTotal(), 10008u);
    EXPECT_EQ(heap.CountFree(), 0u);
    // Many chunks make the chunk table grow many times over.
    for (int i = 0; i < 2000; i++) ASSERT_NE(heap.Realloc(nullptr, 1000), nullptr);
    EXPECT_EQ(heap.GetChunkCount(), 2001u);
    EXPECT_TRUE(heap.Owns(big));
    // Rounding this size up to a multiple of 8 would wrap past the 64-bit range. The next size is
    // already a multiple of 8 and would wrap once the header is added. Both must fail, and the
    // failed resize leaves the old block live.
    EXPECT_EQ(heap.Realloc(nullptr, ~u64(0)), nullptr) << "an impossible size fails";
    EXPECT_EQ(heap.Realloc(big, ~u64(0) - 7), nullptr);
    EXPECT_TRUE(heap.Owns(big));
}

// Random allocate / resize / free through the interface, checking that
// every live block keeps its own content.
void Churn(CMyHeapBase& heap, unsigned seed) {
    struct Live {
        u8* p;
        u64 size;
        u8 fill;
    };
    std::vector<Live> live;
    std::mt19937 rng(seed);
    // Each block is filled with one byte value, so a write that strays from a neighbour with
    // another value is noticed the next time this block is checked.
    auto check = [](const Live& l) {
        for (u64 i = 0; i < l.size; i++)
            if (l.p[i] != l.fill) return false;
        return true;
    };
    for (int op = 0; op < 20000; op++) {
        unsigned what = rng() % 10;
        if (what < 4 || live.empty()) {
            u64 size = rng() % 3 == 0 ? rng() % 3000 : rng() % 64;
            u8* p = static_cast<u8*>(heap.Realloc(nullptr, size));
            ASSERT_NE(p, nullptr);
            u8 fill = static_cast<u8>(rng());
            memset(p, fill, size);
            live.push_back({p, size, fill});
        } else if (what < 7) {
            Live& l = live[rng() % live.size()];
            ASSERT_TRUE(check(l)) << "op " << op;
            u64 size = rng() % 2000;
            u8* p = static_cast<u8*>(heap.Realloc(l.p, size));
            ASSERT_NE(p, nullptr);
            l.p = p;
            // Only the bytes common to the old and new size are promised to survive, so the check
            // is narrowed to them before the block is filled again at its full new size.
            l.size = std::min(l.size, size);
            ASSERT_TRUE(check(l)) << "content kept, op " << op;
            memset(p, l.fill, size);
            l.size = size;
        } else {
            size_t i = rng() % live.size();
            ASSERT_TRUE(check(live[i])) << "op " << op;
            heap.Free(live[i].p);
            // Order in the list does not matter, so the last element fills the hole instead of
            // shifting the rest.
            live[i] = live.back();
            live.pop_back();
        }
    }
    for (Live& l : live) {
        ASSERT_TRUE(check(l));
        heap.Free(l.p);
    }
}

TEST(CMyHeapLocal, RandomUseKeepsBlocksApartAndContentIntact) {
    CMyHeapLocal local(4096);
    Churn(local, 1);
    // Everything was freed: only the chunks' free blocks remain, and a
    // second round runs on the same chunks after a Reset.
    EXPECT_GE(local.CountFree(), local.GetChunkCount());
    local.Reset(false);
    Churn(local, 2);
    CMyHeapGlobal global;
    Churn(global, 3);
}

TEST(CMyHeapGlobal, ZeroSizeStillGivesABlock) {
    std::unique_ptr<CMyHeapBase> heap(new CMyHeapGlobal);
    void* p = heap->Realloc(nullptr, 0);
    ASSERT_NE(p, nullptr);
    // The C library's realloc may free the block and return null for size 0, which a caller cannot
    // tell from a failure. This heap must return a live block instead.
    p = heap->Realloc(p, 0);
    ASSERT_NE(p, nullptr) << "a failure here would leave the caller freeing twice";
    p = heap->Realloc(p, 100);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 100);
    heap->Free(p);
    heap->Free(nullptr);
}

}  // namespace
