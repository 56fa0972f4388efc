/*
 * Checks a stream that keeps its content in memory up to a limit and then moves it to a temporary
 * file in a given directory. The tests write around that limit and watch both the stream's own
 * state and the directory listing, then read everything back. They also cover a cap on the total
 * size and the case where no temporary file can be made, in which the content already held must
 * survive.
 */
#include "streams/stream/CMyStreamMixed.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "streams/FileTestUtil.h"
#include "support/SampleFiles.h"

using filetest::RandomBytes;

namespace {

// Gives bare names without the directory, in no particular order and without going into
// subdirectories.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Eight hexadecimal digits and a four-character ending make 12. Lowercase digits are refused:
// 0001A2BF.tmp passes and 0001a2bf.tmp does not.
bool IsNumberedTmp(const std::string& name) {
    return name.size() == 12 && name.substr(8) == ".tmp" &&
           std::all_of(name.begin(), name.begin() + 8, [](char c) { return isxdigit(c) && !islower(c); });
}

TEST(CMyStreamMixed, SpillsIntoOneTemporaryFileRemovedWithTheStream) {
    vxtest::TempDir dir;
    std::string content = RandomBytes(600000, 9);
    // Allocated on the heap so that the stream can be destroyed while the directory still exists
    // to be listed.
    auto* s = new CMyStreamMixed(dir.path().c_str());
    // Below the limit nothing touches the disk.
    ASSERT_EQ(s->Write(content.data(), 100000), 100000u);
    // Flushing a stream that is still in memory must not create the file.
    ASSERT_EQ(s->Flush(), 1);
    EXPECT_TRUE(s->InMemory());
    EXPECT_TRUE(Listing(dir.path()).empty());
    // Brings the total to 600000 bytes, which is over the default memory limit.
    ASSERT_EQ(s->Write(content.data() + 100000, 500000), 500000u);
    EXPECT_FALSE(s->InMemory());
    std::vector<std::string> names = Listing(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(IsNumberedTmp(names[0])) << names[0];
    std::string path = dir.path() + "/" + names[0];
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the temporary file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is read by its path next, so buffered bytes have to be written out first.
    ASSERT_EQ(s->Flush(), 1);
    EXPECT_EQ(filetest::ReadFile(path), content);
    // Reading back through the stream.
    std::string got(600000, 0);
    ASSERT_EQ(s->Seek(0, 0), 0u);
    ASSERT_TRUE(s->ReadExact(&got[0], 600000));
    EXPECT_EQ(got, content);
    EXPECT_EQ(s->GetSize(), 600000u);
    delete s;
    EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(CMyStreamMixed, SpillKeepsThePositionInsideTheContent) {
    vxtest::TempDir dir;
    CMyStreamMixed s(dir.path().c_str(), 1000, CMyStreamMixed::kNoCap);
    std::string content = RandomBytes(900, 10);
    ASSERT_EQ(s.Write(content.data(), 900), 900u);
    ASSERT_EQ(s.Seek(100, 0), 100u);
    // The 900 bytes are under the limit of 1000, so the move to a file happens only because it is
    // asked for.
    ASSERT_TRUE(s.SpillToFile());
    EXPECT_EQ(s.Seek(0, 1), 100u);
    // If the move had left the position at the end of the copied content, these two bytes would be
    // appended instead of replacing those at 100.
    ASSERT_EQ(s.Write("XY", 2), 2u);
    ASSERT_EQ(s.Seek(0, 0), 0u);
    std::string got(900, 0);
    ASSERT_TRUE(s.ReadExact(&got[0], 900));
    content.replace(100, 2, "XY");
    EXPECT_EQ(got, content);
}

TEST(CMyStreamMixed, FileBufferOnlyStreamIsUnbufferedInMemoryAndBufferedOnFile) {
    // The same content written in one piece, in pieces, and byte by byte
    // across the memory limit.
    const std::string content = RandomBytes(3000, 11);
    // Pieces of 700 end with one of 200. None of the sizes above 1 stops exactly at the limit of
    // 1000, while single bytes do reach it.
    for (u32 piece : {3000u, 700u, 1u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        vxtest::TempDir dir;
        CMyStreamMixed s(dir.path().c_str(), 1000, CMyStreamMixed::kNoCap, 512);
        for (u32 at = 0; at < content.size(); at += piece) {
            u32 n = std::min<u32>(piece, static_cast<u32>(content.size()) - at);
            // Single bytes take the PutChar path, which has to notice the limit just as Write
            // does.
            if (n == 1) {
                ASSERT_TRUE(s.PutChar(static_cast<u8>(content[at])));
            } else {
                ASSERT_EQ(s.Write(content.data() + at, n), n);
            }
            // In memory every byte went straight through: nothing waits in a buffer.
            if (s.InMemory()) {
                EXPECT_EQ(s.GetPendingWriteCount(), 0u);
            }
        }
        EXPECT_FALSE(s.InMemory());
        ASSERT_EQ(s.Seek(0, 0), 0u);
        std::string got;
        // The result is kept in an int so that a byte of 0xFF differs from the negative value that
        // marks the end.
        for (int c; (c = s.GetByte()) >= 0;) got += static_cast<char>(c);
        EXPECT_EQ(got, content);
        // On file reads go through the buffer.
        ASSERT_EQ(s.Seek(10, 0), 10u);
        EXPECT_GE(s.GetByte(), 0);
        EXPECT_GT(s.GetBufferedCount(), 0u);
    }
}

TEST(CMyStreamMixed, ContentOfExactlyTheMemoryLimitStaysInMemory) {
    // Writes that end exactly at the limit keep the stream in memory, with
    // and without a buffer; the next byte, alone or inside a write, spills.
    const std::string content = RandomBytes(1200, 12);
    // In the third case the write of 200 starts with the memory exactly full; in the others a
    // single byte crosses the limit.
    struct Case {
        std::vector<u32> pieces; // summing to the limit of 1000
        u32 next;                // bytes written after them
    } cases[] = {{{1000}, 1}, {{500, 500}, 1}, {{999, 1}, 200}, {{1, 999}, 1}};
    for (u32 fileBuffer : {0u, 512u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("buffer " + std::to_string(fileBuffer) + ", first piece " +
                         std::to_string(c.pieces[0]) + ", then " + std::to_string(c.next));
            vxtest::TempDir dir;
            CMyStreamMixed s(dir.path().c_str(), 1000, CMyStreamMixed::kNoCap, fileBuffer);
            u32 at = 0;
            for (u32 n : c.pieces) {
                ASSERT_EQ(s.Write(content.data() + at, n), n);
                at += n;
            }
            // Bytes waiting in a buffer have not yet been counted against the memory limit, so
            // they are pushed through before the state is checked.
            ASSERT_GE(s.Flush(), 0);
            EXPECT_TRUE(s.InMemory());
            EXPECT_TRUE(Listing(dir.path()).empty());
            ASSERT_EQ(s.Write(content.data() + at, c.next), c.next);
            ASSERT_GE(s.Flush(), 0);
            EXPECT_FALSE(s.InMemory());
            EXPECT_EQ(Listing(dir.path()).size(), 1u);
            at += c.next;
            std::string got(at, 0);
            ASSERT_EQ(s.Seek(0, 0), 0u);
            ASSERT_TRUE(s.ReadExact(&got[0], at));
            // Compared as a plain condition, so a failure does not print the random bytes.
            EXPECT_TRUE(got == content.substr(0, at));
        }
    }
}

TEST(CMyStreamMixed, TotalCapRefusesWritesAndSetsOverflow) {
    vxtest::TempDir dir;
    // The memory limit is 100 bytes and the cap on the whole content is 150.
    CMyStreamMixed s(dir.path().c_str(), 100, 150);
    std::string data(120, 'a');
    EXPECT_EQ(s.RawWrite(data.data(), 120), 120u);  // spills
    EXPECT_FALSE(s.InMemory());
    EXPECT_FALSE(s.Overflowed());
    // 120 and 31 would make 151, one over the cap. The write is refused whole, not cut to the 30
    // bytes that would fit.
    EXPECT_EQ(s.RawWrite(data.data(), 31), 0u);
    EXPECT_TRUE(s.Overflowed());
    // Exactly 150 is allowed, so a refused write does not block a later one that fits.
    EXPECT_EQ(s.RawWrite(data.data(), 30), 30u);
    EXPECT_TRUE(s.Overflowed());  // stays set
    EXPECT_EQ(s.GetSize(), 150u);
}

TEST(CMyStreamMixed, WithoutASpillFileTheContentStaysInMemory) {
    vxtest::TempDir dir;
    // A regular file where the directory should be: no temporary file can be made.
    std::string notDir = dir.path() + "/file";
    filetest::WriteFile(notDir, "x");
    CMyStreamMixed s((notDir + "/sub").c_str(), 100, CMyStreamMixed::kNoCap);
    std::string data(80, 'b');
    EXPECT_EQ(s.RawWrite(data.data(), 80), 80u);
    // 110 bytes would need the file, which cannot be made, so the write is refused and the first
    // 80 bytes stay as they were.
    EXPECT_EQ(s.RawWrite(data.data(), 30), 0u);
    EXPECT_TRUE(s.InMemory());
    EXPECT_FALSE(s.SpillToFile());
    EXPECT_EQ(s.GetSize(), 80u);
    // The one entry is the regular file made above, so the failed attempts left nothing behind.
    EXPECT_EQ(Listing(dir.path()).size(), 1u);
}

}  // namespace
