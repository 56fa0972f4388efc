/*
 * Checks a read-only file view that caches the start of a file and, up to a size limit, its end,
 * against random content written to a temporary file. Each test opens the file through a small
 * fixture that puts the handle into the stream, then calls Attach with the wanted head and tail
 * sizes, which must come before the cached fields are looked at. Positions, ranges and checksums
 * are then compared with the same bytes held in a string.
 */
#include "streams/stream/CMyStreamHandleEx.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sync/WinportStore.h"
#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"
#include "streams/FileTestUtil.h"
#include "support/SampleFiles.h"

using filetest::RandomBytes;
using filetest::WriteFile;

namespace {

// The view never owns its handle: the fixture closes it.
struct Attached {
    // The handle member is declared before the stream, so the file is already open when the body
    // stores it. The open is not checked here, and nothing is cached until the test calls Attach.
    explicit Attached(const std::string& path)
        : handle(CreateFileA(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr)) {
        stream.m_handle = handle;
    }
    ~Attached() {
        // The stream is closed first, while the handle it refers to is still valid.
        stream.Close();
        CloseHandle(handle);
    }
    HANDLE handle;
    CMyStreamHandleEx stream;
};

TEST(CMyStreamHandleEx, SmallFileIsCachedWholeInTheHead) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    std::string content = RandomBytes(6000, 7);
    WriteFile(path, content);
    Attached a(path);
    // Head and tail together would cover 8192 bytes, more than the 6000 in the file, so the head
    // grows past the requested 4096 and no tail is kept.
    EXPECT_EQ(a.stream.Attach(4096, 4096), 6000u);
    EXPECT_EQ(a.stream.m_headLength, 6000u);
    EXPECT_EQ(a.stream.m_tailStart, CMyStreamHandleEx::kNoTail);
    EXPECT_EQ(a.stream.ComputeCrc(), Crc64Update(content.data(), content.size(), ~0ull));
    const u8* data = nullptr;
    void* block = nullptr;
    // Only 1000 bytes follow offset 5000, so the request for 5000 is cut.
    ASSERT_EQ(a.stream.GetRange(5000, &data, 5000, &block), 1000u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 1000), content.substr(5000));
}

TEST(CMyStreamHandleEx, HeadTailAndMiddleReadTheRightBytes) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    std::string content = RandomBytes(300000, 8);
    WriteFile(path, content);
    Attached a(path);
    CMyStreamHandleEx& s = a.stream;
    EXPECT_EQ(s.Attach(4096, 70000), 300000u);
    EXPECT_EQ(s.m_headLength, 4096u);
    EXPECT_EQ(s.m_tailStart, 300000u - 70000);
    EXPECT_EQ(s.ComputeCrc(), Crc64Update(content.data(), content.size(), ~0ull));
    // Ranges in the head and the tail point into them; one in the middle is a copy.
    struct Case { u64 offset, count; bool inPlace; };
    // The head ends at 4096 and the tail starts at 230000. The range 299990+100 is cut to 10
    // bytes, and 4000+200 ends at 4200, so it leaves the head and has to be copied.
    const Case cases[] = {{0, 4096, true}, {230000, 1000, true}, {299990, 100, true}, {4000, 200, false},
                          {100000, 5000, false}};
    for (const Case& c : cases) {
        const u8* data = nullptr;
        void* block = nullptr;
        u64 n = s.GetRange(c.offset, &data, c.count, &block);
        u64 want = std::min<u64>(c.count, content.size() - c.offset);
        ASSERT_EQ(n, want) << "offset " << c.offset;
        EXPECT_EQ(block == nullptr, c.inPlace) << "offset " << c.offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), content.substr(c.offset, n))
            << "offset " << c.offset;
        // A copied range belongs to the caller; for one in place the pointer is null and free does
        // nothing.
        free(block);
    }
    // Sequential reads cross head, middle and tail.
    std::string got(content.size(), 0);
    ASSERT_EQ(s.Seek(0, 0), 0u);
    ASSERT_TRUE(s.ReadExact(&got[0], static_cast<u32>(got.size())));
    EXPECT_EQ(got, content);
    char c;
    EXPECT_EQ(s.Read(&c, 1), 0u);
    // A seek past the end stops at the file size.
    EXPECT_EQ(s.Seek(1000, 2), 300000u);
    EXPECT_EQ(s.Write("x", 1), 1u);  // buffered ...
    EXPECT_EQ(s.Flush(), -1);         // ... and refused: the view is read-only
}

TEST(CMyStreamHandleEx, EmptyFileAttachesWithNothingCached) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/e";
    WriteFile(path, "");
    Attached a(path);
    // An empty file gives 1, which keeps it apart from the 0 of a stream without a handle.
    EXPECT_EQ(a.stream.Attach(4096, 4096), 1u);
    EXPECT_EQ(a.stream.GetSize(), 0u);
    EXPECT_EQ(a.stream.ComputeCrc(), ~0ull);
    CMyStreamHandleEx closed;
    EXPECT_EQ(closed.Attach(10, 10), 0u);
}

}  // namespace

namespace {

TEST(CMyStreamHandleEx, LargeFileCachesOnlyTheHeadAndChecksumsOnDemand) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/big";
    // One byte over the limit is enough to lose the tail.
    std::string content = RandomBytes(CMyStreamHandleEx::kTailLimit + 1, 12);
    WriteFile(path, content);
    Attached a(path);
    CMyStreamHandleEx& s = a.stream;
    EXPECT_EQ(s.Attach(4096, 4096), 4096u);
    EXPECT_EQ(s.m_tailStart, CMyStreamHandleEx::kNoTail);
    // Attach leaves the checksum at 0 here, and ComputeCrc still has to cover the whole file.
    EXPECT_EQ(s.m_checksum, 0u);
    EXPECT_EQ(s.ComputeCrc(), Crc64Update(content.data(), content.size(), ~0ull));
    char buf[16];
    // These bytes lie far outside the cached head.
    ASSERT_EQ(s.Seek(-16, 2), content.size() - 16);
    ASSERT_EQ(s.Read(buf, 16), 16u);
    EXPECT_EQ(std::string(buf, 16), content.substr(content.size() - 16));
}

}  // namespace
