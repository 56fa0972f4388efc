/*
 * Checks a buffered stream over a file handle by comparing what it returns, and what reaches the
 * disk, with content the tests hold themselves. The first tests fix the buffer rules: read-ahead
 * survives short seeks, a full buffer is written at once, and a write error may show only at
 * Close. A randomized run then compares long mixes of operations with a std::fstream. The rest
 * covers handle ownership and the ways to open a file, where one closed stream is often reused for
 * several opens.
 */
#include "streams/stream/CMyStreamHandle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "streams/FileTestUtil.h"
#include "streams/stream/CMyStreamT.h"
#include "support/SampleFiles.h"

using filetest::RandomBytes;
using filetest::ReadFile;
using filetest::WriteFile;

namespace {

// The result is not checked here: a failed open gives INVALID_HANDLE_VALUE, which the stream then
// reports through IsOpen.
HANDLE OpenRw(const std::string& path, u32 disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, disposition, 0, nullptr);
}

// Asks the file system, so bytes still waiting in a stream's buffer are not counted. A failed stat
// gives -1, which cannot be taken for an empty file.
off_t DiskSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(CMyStreamHandle, ReadThenSeekRelativeStaysInTheReadAhead) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    std::string content = RandomBytes(200000, 1);
    WriteFile(path, content);
    CMyStreamHandle s(OpenRw(path, OPEN_EXISTING), 0);
    char buf[100];
    ASSERT_EQ(s.Read(buf, 100), 100u);
    EXPECT_EQ(std::string(buf, 100), content.substr(0, 100));
    // The handle is already 65536 bytes in after filling the buffer, but the stream must report
    // the position its caller sees, which is 100.
    EXPECT_EQ(s.Seek(0, 1), 100u);
    EXPECT_EQ(s.GetBufferedCount(), 65536u - 100);  // the read-ahead was kept
    EXPECT_EQ(s.Seek(-50, 1), 50u);
    // This read ends at 150, so the next relative seek of 100000 lands on 100150, outside the
    // 65536 bytes held.
    ASSERT_EQ(s.Read(buf, 100), 100u);
    EXPECT_EQ(std::string(buf, 100), content.substr(50, 100));
    // Beyond the read-ahead the handle itself moves.
    EXPECT_EQ(s.Seek(100000, 1), 100150u);
    ASSERT_EQ(s.Read(buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), content.substr(100150, 10));
}

TEST(CMyStreamHandle, WriteThatFillsTheBufferGoesOutAtOnce) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    CMyStreamHandle s(OpenRw(path, CREATE_ALWAYS), 0);
    // The two sizes add up to exactly 65536, so the second write fills the buffer to its last
    // byte.
    std::string a = RandomBytes(1000, 2), b = RandomBytes(65536 - 1000, 3);
    ASSERT_EQ(s.Write(a.data(), 1000), 1000u);
    // The first 1000 bytes are only in the buffer so far.
    EXPECT_EQ(DiskSize(path), 0);
    ASSERT_EQ(s.Write(b.data(), static_cast<u32>(b.size())), b.size());
    EXPECT_EQ(s.GetPendingWriteCount(), 0u);
    EXPECT_EQ(DiskSize(path), 65536);
    // A write of a whole buffer's worth on an empty buffer is not copied but
    // still lands in full.
    std::string c = RandomBytes(65536 * 2, 4);
    ASSERT_EQ(s.Write(c.data(), static_cast<u32>(c.size())), c.size());
    EXPECT_EQ(s.GetPendingWriteCount(), 0u);
    // The file must hold the buffered pieces before the large one, in the order of the calls.
    EXPECT_EQ(ReadFile(path), a + b + c);
}

