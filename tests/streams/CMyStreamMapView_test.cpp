/*
 * Checks a stream that can serve a file from a memory mapping and falls back to buffered reading
 * when the file is over the size given to its constructor. Each test attaches an open handle,
 * calls Map and then uses the ordinary stream calls, which must behave the same in both modes. The
 * flag passed to Map decides whether a later write may drop the mapping or is refused.
 */
#include "streams/stream/CMyStreamMapView.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"
#include "streams/FileTestUtil.h"
#include "support/SampleFiles.h"

using filetest::RandomBytes;
using filetest::ReadFile;
using filetest::WriteFile;

namespace {

HANDLE MyStreamMapViewOpenRw(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(CMyStreamMapView, EmptyFileGivesAnEmptyView) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/empty";
    WriteFile(path, "");
    CMyStreamMapView s(1 << 20);
    s.Attach(MyStreamMapViewOpenRw(path), 0);
    ASSERT_TRUE(s.Map(false));
    // A file without bytes still counts as mapped, so callers need no special case for it.
    EXPECT_TRUE(s.IsMapped());
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), 0u);
    // Seeks are held within the view, so 10 becomes 0.
    EXPECT_EQ(s.Seek(10, 0), 0u);
    EXPECT_EQ(s.GetSize(), 0u);
    const u8* data = nullptr;
    // Starts non-null to show that GetRange clears the pointer itself, even when it returns
    // nothing.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(s.GetRange(0, &data, 10, &block), 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(s.ComputeCksum(nullptr), CksumBuffer("", 0));
    EXPECT_EQ(s.ComputeCrc(), ~0ull);
    EXPECT_EQ(s.ReadLine(buf, true, false, sizeof buf), CMyStream::kLineNone);
    EXPECT_TRUE(s.Unmap(false));
}

TEST(CMyStreamMapView, MappedReadsLinesRangesAndChecksums) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    std::string content = "first\r\nsecond line\nabcdefgh\nlast";
    WriteFile(path, content);
    CMyStreamMapView s(1 << 20);
    s.Attach(MyStreamMapViewOpenRw(path), 0);
    char buf[8];
    // Map has to carry this position over, which is why the first line read below begins with its
    // third letter.
    ASSERT_EQ(s.Read(buf, 2), 2u);  // unbuffered: the position is 2
    ASSERT_TRUE(s.Map(false));
    // Room for eight characters and the terminator.
    char line[9];
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 3);
    EXPECT_STREQ(line, "rst");
    // The line has 11 characters. The first eight are returned with the too-long result, and the
    // next call goes on with the remaining three.
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), CMyStream::kLineTooLong);
    EXPECT_STREQ(line, "second l");
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 3);
    EXPECT_STREQ(line, "ine");
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 8);  // exactly fits
    EXPECT_STREQ(line, "abcdefgh");
    // The last line has no line break and is still returned whole.
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), 4);
    EXPECT_EQ(s.ReadLine(line, true, false, sizeof line), CMyStream::kLineNone);

    const u8* data = nullptr;
    void* block = nullptr;
    // The content is 32 bytes long, so 25 remain from offset 7.
    ASSERT_EQ(s.GetRange(7, &data, 100, &block), content.size() - 7);
    EXPECT_EQ(block, nullptr);  // points into the mapping
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), content.size() - 7), content.substr(7));
    u32 count = 0;
    // The checksums cover the file from its first byte, although the line reads have already
    // reached the end.
    EXPECT_EQ(s.ComputeCksum(&count), CksumBuffer(content.data(), content.size()));
    EXPECT_EQ(count, content.size());
    EXPECT_EQ(s.ComputeCrc(), Crc64Update(content.data(), content.size(), ~0ull));
    EXPECT_EQ(s.Seek(-4, 2), content.size() - 4);
    ASSERT_EQ(s.Read(buf, 8), 4u);
    EXPECT_EQ(std::string(buf, 4), "last");
}

TEST(CMyStreamMapView, TooLargeFileReadsThroughTheBuffer) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/big";
    std::string content = RandomBytes(100000, 5);
    WriteFile(path, content);
    CMyStreamMapView s(50000);
    s.Attach(MyStreamMapViewOpenRw(path), 0);
    // The file is twice the limit of 50000. Map refuses it, but the stream stays usable.
    EXPECT_FALSE(s.Map(false));
    EXPECT_FALSE(s.IsMapped());
    std::string got(100000, 0);
    ASSERT_TRUE(s.ReadExact(&got[0], 100000));
    EXPECT_EQ(got, content);
    EXPECT_EQ(s.Seek(0, 0), 0u);
    ASSERT_EQ(s.Read(&got[0], 10), 10u);
    // A full buffer was read to serve ten bytes, which shows that reads do not come from a
    // mapping.
    EXPECT_EQ(s.GetBufferedCount(), 65536u - 10);
}

TEST(CMyStreamMapView, WritesLeaveTheMappingOnlyWhenAllowed) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    WriteFile(path, "0123456789");
    CMyStreamMapView s(1 << 20);
    s.Attach(MyStreamMapViewOpenRw(path), 0);
    ASSERT_TRUE(s.Map(false));
    // Mapped without leave to unmap, the stream refuses to write or to change the length and keeps
    // its view.
    EXPECT_EQ(s.RawWrite("x", 1), 0u);
    EXPECT_FALSE(s.RawSetEnd());
    EXPECT_TRUE(s.IsMapped());

    ASSERT_TRUE(s.Map(true));
    EXPECT_EQ(s.Seek(4, 0), 4u);
    ASSERT_EQ(s.Write("ab", 2), 2u);  // unmaps, then writes where the view stood
    EXPECT_FALSE(s.IsMapped());
    // The write began at 4, the position in the view, and moved on by two bytes.
    EXPECT_EQ(s.Seek(0, 1), 6u);
    ASSERT_TRUE(s.Close());
    EXPECT_EQ(ReadFile(path), "0123ab6789");
}

}  // namespace
