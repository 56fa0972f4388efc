/*
 * Checks CMyStreamWindow, which presents a stretch of another stream as a stream of its own, with
 * positions counted from the start of the stretch. The tests attach a window to a small memory
 * stream, a block buffer or a computed stream of 7 GiB, and compare what the window returns with
 * the same stretch of the content. The inner stream has a position that others may move, so the
 * window must keep its own.
 */
#include "streams/stream/CMyStreamWindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "streams/MemStream.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr u32 kShared = CMyStream::kReadBuffer | CMyStream::kSharedBuffer;

// The text repeats after 23 bytes, which divides neither 16 nor 64, so a read that is off by one
// whole buffer gives different text.
std::string Text(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + i % 23);
    return s;
}

// A read-only stream of a given size whose byte at position p is a function
// of p; nothing is stored, so it can be many gigabytes long.
class SyntheticStream : public CMyStream {
public:
    explicit SyntheticStream(u64 size) : CMyStream(kShared, 65536, 65536), size_(size) {}
    static u8 At(u64 p) { return static_cast<u8>((p * 2654435761u) >> 13); }
    u32 RawRead(void* dst, u32 count) override {
        // pos_ stays at or below size_, as reads stop there and RawSeek refuses to pass it, so
        // this subtraction cannot wrap.
        u64 n = std::min<u64>(count, size_ - pos_);
        for (u64 i = 0; i < n; i++) static_cast<u8*>(dst)[i] = At(pos_ + i);
        pos_ += n;
        return static_cast<u32>(n);
    }
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override {
        i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(pos_) : static_cast<i64>(size_);
        // A refused seek returns before pos_ is touched, so the old position stays valid.
        if (base + offset < 0 || static_cast<u64>(base + offset) > size_) return false;
        pos_ = static_cast<u64>(base + offset);
        if (newPos) *newPos = pos_;
        return true;
    }
    bool IsOpen() override { return true; }

private:
    u64 size_;
    u64 pos_ = 0;
};

TEST(CMyStreamWindow, AttachCutsToTheInnerStream) {
    std::string content = Text(50);
    MemStream inner(content, kShared, 16, 16);
    CMyStreamWindow w;
    EXPECT_FALSE(w.IsOpen());
    ASSERT_TRUE(w.Attach(&inner, 10, 100));
    EXPECT_EQ(w.m_start, 10u);
    // 10 + 100 would end at 110, but the inner stream ends at 50, which leaves 40 bytes.
    EXPECT_EQ(w.m_end, 50u);
    EXPECT_EQ(w.GetSize(), 40u);
    char* all = nullptr;
    EXPECT_EQ(w.ReadAll(&all), 40u);
    EXPECT_EQ(std::string(all), content.substr(10));
    free(all);

    // Start past the end, and a length that overflows 64 bits.
    ASSERT_TRUE(w.Attach(&inner, 80, 5));
    EXPECT_EQ(w.GetSize(), 0u);
    // 5 + (2^64 - 3) wraps to 2 in 64 bits; the window must still end at 50 and hold 45 bytes.
    ASSERT_TRUE(w.Attach(&inner, 5, ~0ull - 2));
    EXPECT_EQ(w.GetSize(), 45u);

    inner.Seek(20, 0);
    ASSERT_TRUE(w.Attach(&inner, CMyStreamWindow::kCurrentPosition, 5));
    EXPECT_EQ(w.m_start, 20u);
    char buf[8] = {};
    EXPECT_EQ(w.Read(buf, 8), 5u);
    EXPECT_EQ(std::string(buf, 5), content.substr(20, 5));
    EXPECT_EQ(w.Write("x", 1), 1u);  // buffered; the write-out is refused
    // A window only reads: the buffered byte fails at the flush, and the inner content stays as it
    // was.
    EXPECT_EQ(w.Flush(), -1);
    EXPECT_EQ(inner.Text(), content);
    EXPECT_FALSE(w.Attach(nullptr, 0, 1));
}