TEST(CMyStreamHandle, ShortWriteIsReported) {
    // /dev/full fails every write with ENOSPC.
    HANDLE full = CreateFileA("/dev/full", GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full";
    CMyStreamHandle s(full, 0);
    std::string data(100, 'x');
    // A raw write skips the buffer, so the device's error shows at once as a count of 0.
    EXPECT_EQ(s.RawWrite(data.data(), 100), 0u);
    // The same bytes are accepted here because they only go into the buffer. A caller that ignores
    // the result of Close would miss the loss.
    EXPECT_EQ(s.Write(data.data(), 100), 100u);  // buffered
    EXPECT_FALSE(s.Close());                      // the write-out failed
    // A failed write-out still leaves the stream closed.
    EXPECT_FALSE(s.IsOpen());
}

// Random reads, writes, seeks and flushes against a std::fstream on a second
// file doing the same; both files must end alike and every read must match.
TEST(CMyStreamHandle, RandomOperationsMatchFstream) {
    vxtest::TempDir dir;
    // Fixed seeds make each run repeatable, and the seed and step in the message lead straight to
    // a failing operation.
    for (unsigned seed = 1; seed <= 4; seed++) {
        std::string path = dir.path() + "/s", modelPath = dir.path() + "/m";
        CMyStreamHandle s(OpenRw(path, CREATE_ALWAYS), 0);
        ASSERT_TRUE(s.IsOpen());
        // An fstream opened for both reading and writing does not create the file, so it has to
        // exist first. This also empties the model left by the previous seed.
        WriteFile(modelPath, "");
        std::fstream model(modelPath, std::ios::in | std::ios::out | std::ios::binary);
        std::mt19937 rng(seed);
        // The test's own record of the position and file length, which the stream's answers are
        // checked against.
        u64 pos = 0, size = 0;
        // Remembers the direction of the last transfer, because a seek is made between reading and
        // writing on the stream.
        enum { kNone, kRead, kWrite } last = kNone;
        for (int step = 0; step < 400; step++) {
            int op = static_cast<int>(rng() % 6);
            std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            if (op <= 1) {  // write: small, around the buffer size, or several buffers
                // Coming from a read, the handle may be ahead of the caller's position because of
                // the read-ahead. The absolute seek brings the stream to the right place before
                // new bytes go in.
                if (last == kRead) {
                    ASSERT_EQ(s.Seek(static_cast<i64>(pos), 0), pos) << what;
                }
                // The middle entry gives 65534, 65535 or 65536 bytes, just below or exactly at the
                // buffer size. The others give up to 299 and up to 199999, and may be 0.
                size_t sizes[] = {rng() % 300, 65536 - rng() % 3, rng() % 200000};
                std::string data = RandomBytes(sizes[rng() % 3], static_cast<unsigned>(rng()));
                ASSERT_EQ(s.Write(data.data(), static_cast<u32>(data.size())), data.size()) << what;
                model.seekp(static_cast<std::streamoff>(pos));
                model.write(data.data(), static_cast<std::streamsize>(data.size()));
                pos += data.size();
                // Overwriting inside the file leaves its length alone. A write that starts past
                // the end also counts the gap before it.
                size = std::max(size, pos);
                last = kWrite;
            } else if (op <= 3) {  // read
                // Seeking by 0 must already count the bytes still in the write buffer, so the
                // answer has to equal the tracked position.
                if (last == kWrite) {
                    ASSERT_EQ(s.Seek(0, 1), pos) << what;
                }
                u32 want = rng() % 2 ? rng() % 500 : rng() % 150000;
                std::string got(want, 0);
                // A single read may return less than asked for, so the counts are added up until
                // the request is met or a read gives 0.
                u32 n = 0, r;
                while (n < want && (r = s.Read(&got[n], want - n)) > 0) n += r;
                // After a seek past the end nothing is left to read, and the subtraction is
                // skipped because the unsigned result would wrap.
                u64 expected = std::min<u64>(want, size > pos ? size - pos : 0);
                ASSERT_EQ(n, expected) << what;
                std::string ref(expected, 0);
                model.seekg(static_cast<std::streamoff>(pos));
                model.read(&ref[0], static_cast<std::streamsize>(expected));
                // Error bits left on the model would make its later seeks and writes fail.
                model.clear();
                ASSERT_EQ(got.substr(0, n), ref) << what;
                pos += n;
                last = kRead;
            } else if (op == 4) {  // seek
                u32 whence = rng() % 3;
                // Targets reach up to 999 bytes past the end. The added 1000 also keeps the
                // divisor above zero while the file is empty.
                u64 target = rng() % (size + 1000);
                // All three forms lead to the same target. With size 1000, position 300 and target
                // 700 the offsets are 700, 400 and -300.
                i64 offset = whence == 0   ? static_cast<i64>(target)
                             : whence == 1 ? static_cast<i64>(target) - static_cast<i64>(pos)
                                           : static_cast<i64>(target) - static_cast<i64>(size);
                ASSERT_EQ(s.Seek(offset, whence), target) << what;
                // Only the position changes: seeking past the end does not lengthen the file until
                // something is written there.
                pos = target;
                last = kNone;
            } else {
                if (rng() % 2) {
                    ASSERT_GE(s.Flush(), 0) << what;
                    // Returns the stream to the tracked position, so the next step may read or
                    // write without a further seek.
                    s.Seek(static_cast<i64>(pos), 0);
                } else {
                    // The size has to include bytes not yet written out, and asking for it must
                    // not move the position.
                    ASSERT_EQ(s.GetSize(), size) << what;
                    ASSERT_EQ(s.Seek(0, 1), pos) << what;
                }
                last = kNone;
            }
        }
        // Both sides are closed before the files are compared, so no bytes are left in either
        // buffer.
        ASSERT_TRUE(s.Close());
        model.close();
        EXPECT_EQ(ReadFile(path), ReadFile(modelPath)) << "seed " << seed;
    }
}

TEST(CMyStreamHandle, CloseOfAHandleNotOwnedWritesOutAndLeavesItOpen) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/f";
    HANDLE h = OpenRw(path, CREATE_ALWAYS);
    {
        CMyStreamHandle s(h, CMyStreamHandle::kNotOwned);
        ASSERT_EQ(s.Write("hello", 5), 5u);
        EXPECT_TRUE(s.Close());
    }
    // Close has to write the buffer out even though it leaves the handle alone.
    EXPECT_EQ(ReadFile(path), "hello");
    u32 wrote = 0;
    // The handle's own position stands after the five bytes, so this one is appended.
    EXPECT_TRUE(WriteFile(h, "!", 1, &wrote, nullptr));  // still usable
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadFile(path), "hello!");
}

