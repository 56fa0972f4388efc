/*
 * Checks a stream over one block of memory, which is either borrowed from the caller and
 * read-only, or owned after being loaded from a handle or another stream. Owned memory can be
 * written, but only up to the capacity it got when loaded. Seeks are held between 0 and the data
 * size, and the tests try this at the limits of the offset type.
 */
#include "streams/stream/CMyStreamStaticBuffer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/text/Checksum.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "streams/FileTestUtil.h"
#include "streams/MemStream.h"
#include "support/SampleFiles.h"

namespace {

TEST(CMyStreamStaticBuffer, BorrowedMemoryIsReadOnly) {
    std::string text = "line one\r\nline two\n";
    CMyStreamStaticBuffer s(text.data(), text.size());
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(s.Write("x", 1), 0u);
    char line[32];
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 8);
    EXPECT_STREQ(line, "line one");
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 8);
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), CMyStream::kLineNone);
    EXPECT_EQ(text, "line one\r\nline two\n");

    const u8* data = nullptr;
    // Starts non-null to show that the call clears it.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(s.GetRange(5, &data, 100, &block), text.size() - 5);
    EXPECT_EQ(block, nullptr);
    // The range points into the caller's own string, so that string has to outlive its use.
    EXPECT_EQ(data, reinterpret_cast<const u8*>(text.data()) + 5);
    u32 size = 0;
    EXPECT_EQ(s.ComputeCksum(&size), CksumBuffer(text.data(), text.size()));
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(s.ComputeCrc(), Crc64Update(text.data(), text.size(), ~0ull));
    EXPECT_EQ(s.Seek(1000, 0), text.size());

    // With no memory set, a seek reports failure and not position 0.
    CMyStreamStaticBuffer empty;
    EXPECT_FALSE(empty.IsOpen());
    EXPECT_EQ(empty.Seek(0, 0), CMyStream::kSeekFailed);
}

TEST(CMyStreamStaticBuffer, SeekStaysWithinTheDataAtExtremeOffsets) {
    std::string text = "0123456789abcdefghij";  // 20 bytes; each seek starts at 5
    const i64 kMin = std::numeric_limits<i64>::min();
    const i64 kMax = std::numeric_limits<i64>::max();
    struct Case { i64 offset; u32 whence; u64 want; };
    // From position 5, an offset of -6 would give -1 and becomes 0, while 16 would give 21 and
    // becomes 20. Adding the largest offset to 5 does not fit in 64 signed bits, so the limit has
    // to be applied without that overflow.
    const Case cases[] = {
        {7, 0, 7},     {-1, 0, 0},     {kMin, 0, 0},   {kMax, 0, 20},  {20, 0, 20},  {21, 0, 20},
        {3, 1, 8},     {-5, 1, 0},     {-6, 1, 0},     {15, 1, 20},    {16, 1, 20},  {kMin, 1, 0},
        {kMax, 1, 20}, {-20, 2, 0},    {-21, 2, 0},    {-1, 2, 19},    {1, 2, 20},   {kMin, 2, 0},
        {kMax, 2, 20},
    };
    for (const Case& c : cases) {
        // A new stream for each case keeps one result from affecting the next.
        CMyStreamStaticBuffer s(text.data(), text.size());
        ASSERT_EQ(s.Seek(5, 0), 5u);
        EXPECT_EQ(s.Seek(c.offset, c.whence), c.want) << "offset " << c.offset << " whence " << c.whence;
        char byte = 0;
        // Reading a byte shows that the stream really moved and did not just return the expected
        // number.
        if (c.want < text.size()) {
            ASSERT_EQ(s.Read(&byte, 1), 1u);
            EXPECT_EQ(byte, text[c.want]);
        } else {
            EXPECT_EQ(s.Read(&byte, 1), 0u);
        }
    }
}

TEST(CMyStreamStaticBuffer, LoadFromHandleTakesTheWholeFile) {
    vxtest::TempDir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(300000)}) {
        std::string path = dir.path() + "/f";
        std::string content = filetest::RandomBytes(size, 11);
        filetest::WriteFile(path, content);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CMyStreamStaticBuffer s;
        ASSERT_TRUE(s.LoadFromHandle(h)) << size;
        // The handle is closed before the content is compared, so the stream must hold its own
        // copy.
        CloseHandle(h);
        EXPECT_EQ(s.m_size, size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s.m_data), s.m_size), content) << size;
        // Loading leaves the position at 0, so one byte can be overwritten. An empty file gives no
        // capacity and the write returns 0.
        EXPECT_EQ(s.Write("x", 1), size > 0 ? 1u : 0u);  // owned: writable up to the capacity
    }
    CMyStreamStaticBuffer s;
    EXPECT_FALSE(s.LoadFromHandle(INVALID_HANDLE_VALUE));
}

TEST(CMyStreamStaticBuffer, LoadFromStreamOwnsAWritableCopy) {
    std::string content(70000, 0);
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
    MemStream src(content, CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 4096);
    src.maxRead = 3000;  // short reads must not cut the copy
    CMyStreamStaticBuffer s;
    ASSERT_TRUE(s.LoadFromStream(&src));
    EXPECT_EQ(s.m_mode, CMyStreamStaticBuffer::kOwned);
    EXPECT_EQ(s.GetSize(), 70000u);
    s.Seek(69998, 0);
    // Two bytes are left between 69998 and the capacity of 70000, so half of the data is taken and
    // the block does not grow.
    EXPECT_EQ(s.Write("abcd", 4), 2u);  // unbuffered: the raw count, cut at the capacity
    EXPECT_EQ(s.GetSize(), 70000u);
    EXPECT_EQ(s.Write("e", 1), 0u);
    s.Seek(10, 0);
    // Truncate cuts at the current position, so the seek before it sets the new size.
    EXPECT_TRUE(s.Truncate());
    EXPECT_EQ(s.GetSize(), 10u);
    s.Release();
    EXPECT_FALSE(s.IsOpen());
}

}  // namespace
