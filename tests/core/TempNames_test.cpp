/*
 * Exercises temporary names and files: the temp path query, numbered files created from a counter,
 * finished temporary files moved to a free number, and the removal of leftovers. A numbered name
 * is eight upper-case hex digits plus an optional suffix, and a number whose file exists is
 * skipped, so existing files keep their content. The counter belongs to the caller and carries
 * over from call to call; the concurrent test shares one between threads.
 */
#include "core/winport/TempNames.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileFind.h"
#include "core/winport/TemporaryBeside.h"

namespace {

TEST(TempNames, TempPath) {
    char buffer[32];
    // Three bytes cannot hold the path, so the result is the room needed with the terminator, 5 +
    // 1 = 6. On success it is the length without the terminator, 5.
    EXPECT_EQ(GetTempPathA(3, buffer), 6u); // "/tmp/" exists here
    EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), 5u);
    EXPECT_STREQ(buffer, "/tmp/");
    wchar_t wide[8];
    EXPECT_EQ(GetTempPathW(8, wide), 5u);
    EXPECT_EQ(std::wstring(wide), L"/tmp/");
}

TEST(TempNames, NumberedFilesNameAndSkip) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    volatile i32 counter = 0;
    char path[MAX_PATH];
    // The directory ends in a slash here and has none in the next call; both must give a path with
    // a single separator.
    HANDLE h = CreateNumberedFile(&counter, (dir.Path() + "/").c_str(), "tmp", path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(std::string(path), dir / "00000000.tmp");
    // The counter holds the next number to try, so it stands at 1 once file 0 is made.
    EXPECT_EQ(counter, 1);
    // The name of number 1 is taken: number 2 is used.
    WriteText(dir / "00000001.tmp", "taken");
    h = CreateNumberedFile(&counter, dir.Path().c_str(), "tmp", path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(std::string(path), dir / "00000002.tmp");
    EXPECT_EQ(ReadText(dir / "00000001.tmp"), "taken");
    // A missing directory path is created.
    counter = 0x1ab;
    // The null suffix leaves out the dot as well, and the number 0x1AB is padded to eight digits.
    h = CreateNumberedFile(&counter, (dir / "x/y/z").c_str(), nullptr, path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(std::string(path), dir / "x/y/z/000001AB");
    // A directory that is already there counts as success.
    EXPECT_TRUE(CreateDirectoryTree((dir / "x/y").c_str()));
    // A file in the way of the directory path: gives up.
    WriteText(dir / "file", "");
    EXPECT_EQ(CreateNumberedFile(&counter, (dir / "file/sub").c_str(), "tmp", path), INVALID_HANDLE_VALUE);
}

// A finished temporary file takes the first free number and never replaces
// a file; the leftovers of cut replacements are found by their suffix only.
TEST(TempNames, CommittedFilesTakeAFreeNumberWhole) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    volatile i32 counter = 0;
    WriteText(dir / "00000000.qu", "taken");
    WriteText(dir / "00000001.qu", "taken too");
    char temp[MAX_PATH];
    int fd = CreateTemporaryBeside((dir / "copy").c_str(), temp, sizeof temp, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "whole", 5), 5);
    char path[MAX_PATH];
    // Numbers 0 and 1 are taken, so the file lands on 2. The temporary name must be gone
    // afterwards, with the content complete under the new one.
    ASSERT_TRUE(CommitNumberedFile(&counter, dir.Path().c_str(), "qu", fd, temp, path));
    EXPECT_EQ(std::string(path), dir / "00000002.qu");
    EXPECT_EQ(ReadText(path), "whole");
    EXPECT_EQ(ReadText(dir / "00000000.qu"), "taken");
    EXPECT_EQ(ReadText(dir / "00000001.qu"), "taken too");
    EXPECT_FALSE(Exists(temp));
    // No name can be made: the temporary file goes as well.
    fd = CreateTemporaryBeside((dir / "copy").c_str(), temp, sizeof temp, 0600);
    ASSERT_GE(fd, 0);
    // A directory name of 300 characters exceeds the 255 that common Linux file systems allow for
    // one name, so no number can succeed.
    EXPECT_FALSE(CommitNumberedFile(&counter, std::string(300, 'd').c_str(), "qu", fd, temp, path));
    EXPECT_FALSE(Exists(temp));

    // A leftover is the target's name, a dot and exactly sixteen lower-case hex digits. Each kept
    // name breaks one part of that: no suffix, upper-case digits, fifteen digits, another base
    // name, or text after the digits.
    const std::vector<std::string> leftovers = {"copy.0123456789abcdef", "copy.fedcba9876543210"};
    const std::vector<std::string> kept = {"copy", "copy.0123456789ABCDEF", "copy.0123456789abcde", "copyx.0123456789abcdef",
                                           "copy.0123456789abcdef.x"};
    for (const std::string& name : leftovers) WriteText(dir / name, "half");
    for (const std::string& name : kept) WriteText(dir / name, "keep");
    EXPECT_TRUE(RemoveTemporariesBeside((dir / "copy").c_str()));
    for (const std::string& name : leftovers) EXPECT_FALSE(Exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(Exists(dir / name)) << name;
    // A missing directory holds no leftovers, which counts as success.
    EXPECT_TRUE(RemoveTemporariesBeside((dir / "missing/copy").c_str()));

    // With a moment: only what was last written before it goes (what a
    // killed process left), not what a running writer fills.
    const std::string old = dir / "copy.00000000000000aa", fresh = dir / "copy.00000000000000bb";
    WriteText(old, "left");
    WriteText(fresh, "filling");
    // The old file's times are set far back, while the moment below is 60 s ago: the old file lies
    // before it and the fresh one, just written, after it.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), past, 0), 0);
    timespec moment{};
    clock_gettime(CLOCK_REALTIME, &moment);
    moment.tv_sec -= 60;
    EXPECT_TRUE(RemoveTemporariesBeside((dir / "copy").c_str(), &moment));
    EXPECT_FALSE(Exists(old));
    EXPECT_TRUE(Exists(fresh));
}

TEST(TempNames, UniqueUnderConcurrentCreation) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    constexpr int kThreads = 6;
    constexpr int kPerThread = 150;
    volatile i32 counter = 0;
    // Sized before the threads start, and each thread appends to its own list, so no lock is
    // needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                char path[MAX_PATH];
                // Half the threads share the counter, half go through
                // GetTempFileNameA's own: both must never hand out a name
                // twice, and the create-new step settles their collisions.
                if (t % 2 == 0) {
                    HANDLE h = CreateNumberedFile(&counter, dir.Path().c_str(), "tmp", path);
                    // A failure is passed over here, but the total below then falls short of 900
                    // and the test fails.
                    if (h == INVALID_HANDLE_VALUE)
                        continue;
                    CloseHandle(h);
                } else if (GetTempFileNameA(dir.Path().c_str(), nullptr, 0, path) == 0) {
                    continue;
                }
                made[t].push_back(path);
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<std::string> all;
    size_t total = 0;
    for (const auto& list : made) {
        total += list.size();
        all.insert(list.begin(), list.end());
    }
    // 6 * 150 = 900 names means that no creation failed; a set of the same size means that no name
    // came twice.
    EXPECT_EQ(total, size_t{kThreads * kPerThread});
    EXPECT_EQ(all.size(), total);
}

