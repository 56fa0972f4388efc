/*
 * Tests an in-memory stream that keeps its bytes in a table of equal-sized blocks, with optional
 * read and write buffers in front. RawWrite, RawRead and RawSeek are used on unbuffered streams,
 * while Write, Read and Seek go through the buffers when the mode has them. A test that looks at
 * m_blockCount or m_size therefore flushes or clears first, or uses mode 0. Expected content comes
 * from a seeded generator or a plain string that undergoes the same operations.
 */
#include "streams/stream/CMyStreamBuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "core/text/Checksum.h"
#include "streams/MemStream.h"

namespace {

constexpr u32 kShared = CMyStream::kReadBuffer | CMyStream::kSharedBuffer;

// The same length and seed give the same bytes on each run, because the output of mt19937 is fixed
// by the standard. A failure can thus be repeated.
std::string Bytes(size_t n, unsigned seed = 1) {
    std::string s(n, 0);
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(CMyStreamBuf, RangesInsideOneBlockArePointersAcrossBlocksCopies) {
    CMyStreamBuf s(32768, CMyStreamBuf::kUnlimited, kShared, 65536, 65536);
    std::string content = Bytes(70000);
    ASSERT_EQ(s.Write(content.data(), 70000), 70000u);
    s.Flush();
    // Two full blocks hold 65536 bytes and the remaining 4464 need a third.
    EXPECT_EQ(s.m_blockCount, 3u);
    EXPECT_EQ(s.m_size, 70000u);

    const u8* data = nullptr;
    void* block = nullptr;
    // Block 0 ends at 32768, so 68 bytes come from it and 32 from block 1. Bytes that are not
    // contiguous need a heap copy, returned through block and freed by the caller.
    ASSERT_EQ(s.GetRange(32700, &data, 100, &block), 100u);
    EXPECT_NE(block, nullptr);  // across blocks 0 and 1: a copy
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 100), content.substr(32700, 100));
    free(block);

    ASSERT_EQ(s.GetRange(100, &data, 100, &block), 100u);
    EXPECT_EQ(block, nullptr);  // inside block 0: a pointer into it
    EXPECT_EQ(data, s.m_blocks[0] + 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 100), content.substr(100, 100));

    ASSERT_EQ(s.GetRange(69990, &data, 100, &block), 10u);  // cut at the end
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(s.GetRange(70000, &data, 1, &block), 0u);
}

// A growing start keeps a small body small and stores a large one like a
// fixed-block stream: content, overwrites after seeks, ranges, the spill
// walk over the blocks and Clear all see the same bytes.
TEST(CMyStreamBuf, GrowingStartHoldsTheSameContentInLessMemory) {
    struct Case {
        size_t size;
        size_t piece;
    };
    // Sizes lie on and next to 256 and the block size of 32768. Pieces run from single bytes to
    // 65536, where one write must fill more than one block.
    const Case cases[] = {{1, 1}, {255, 7}, {256, 256}, {257, 1}, {5000, 333}, {32768, 4096}, {32769, 100},
                          {100000, 1}, {100000, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        CMyStreamBuf s(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        s.SetGrowingStart();
        std::string content = Bytes(c.size, static_cast<unsigned>(c.size));
        for (size_t at = 0; at < content.size(); at += c.piece) {
            const u32 n = static_cast<u32>(std::min(c.piece, content.size() - at));
            ASSERT_EQ(s.RawWrite(content.data() + at, n), n);
        }
        EXPECT_EQ(s.m_size, c.size);
        // Block 0 has grown only as far as the content needed (doubling).
        const u64 inFirst = std::min<u64>(c.size, 32768);
        EXPECT_GE(s.m_firstCapacity, inFirst);
        // Doubling overshoots by less than a factor of two: 5000 bytes may take at most 10000,
        // unless the starting capacity is already larger.
        EXPECT_LE(s.m_firstCapacity, std::max<u64>(CMyStreamBuf::kFirstBlockStart, 2 * inFirst));
        // Rounds up: 32768 bytes give 1 block, 32769 give 2.
        EXPECT_EQ(s.m_blockCount, (c.size + 32767) / 32768);

        // Overwrite inside block 0 after a seek, then read everything back.
        if (c.size > 10) {
            ASSERT_TRUE(s.RawSeek(3, nullptr, 0));
            ASSERT_EQ(s.RawWrite("XYZ", 3), 3u);
            content.replace(3, 3, "XYZ");
        }
        ASSERT_TRUE(s.RawSeek(0, nullptr, 0));
        std::string back(c.size, 0);
        ASSERT_EQ(s.RawRead(back.data(), static_cast<u32>(c.size)), c.size);
        EXPECT_EQ(back, content);
        const u8* data = nullptr;
        void* block = nullptr;
        // The cap of 40000 lies past block 0, so the larger cases need a copy joined from two
        // blocks. For the small ones block stays null, which free accepts.
        const u64 want = std::min<u64>(c.size, 40000);
        ASSERT_EQ(s.GetRange(0, &data, want, &block), want);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), want), content.substr(0, want));
        free(block);
        CMyStreamBuf fixed(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        ASSERT_EQ(fixed.RawWrite(content.data(), static_cast<u32>(c.size)), c.size);
        EXPECT_EQ(s.ComputeCrc(), fixed.ComputeCrc());

        // Clear gives up block 0 but keeps the growing mode, so the next write begins at the
        // starting capacity again and not at a full block.
        s.Clear();
        EXPECT_EQ(s.m_firstCapacity, 0u);
        ASSERT_EQ(s.RawWrite("abc", 3), 3u);
        EXPECT_EQ(s.m_firstCapacity, CMyStreamBuf::kFirstBlockStart);
    }
}