TEST(CMyStreamHandle, PathConstructorAppends) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/log";
    WriteFile(path, "one\n");
    {
        // There is no Close call in this block: leaving the scope has to write the line out.
        CMyStreamHandle s(path.c_str());
        ASSERT_TRUE(s.IsOpen());
        ASSERT_EQ(s.Write("two\n", 4), 4u);
    }
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    // The path constructor does not create missing directories, and failure shows only through
    // IsOpen.
    CMyStreamHandle missing((dir.path() + "/no/such/dir/f").c_str());
    EXPECT_FALSE(missing.IsOpen());
    // The cast makes the argument a path pointer, and a null path must simply give a closed
    // stream.
    CMyStreamHandle none(static_cast<const char*>(nullptr));
    EXPECT_FALSE(none.IsOpen());
}

// The update installer opens entries by "%s\\%s" paths in two modes:
// existing-file mode (read-write, read-only when that fails) and target-file
// mode (open or create without truncating, parents created once).
constexpr u32 kExistingMode =
    OPEN_EXISTING | CMyStreamHandle::kOpenFixSlashes | CMyStreamHandle::kOpenReadOnlyFallback;
// The creation disposition and the option flags travel in one value, so a new flag must not share
// bits with the dispositions.
constexpr u32 kTargetMode = OPEN_ALWAYS | CMyStreamHandle::kOpenFixSlashes | CMyStreamHandle::kOpenCreateParents;

