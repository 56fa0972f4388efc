/*
 * Checks TrimFilesToQuota and WalkFiles on real files in temporary directories, and the forwarding
 * done by CallPrintfCallback. Files get fixed sizes and modification times, so which ones must go,
 * and how many bytes remain, can be worked out by hand. Trimming deletes the oldest files first
 * until the total is strictly below the limit, and the tests compare the returned number of
 * deletions, the totals before and after, and the files left on disk. The walk hands paths to a
 * callback whose return value decides whether it goes on.
 */
#include "core/winport/QuotaTrim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileTestSupport.h"

namespace {

// A fixed base makes the age order independent of how fast the files are created.
constexpr time_t kBaseTime = 1600000000;

// A file of size bytes whose modification time is kBaseTime + age seconds.
void MakeFile(const std::string& path, size_t size, int age) {
    // The write sets the modification time to now, so the wanted time has to be set after it.
    WriteText(path, std::string(size, 'x'));
    timespec times[2] = {{kBaseTime + age, 0}, {kBaseTime + age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returning true lets the walk go on. The set drops order and repeats, so a comparison with it
// shows which paths were reported, not how often.
bool CollectPaths(const WIN32_FIND_DATAA*, const char* path, void* context) {
    static_cast<std::set<std::string>*>(context)->insert(path);
    return true;
}

// Records the path before it stops the walk, so exactly one path is expected in the set.
bool StopAtFirst(const WIN32_FIND_DATAA*, const char* path, void* context) {
    static_cast<std::set<std::string>*>(context)->insert(path);
    return false;
}

TEST(QuotaTrim, DeletesOldestFirstUntilBelowLimit) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // Ages 1..10 at the top, the oldest and a middle one in the subdirectory.
    for (int i = 1; i <= 10; ++i)
        MakeFile(dir / ("f" + std::to_string(i)), 1000, 100 + i);
    MakeFile(dir / "sub/oldest", 1000, 1);
    // Shares age 106 with f6. Seven deletions take sub/oldest, f1 to f5 and one of this pair; the
    // checks below expect this one to go and f6 to stay.
    MakeFile(dir / "sub/middle", 1000, 106);

    QuotaTrimResult result{};
    // 12000 bytes, limit 5500: the seven oldest go, 5000 bytes stay.
    i32 deleted = TrimFilesToQuota(5500, 0, &result, "%s/*", dir.Path().c_str());
    EXPECT_EQ(deleted, 7);
    EXPECT_EQ(result.totalBefore, 12000u);
    EXPECT_EQ(result.totalAfter, 5000u);
    EXPECT_EQ(result.filesBefore, 12u);
    EXPECT_EQ(result.filesAfter, 5u);
    EXPECT_FALSE(Exists(dir / "sub/oldest"));
    EXPECT_FALSE(Exists(dir / "sub/middle"));
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(Exists(dir / ("f" + std::to_string(i))), i > 5) << "f" << i;
    EXPECT_TRUE(Exists(dir / "sub")); // directories are never deleted
}

TEST(QuotaTrim, UnderLimitDeletesNothing) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    MakeFile(dir / "a", 300, 1);
    MakeFile(dir / "b", 300, 2);
    QuotaTrimResult result{};
    // 600 bytes are just below 601, the closest total that needs no deletion.
    EXPECT_EQ(TrimFilesToQuota(601, -1, &result, "%s", dir.Path().c_str()), 0);
    EXPECT_EQ(result.totalBefore, 600u);
    EXPECT_EQ(result.totalAfter, 600u);
    EXPECT_EQ(result.filesBefore, 2u);
    EXPECT_EQ(result.filesAfter, 2u);
    EXPECT_TRUE(Exists(dir / "a"));

    // Filled with ones so that the zeros checked below prove the call writes the result even when
    // nothing matches.
    QuotaTrimResult none{1, 1, 1, 1, 1};
    EXPECT_EQ(TrimFilesToQuota(0, 0, &none, "%s/nothing/*", dir.Path().c_str()), 0);
    EXPECT_EQ(none.totalBefore, 0u);
    EXPECT_EQ(none.filesBefore, 0u);
}

TEST(QuotaTrim, SymbolicLinksAreNeitherFollowedNorCounted) {
    CTestDir outside;
    CTestDir dir;
    ASSERT_TRUE(outside.Ok() && dir.Ok());
    MakeFile(outside / "precious", 50000, 0);
    ASSERT_EQ(mkdir((outside / "tree").c_str(), 0755), 0);
    MakeFile(outside / "tree/also", 50000, 0);
    ASSERT_EQ(symlink((outside / "precious").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "tree").c_str(), (dir / "linkdir").c_str()), 0);
    MakeFile(dir / "own", 100, 5);

    QuotaTrimResult result{};
    // Only the 100 bytes of own count. Had the links been followed, the total would be above
    // 100000 and the files outside would be lost.
    EXPECT_EQ(TrimFilesToQuota(1, 0, &result, "%s/*", dir.Path().c_str()), 1);
    EXPECT_EQ(result.totalBefore, 100u);
    EXPECT_EQ(result.filesBefore, 1u);
    EXPECT_EQ(ReadText(outside / "precious").size(), 50000u);
    EXPECT_EQ(ReadText(outside / "tree/also").size(), 50000u);
    EXPECT_TRUE(Exists(dir / "link"));
    EXPECT_TRUE(Exists(dir / "linkdir"));
    EXPECT_FALSE(Exists(dir / "own"));

    // A directory named by a link at the top is the tree itself: it is trimmed.
    EXPECT_EQ(TrimFilesToQuota(1, 0, nullptr, "%s", (dir / "linkdir").c_str()), 1);
    EXPECT_FALSE(Exists(outside / "tree/also"));
}

// Files that cannot be deleted free no space: trimming goes on with newer
// files until the bytes really left are below the limit. Runs in a child
// without root rights, which a read-only directory stops.
TEST(QuotaTrim, UndeletableFilesDoNotCountAsFreed) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    // The umask can cut the mode given to mkdir, so chmod sets it in full; the child may run under
    // another user id and must be able to delete here.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    MakeFile(dir / "locked/a", 1000, 1);
    MakeFile(dir / "locked/b", 1000, 2);
    MakeFile(dir / "open/c", 1000, 3);
    MakeFile(dir / "open/d", 1000, 4);
    MakeFile(dir / "open/e", 1000, 5);
    // Deleting a file needs write permission on its directory, not on the file. The mode can
    // change only after a and b have been created.
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        QuotaTrimResult result{};
        // a and b fail and free nothing, so c, d and e go: 5000, 4000, 3000, 2000, which is below
        // 2500. Counting the failures as freed would stop after c with 4000 bytes really left.
        i32 deleted = TrimFilesToQuota(2500, 0, &result, "%s", dir.Path().c_str());
        bool written = write(pipeFds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        // The offset keeps the number of deletions apart from the failure codes 2 and 3; three
        // deletions give 13. _exit keeps the child from running the rest of the test program.
        _exit(written ? deleted + 10 : 3);
    }
    // The parent must close its own write end first; otherwise read would block forever if the
    // child exited without writing.
    close(pipeFds[1]);
    QuotaTrimResult result{};
    ssize_t got = read(pipeFds[0], &result, sizeof result);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(WEXITSTATUS(status), 10 + 3);
    EXPECT_EQ(result.totalBefore, 5000u);
    EXPECT_EQ(result.totalAfter, 2000u);
    EXPECT_EQ(result.filesAfter, 2u);
    EXPECT_TRUE(Exists(dir / "locked/a"));
    EXPECT_TRUE(Exists(dir / "locked/b"));
    EXPECT_FALSE(Exists(dir / "open/e"));
    // Gives back write permission so that the files inside can be removed.
    chmod((dir / "locked").c_str(), 0755);
}