TEST(CMyStreamBuf, MaximumSizeStopsWrites) {
    CMyStreamBuf raw(4, 10, 0, 0, 0);
    // The limit falls in the middle of the third 4-byte block. The write stores what fits and
    // returns the short count; the next one returns 0.
    EXPECT_EQ(raw.RawWrite("0123456789abcde", 15), 10u);
    EXPECT_EQ(raw.m_size, 10u);
    EXPECT_EQ(raw.RawWrite("x", 1), 0u);

    CMyStreamBuf buffered(4, 10, kShared, 65536, 65536);
    EXPECT_EQ(buffered.Write("0123456789abcde", 15), 15u);  // still buffered
    // The limit is met only when the buffer is written out, so a full count from Write does not
    // prove that the bytes were stored. Here 10 of 15 fit.
    EXPECT_EQ(buffered.Flush(), -1);                         // the write-out is short
    EXPECT_EQ(buffered.GetSize(), 10u);
}

TEST(CMyStreamBuf, SeekClampsAndSetEndCuts) {
    CMyStreamBuf s(16, CMyStreamBuf::kUnlimited, 0, 0, 0);
    std::string content = Bytes(500);
    s.Write(content.data(), 500);
    u64 pos = 0;
    EXPECT_TRUE(s.RawSeek(1000, &pos, 0));
    EXPECT_EQ(pos, 500u);
    // Origin 1 counts from the current position: 500 - 1000 is below zero and clamps to 0. Origin
    // 2 below counts from the end: 500 - 20 = 480.
    EXPECT_TRUE(s.RawSeek(-1000, &pos, 1));
    EXPECT_EQ(pos, 0u);
    EXPECT_TRUE(s.RawSeek(-20, &pos, 2));
    EXPECT_EQ(pos, 480u);
    // Cuts at the current position, which the last seek left at 480.
    EXPECT_TRUE(s.Truncate());
    EXPECT_EQ(s.GetSize(), 480u);
    s.Seek(0, 2);
    // 480 is exactly 30 blocks of 16, so these bytes go to the start of block 30, which held old
    // content before the cut.
    s.Write("zz", 2);  // the blocks past the cut are reused
    EXPECT_EQ(s.GetSize(), 482u);
    std::string all(482, 0);
    s.Seek(0, 0);
    ASSERT_TRUE(s.ReadExact(all.data(), 482));
    EXPECT_EQ(all, content.substr(0, 480) + "zz");
}

TEST(CMyStreamBuf, ChecksumsWriteToAppendAndClear) {
    CMyStreamBuf s(1000, CMyStreamBuf::kUnlimited, kShared, 4096, 4096);
    std::string content = Bytes(12345);
    s.Write(content.data(), 12345);  // the last bytes are still buffered
    u32 size = 0;
    EXPECT_EQ(s.ComputeCksum(&size), CksumBuffer(content.data(), content.size()));
    EXPECT_EQ(size, 12345u);
    // The 64-bit CRC is the running value without a final inversion, so an empty stream gives the
    // start value ~0ull further down. The 32-bit one is inverted at the end.
    EXPECT_EQ(s.ComputeCrc(), Crc64Update(content.data(), content.size(), ~0ull));
    EXPECT_EQ(s.CalcCrc32(false), ~Crc32Update(content.data(), content.size(), 0xFFFFFFFFu));

    s.Seek(100, 0);
    // Append writes at the end wherever the position is, then puts the position back to 100.
    // WriteTo likewise copies from the first byte and leaves the position alone.
    EXPECT_EQ(s.Append("tail", 4), 4u);
    EXPECT_EQ(s.Seek(0, 1), 100u);
    MemStream copy;
    EXPECT_EQ(s.WriteTo(&copy), 12349u);
    EXPECT_EQ(copy.Text(), content + "tail");
    EXPECT_EQ(s.Seek(0, 1), 100u);

    s.Clear();
    EXPECT_EQ(s.GetSize(), 0u);
    EXPECT_EQ(s.m_blockCount, 0u);
    EXPECT_EQ(s.ComputeCrc(), ~0ull);
    EXPECT_EQ(s.Write("again", 5), 5u);
    EXPECT_EQ(s.GetSize(), 5u);
}