TEST(CMyStreamHandle, OpenWithFlagsAsTheInstallerUsesIt) {
    vxtest::TempDir dir;
    std::string base = dir.path();
    WriteFile(base + "/existing.bin", "content");

    // Starts closed and is reused for every open below, so each successful open has to leave no
    // state from the one before.
    CMyStreamHandle s(INVALID_HANDLE_VALUE, 0);
    // Backslashes and doubled separators of the made path.
    ASSERT_TRUE(s.OpenWithFlags(kExistingMode, (base + "\\\\existing.bin").c_str()));
    // Zero filling puts a terminator after the seven bytes read, which the string comparison
    // needs.
    char buf[16] = {};
    ASSERT_EQ(s.Read(buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "content");
    // Goes back to the start and also separates the read from the write that follows.
    s.Seek(0, 0);
    ASSERT_EQ(s.Write("C", 1), 1u);  // opened read-write
    ASSERT_TRUE(s.Close());
    EXPECT_EQ(ReadFile(base + "/existing.bin"), "Content");

    // Existing-file mode does not create.
    EXPECT_FALSE(s.OpenWithFlags(kExistingMode, (base + "\\missing.bin").c_str()));
    EXPECT_FALSE(s.IsOpen());

    // Target-file mode: missing directories are made once; content is kept.
    ASSERT_TRUE(s.OpenWithFlags(kTargetMode, (base + "\\new\\sub\\t.bin").c_str()));
    ASSERT_EQ(s.Write("abc", 3), 3u);
    ASSERT_TRUE(s.Close());
    ASSERT_TRUE(s.OpenWithFlags(kTargetMode, (base + "\\new\\sub\\t.bin").c_str()));
    // Opening an existing file this way starts at 0 and not at its end, unlike the path
    // constructor.
    EXPECT_EQ(s.Seek(0, 1), 0u);
    EXPECT_EQ(s.GetSize(), 3u);
    ASSERT_TRUE(s.Close());
    EXPECT_EQ(ReadFile(base + "/new/sub/t.bin"), "abc");

    // Without the parent flag a missing directory fails; without the slash
    // flag a backslash is an ordinary name character.
    EXPECT_FALSE(s.OpenWithFlags(OPEN_ALWAYS, (base + "/other/t.bin").c_str()));
    ASSERT_TRUE(s.OpenWithFlags(OPEN_ALWAYS, (base + "/a\\b").c_str()));
    s.Close();
    // Looks for the name with the backslash in it, which shows that the path was not split into a
    // directory and a file.
    EXPECT_EQ(access((base + "/a\\b").c_str(), F_OK), 0);

    // Create-new refuses an existing file; create-always truncates it.
    EXPECT_FALSE(s.OpenWithFlags(CREATE_NEW, (base + "/existing.bin").c_str()));
    ASSERT_TRUE(s.OpenWithFlags(CREATE_ALWAYS, (base + "/existing.bin").c_str()));
    s.Close();
    EXPECT_EQ(ReadFile(base + "/existing.bin"), "");
}

TEST(CMyStreamHandle, OpenWithFlagsFallsBackToReadOnly) {
    // Root ignores the permission bits, so the read-write open would succeed and the fallback
    // would never run.
    if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    vxtest::TempDir dir;
    std::string path = dir.path() + "/ro.bin";
    WriteFile(path, "data");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    CMyStreamHandle s(INVALID_HANDLE_VALUE, 0);
    // Without the fallback flag a refused read-write open is final.
    EXPECT_FALSE(s.OpenWithFlags(OPEN_EXISTING, path.c_str()));
    ASSERT_TRUE(s.OpenWithFlags(OPEN_EXISTING | CMyStreamHandle::kOpenReadOnlyFallback, path.c_str()));
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 4u);
    // The fallback gives a handle that can only read, so writing still fails although the open
    // succeeded.
    EXPECT_EQ(s.RawWrite("x", 1), 0u);
}

TEST(CMyStreamHandle, OpenSequentialReadAsTheCertificateStoreUsesIt) {
    vxtest::TempDir dir;
    std::string base = dir.path() + "/server";
    WriteFile(base + ".cert", "CERT");
    WriteFile(base + ".key", "KEY");
    CMyStreamHandle s(INVALID_HANDLE_VALUE, 0);
    // The store tries ".crt", then ".cert", then ".cer".
    EXPECT_FALSE(s.OpenSequentialRead((base + ".crt").c_str()));
    EXPECT_FALSE(s.IsOpen());
    ASSERT_TRUE(s.OpenSequentialRead((base + ".cert").c_str()));
    char buf[8] = {};
    ASSERT_EQ(s.Read(buf, 8), 4u);
    EXPECT_STREQ(buf, "CERT");
    // Opening another file closes the first and starts at 0.
    ASSERT_TRUE(s.OpenSequentialRead((base + ".key").c_str()));
    EXPECT_EQ(s.Seek(0, 1), 0u);
    ASSERT_EQ(s.Read(buf, 8), 3u);
    // The fourth byte still holds the T of CERT from the earlier read, so the comparison is
    // limited to the three bytes just read.
    EXPECT_EQ(std::string(buf, 3), "KEY");
    EXPECT_EQ(s.RawWrite("x", 1), 0u);  // read-only
    EXPECT_FALSE(s.OpenSequentialRead(dir.path().c_str()));  // a directory is no file
}

TEST(CMyStreamHandle, CreateFileTruncatesAndNamesTheStream) {
    vxtest::TempDir dir;
    std::string path = dir.path() + "/export.txt";
    WriteFile(path, "old content that is long");
    // A closed stream is handed in, and CreateFile opens it in place.
    CMyStreamNamed s(INVALID_HANDLE_VALUE, 0);
    ASSERT_TRUE(CMyStream::CreateFile(&s, path.c_str()));
    EXPECT_STREQ(s.m_name, path.c_str());
    EXPECT_EQ(s.Seek(0, 1), 0u);
    ASSERT_EQ(s.Write("new", 3), 3u);
    ASSERT_TRUE(s.Close());
    // Had the file not been truncated, the rest of the 24 old bytes would follow the new text.
    EXPECT_EQ(ReadFile(path), "new");
    // A failed create must leave the stream closed, not attached to the file used before.
    EXPECT_FALSE(CMyStream::CreateFile(&s, (dir.path() + "/no/dir/f").c_str()));
    EXPECT_FALSE(s.IsOpen());
}

}  // namespace
