/*
 * Tests the totals gathered over a directory or a wildcard pattern, using files of known size and
 * write time in a temporary directory. The path is formatted into the pattern, and the returned
 * times are compared as 100-nanosecond file times. A second test covers a pattern without matches
 * and an empty directory, which give different results.
 */
#include "core/winport/DirectoryStats.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "FileTestSupport.h"

namespace {

void SetWriteTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One second is 10,000,000 units of 100 nanoseconds, added to the file time of the start of 1970.
u64 FileTimeOf(time_t seconds) { return kUnixEpochFileTime + static_cast<u64>(seconds) * 10000000; }

TEST(DirectoryStats, CountsFilesAndDirectories) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "a.log", std::string(10, 'a'));
    WriteText(dir / "b.log", std::string(300, 'b'));
    WriteText(dir / "c.txt", std::string(7, 'c'));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteText(dir / "sub/deep.log", std::string(1000, 'd')); // not walked into
    // Times are set after the writes, because writing a file updates its time.
    SetWriteTime(dir / "a.log", 1500000000);
    SetWriteTime(dir / "b.log", 1600000000);
    SetWriteTime(dir / "c.txt", 1400000000);

    struct Case {
        const char* pattern;
        u32 files, directories;
        u64 total, smallest, largest;
        time_t oldest, newest;
    };
    // All files give 10 + 300 + 7 = 317 bytes; "*.LOG" matches without regard to case and gives 10
    // + 300 = 310. The newest time stays 1600000000 although "sub" was just created, so
    // directories do not count towards the times.
    const Case cases[] = {
        {"%s", 3, 1, 317, 7, 300, 1400000000, 1600000000},
        {"%s/", 3, 1, 317, 7, 300, 1400000000, 1600000000},
        {"%s/*.LOG", 2, 0, 310, 10, 300, 1500000000, 1600000000},
    };
    for (const Case& c : cases) {
        DirectoryStats stats;
        ASSERT_TRUE(GetDirectoryStatsF(&stats, c.pattern, dir.Path().c_str())) << c.pattern;
        EXPECT_EQ(stats.fileCount, c.files) << c.pattern;
        EXPECT_EQ(stats.directoryCount, c.directories) << c.pattern;
        EXPECT_EQ(stats.totalSize, c.total) << c.pattern;
        EXPECT_EQ(stats.smallestSize, c.smallest) << c.pattern;
        EXPECT_EQ(stats.largestSize, c.largest) << c.pattern;
        EXPECT_EQ(stats.oldestWrite, FileTimeOf(c.oldest)) << c.pattern;
        EXPECT_EQ(stats.newestWrite, FileTimeOf(c.newest)) << c.pattern;
    }
}

TEST(DirectoryStats, NothingFoundAndNoFiles) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    DirectoryStats stats;
    EXPECT_FALSE(GetDirectoryStatsF(&stats, "%s/*.none", dir.Path().c_str()));
    EXPECT_EQ(stats.fileCount, 0u);
    // Only "." and "..": found, nothing counted, the minimums stay all-ones.
    EXPECT_TRUE(GetDirectoryStatsF(&stats, "%s", dir.Path().c_str()));
    EXPECT_EQ(stats.fileCount, 0u);
    EXPECT_EQ(stats.directoryCount, 0u);
    EXPECT_EQ(stats.smallestSize, ~0ull);
    EXPECT_EQ(stats.oldestWrite, ~0ull);
    EXPECT_EQ(stats.newestWrite, 0u);
}

} // namespace