TEST(CMyStreamWindow, ReadsFollowTheWindowWhenTheInnerStreamMoves) {
    std::string content = Text(1000);
    MemStream inner(content, kShared, 64, 64);
    CMyStreamWindow w;
    ASSERT_TRUE(w.Attach(&inner, 100, 500));
    EXPECT_EQ(w.Seek(-10, 2), 490u);
    EXPECT_EQ(w.Seek(-1000, 1), 0u);  // clamped to the start
    char a[10], b[10];
    ASSERT_EQ(w.Read(a, 10), 10u);
    inner.Seek(900, 0);  // someone else uses the inner stream
    // The window still stands at 10 although the inner stream was moved to 900.
    EXPECT_EQ(w.Seek(0, 1), 10u);
    w.Flush();  // drop the window's read-ahead: the next read goes to the inner stream
    w.Seek(10, 0);
    ASSERT_EQ(w.Read(b, 10), 10u);
    EXPECT_EQ(std::string(a, 10) + std::string(b, 10), content.substr(100, 20));
    EXPECT_EQ(w.CalcCrc32(false), w.CalcCrc32(false));
    // Seeks past the end are clamped too: 1000 becomes the window's size, 500.
    EXPECT_EQ(w.Seek(1000, 0), 500u);
}

TEST(CMyStreamWindow, RangesComeFromTheInnerStream) {
    CMyStreamBuf inner(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    std::string content = Text(70000);
    inner.Write(content.data(), 70000);
    CMyStreamWindow w;
    ASSERT_TRUE(w.Attach(&inner, 1000, 40000));
    const u8* data = nullptr;
    void* block = nullptr;
    ASSERT_EQ(w.GetRange(100, &data, 50, &block), 50u);
    EXPECT_EQ(block, nullptr);  // inside the inner stream's first block
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 50), content.substr(1100, 50));
    // Window offset 39990 is inner offset 40990, and the window ends at 41000, so 10 of the 50
    // bytes remain.
    ASSERT_EQ(w.GetRange(39990, &data, 50, &block), 10u);  // cut at the window's end
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 10), content.substr(40990, 10));
    free(block);
    // A range that starts at the end must also reset block, which still holds the pointer just
    // freed.
    EXPECT_EQ(w.GetRange(40000, &data, 1, &block), 0u);
    EXPECT_EQ(block, nullptr);
}

// Windows of 4 GiB and more: lengths, seeks and reads in 64 bits.
TEST(CMyStreamWindow, WindowsBeyondFourGigabytes) {
    const u64 GiB = 1ull << 30;
    SyntheticStream inner(7 * GiB);
    CMyStreamWindow w;
    ASSERT_TRUE(w.Attach(&inner, GiB, 5 * GiB + 3));
    EXPECT_EQ(w.GetSize(), 5 * GiB + 3);
    // The second offset makes a 6-byte read cross the 4 GiB line; the last leaves only 4 bytes,
    // from 5 GiB - 1 to 5 GiB + 3.
    const u64 offsets[] = {0, 4 * GiB - 2, 4 * GiB + 12345, 5 * GiB - 1};
    for (u64 off : offsets) {
        ASSERT_EQ(w.Seek(static_cast<i64>(off), 0), off);
        u8 buf[6];
        u32 want = static_cast<u32>(std::min<u64>(6, 5 * GiB + 3 - off));
        ASSERT_EQ(w.Read(buf, 6), want) << off;
        for (u32 i = 0; i < want; i++) EXPECT_EQ(buf[i], SyntheticStream::At(GiB + off + i)) << off + i;
    }
    EXPECT_EQ(w.Seek(-4, 2), 5 * GiB - 1);
    u8 tail[8];
    EXPECT_EQ(w.Read(tail, 8), 4u);
    EXPECT_EQ(w.Read(tail, 8), 0u);
}

}  // namespace