TEST(CMyStreamBuf, TableGrowsPastItsStep) {
    // With one byte per block, 1000 bytes need 1000 table entries, which forces the table to grow.
    CMyStreamBuf s(1, CMyStreamBuf::kUnlimited, 0, 0, 0);
    std::string content = Bytes(1000);
    EXPECT_EQ(s.Write(content.data(), 1000), 1000u);
    EXPECT_EQ(s.m_blockCount, 1000u);
    EXPECT_GE(s.m_tableCapacity, 1000u);
    char* text = nullptr;
    // Returns the whole content although the position is at the end after the write; the caller
    // frees the buffer.
    EXPECT_EQ(s.ReadAll(&text), 1000u);
    EXPECT_EQ(std::string(text, 1000), content);
    free(text);
}

// Random reads, writes, seeks and truncations through every buffering mode
// against a std::string model. Direction changes go through an absolute
// seek, as the caller rules ask.
TEST(CMyStreamBuf, MatchesAModelUnderRandomOperations) {
    const u32 modes[] = {0, kShared, CMyStream::kReadBuffer | CMyStream::kWriteBuffer, CMyStream::kReadBuffer,
                         CMyStream::kWriteBuffer};
    for (u32 mode : modes) {
        std::mt19937 rng(mode * 7 + 1);
        // Blocks of 7 and buffers of 16 share no boundaries early on, and operations of up to 39
        // bytes cross both.
        CMyStreamBuf s(7, CMyStreamBuf::kUnlimited, mode, 16, 16);
        std::string model;
        u64 pos = 0;
        bool writing = false;
        for (int step = 0; step < 3000; step++) {
            int op = rng() % 6;
            // Seeks to the position the stream already has, and only when the direction changes,
            // so runs of reads or of writes still exercise the buffers undisturbed.
            auto turn = [&](bool toWrite) {
                if (writing != toWrite) {
                    ASSERT_EQ(s.Seek(static_cast<i64>(pos), 0), pos);
                }
                writing = toWrite;
            };
            if (op <= 1) {
                turn(true);
                std::string data = Bytes(rng() % 40, step);
                ASSERT_EQ(s.Write(data.data(), static_cast<u32>(data.size())), data.size());
                // Seeks are clamped to the size, so pos never lies past the end of the model and
                // growing it leaves no gap.
                if (model.size() < pos + data.size()) model.resize(pos + data.size());
                model.replace(pos, data.size(), data);
                pos += data.size();
            } else if (op <= 3) {
                turn(false);
                u32 n = rng() % 40;
                std::string got(n, 0);
                got.resize(s.Read(got.data(), n));
                std::string want = model.substr(pos, n);
                ASSERT_EQ(got, want.substr(0, got.size())) << "mode " << mode << " step " << step;
                // A short read is allowed, but an empty one only if nothing was asked for or the
                // end is reached.
                ASSERT_TRUE(got.size() == want.size() || got.size() > 0 || want.empty()) << "mode " << mode;
                pos += got.size();
            } else if (op == 4) {
                // Reaches up to 9 bytes past the end to test the clamping; the added 10 also keeps
                // the divisor above zero while the model is empty.
                i64 target = static_cast<i64>(rng() % (model.size() + 10));
                u64 want = std::min<u64>(target, model.size());
                ASSERT_EQ(s.Seek(target, 0), want) << "mode " << mode << " step " << step;
                pos = want;
            } else if (step % 50 == 0) {
                ASSERT_EQ(s.Seek(static_cast<i64>(pos), 0), pos);
                ASSERT_TRUE(s.Truncate());
                model.resize(pos);
                writing = false;
            } else {
                // The size must include bytes still waiting in a write buffer, and asking for it
                // must not move the position.
                ASSERT_EQ(s.GetSize(), model.size()) << "mode " << mode << " step " << step;
                ASSERT_EQ(s.Seek(0, 1), pos);
            }
        }
        char* all = nullptr;
        ASSERT_EQ(s.ReadAll(&all), model.size());
        EXPECT_EQ(std::string(all, model.size()), model) << "mode " << mode;
        free(all);
    }
}

}  // namespace