TEST(QuotaTrim, SubdirectoriesCountWhateverTheTopPattern) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(mkdir((dir / "old.log").c_str(), 0755), 0);
    MakeFile(dir / "a.log", 10, 3);
    MakeFile(dir / "b.txt", 10, 1);
    MakeFile(dir / "old.log/inner.txt", 10, 2);

    std::set<std::string> seen;
    // The backslash and the capitals must match like a slash and small letters. The pattern
    // applies to the top level only: inner.txt is reported although it does not fit, and so is the
    // directory old.log itself.
    EXPECT_TRUE(WalkFiles((dir.Path() + "\\*.LOG").c_str(), CollectPaths, &seen));
    EXPECT_EQ(seen, (std::set<std::string>{dir / "a.log", dir / "old.log", dir / "old.log/inner.txt"}));

    QuotaTrimResult result{};
    // a.log and inner.txt make 20 bytes; deleting the older inner.txt leaves 10, below 11.
    EXPECT_EQ(TrimFilesToQuota(11, 0, &result, "%s/*.log", dir.Path().c_str()), 1);
    EXPECT_EQ(result.totalBefore, 20u);
    EXPECT_FALSE(Exists(dir / "old.log/inner.txt"));
    EXPECT_TRUE(Exists(dir / "a.log"));
    EXPECT_TRUE(Exists(dir / "b.txt")); // older, but outside the pattern
}