TEST(TempNames, TempFileNameFormatsOrCreates) {
    char buffer[MAX_PATH];
    // A number other than 0 is formatted and returned as it is. The suffix defaults to tmp, a
    // missing separator is added, and an empty directory gives the bare name.
    EXPECT_EQ(GetTempFileNameA("/var/x/", nullptr, 0x1A, buffer), 0x1Au);
    EXPECT_STREQ(buffer, "/var/x/0000001A.tmp");
    EXPECT_EQ(GetTempFileNameA("/var/x", "dat", 0xABCDEF01, buffer), 0xABCDEF01u);
    EXPECT_STREQ(buffer, "/var/x/ABCDEF01.dat");
    EXPECT_EQ(GetTempFileNameA("", "z", 2, buffer), 2u);
    EXPECT_STREQ(buffer, "00000002.z");
    EXPECT_EQ(GetTempFileNameA(nullptr, nullptr, 2, buffer), 0u);

    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // Number 0 asks for a file to be created; the result is the number it got, from which the
    // expected path is rebuilt.
    u32 number = GetTempFileNameA(dir.Path().c_str(), nullptr, 0, buffer);
    ASSERT_NE(number, 0u);
    char expected[MAX_PATH];
    snprintf(expected, sizeof expected, "%s/%.8X.tmp", dir.Path().c_str(), number);
    EXPECT_STREQ(buffer, expected);
    EXPECT_TRUE(Exists(expected));
}

} // namespace