TEST(QuotaTrim, WalkFilesOnPlainPaths) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    MakeFile(dir / "one", 1, 0);
    MakeFile(dir / "two", 1, 0);
    struct Case {
        std::string path;
        bool (*callback)(const WIN32_FIND_DATAA*, const char*, void*);
        bool result;
        std::set<std::string> seen;
    };
    // The walk returns false only when the callback stopped it; a missing path is no failure and
    // reports nothing. A trailing slash changes nothing.
    const Case cases[] = {
        {dir / "missing", CollectPaths, true, {}},
        {dir / "one", CollectPaths, true, {dir / "one"}},
        {dir / "one", StopAtFirst, false, {dir / "one"}},
        {dir.Path(), CollectPaths, true, {dir / "one", dir / "two"}},
        {dir.Path() + "/", CollectPaths, true, {dir / "one", dir / "two"}},
        {"", CollectPaths, true, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::set<std::string> seen;
        EXPECT_EQ(WalkFiles(cases[i].path.c_str(), cases[i].callback, &seen), cases[i].result) << "case " << i;
        EXPECT_EQ(seen, cases[i].seen) << "case " << i;
    }
    std::set<std::string> stopped;
    EXPECT_FALSE(WalkFiles(dir.Path().c_str(), StopAtFirst, &stopped));
    // Directory order is not fixed, so only the number of paths is checked, not which one came
    // first.
    EXPECT_EQ(stopped.size(), 1u);
}

TEST(QuotaTrim, TenThousandFilesTakeASecondPass) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    for (int i = 0; i < 10000; ++i)
        MakeFile(dir / ("f" + std::to_string(i)), 1, i);
    QuotaTrimResult result{};
    // 10000 bytes below 1000: the 9001 oldest go, over two passes of 8192.
    EXPECT_EQ(TrimFilesToQuota(1000, 8192, &result, "%s", dir.Path().c_str()), 9001);
    EXPECT_EQ(result.totalBefore, 10000u);
    EXPECT_EQ(result.totalAfter, 999u);
    EXPECT_EQ(result.filesAfter, 999u);
    // The edges of both passes: 8191 is the last file of the first, 8192 the first of the second
    // and 9000 the last deleted.
    for (int i : {0, 8191, 8192, 9000})
        EXPECT_FALSE(Exists(dir / ("f" + std::to_string(i)))) << i;
    for (int i : {9001, 9999})
        EXPECT_TRUE(Exists(dir / ("f" + std::to_string(i)))) << i;

    // One pass only (count below 8192) stops after the 8192 oldest.
    for (int i = 0; i < 9001; ++i)
        MakeFile(dir / ("f" + std::to_string(i)), 1, i);
    // With f9001 to f9999 still there, the total is 10000 again. The single pass leaves 1808
    // bytes, still above the limit, and ends all the same.
    EXPECT_EQ(TrimFilesToQuota(1000, 0, nullptr, "%s", dir.Path().c_str()), 8192);
    EXPECT_TRUE(Exists(dir / "f8192"));
}

TEST(QuotaTrim, ThrottledTrimmingPausesBetweenDeletions) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    for (int i = 0; i < 1000; ++i)
        MakeFile(dir / ("f" + std::to_string(i)), 1, i);
    auto start = std::chrono::steady_clock::now();
    i32 slow = static_cast<i32>(kQuotaTrimSlow | 200000u);
    // 999 deletions leave 1 byte, which is not below 1, so all 1000 files go.
    EXPECT_EQ(TrimFilesToQuota(1, slow, nullptr, "%s/*", dir.Path().c_str()), 1000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Seven pauses of at least 5 ms each (after deletions 128 ... 896).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 35);
}

// Keeps the last captured text between calls, so an unchanged value shows that no callback ran.
std::string g_message;

// Joins level, formatted text and a mark for a non-null user pointer into one string, so a single
// comparison covers all that was forwarded. Text beyond 255 characters is cut.
void Capture(void* user, u32 level, const char* format, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    g_message = std::to_string(level) + ":" + text + (user ? "+user" : "");
}

TEST(QuotaTrim, CallPrintfCallbackForwardsArguments) {
    int user = 0;
    // 0xF00 is 3840 in decimal. The argument must be an unsigned long to fit %lu, as it passes
    // through a va_list unconverted.
    CallPrintfCallback(Capture, &user, 0xF00, "%s: %lu files", "bz2dir", 3ul);
    EXPECT_EQ(g_message, "3840:bz2dir: 3 files+user");
    // A null callback must be skipped, so the message from the call before stays.
    CallPrintfCallback(nullptr, &user, 0xF00, "%s", "ignored");
    EXPECT_EQ(g_message, "3840:bz2dir: 3 files+user");
}

} // namespace
