/*
 * Checks the file search against real temporary directories filled with plain files, links, a pipe
 * and a subdirectory. Listing drives a whole search, from the first match through the following
 * ones to the close, and returns the names as a set, so that the order in which the directory
 * yields them does not matter. Other tests call the search functions directly to look at one
 * record, at refused patterns and handles, and at the wide-character variant. The last test also
 * covers the helpers that look up a file's existence and time.
 */
#include "core/winport/FileFind.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "FileTestSupport.h"

namespace {

// Every name a search of pattern lists, with its attributes.
std::set<std::string> Listing(const std::string& pattern, std::map<std::string, u32>* attributes = nullptr) {
    std::set<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    // A search that cannot start counts as an empty listing, so a pattern without matches compares
    // equal to an empty set.
    if (find == INVALID_HANDLE_VALUE)
        return names;
    // The first call has already filled data with a match, so the body must run before the next
    // one is fetched.
    do {
        names.insert(data.cFileName);
        if (attributes != nullptr)
            (*attributes)[data.cFileName] = data.dwFileAttributes;
    } while (FindNextFileA(find, &data));
    EXPECT_TRUE(FindClose(find));
    return names;
}

TEST(FileFind, WildcardsMatchWithoutRegardToCase) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    for (const char* name : {"a.log", "B.LOG", "c.txt", "log", "ab.log.old", "x1.log", "x22.log"})
        WriteText(dir / name, "x");
    struct Case {
        const char* pattern;
        std::set<std::string> want;
    };
    // A question mark stands for one character, so "x?.log" takes x1.log but not x22.log. The last
    // star in "*.log*" may match nothing, which lets a.log in, while the file named log has no dot
    // and stays out of all these results.
    const Case cases[] = {
        {"*.LOG", {"a.log", "B.LOG", "x1.log", "x22.log"}},
        {"x?.log", {"x1.log"}},
        {"*.log*", {"a.log", "B.LOG", "ab.log.old", "x1.log", "x22.log"}},
        {"A.LOG", {"a.log"}},
        {"nothing*", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Listing(dir / c.pattern), c.want) << "pattern " << c.pattern;
}

TEST(FileFind, RecordCarriesSizeTimesAndAttributes) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "file", std::string(5000, 'z'));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteText(dir / ".hidden", "");
    // The target is relative to the link's own directory, so this link resolves to the file made
    // above.
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // utimensat takes the access time first and the modification time second.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500000000}};
    // Set after the content is written, since a later write would replace the modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);

    std::map<std::string, u32> attributes;
    std::set<std::string> names = Listing(dir / "*", &attributes);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", ".hidden", "fifo", "file", "link", "sub"}));
    // The map yields 0 for a name it does not hold, so this zero means something only together
    // with the name check above.
    EXPECT_EQ(attributes["file"], 0u);
    EXPECT_EQ(attributes["sub"], FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attributes[".hidden"], FILE_ATTRIBUTE_HIDDEN);
    // The leading dot does not make "." or ".." hidden; they carry the directory attribute alone.
    EXPECT_EQ(attributes["."], FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attributes[".."], FILE_ATTRIBUTE_DIRECTORY);
    // The link is reported as a link, although its target is a plain file.
    EXPECT_EQ(attributes["link"], FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(attributes["fifo"], FILE_ATTRIBUTE_FIFO);

    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir / "file").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // The record belongs to the caller, so it can be read after the search is closed.
    FindClose(find);
    EXPECT_EQ(data.nFileSizeLow, 5000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    // File times count units of 100 ns: 1200000000.5 seconds are 12000000005000000 units, moved by
    // the offset of the Unix epoch.
    EXPECT_EQ(FileTimeToU64(data.ftLastWriteTime), 12000000005000000ull + kUnixEpochFileTime);
    // The creation time is reported as the last write time.
    EXPECT_EQ(FileTimeToU64(data.ftCreationTime), FileTimeToU64(data.ftLastWriteTime));
    EXPECT_EQ(FileTimeToU64(data.ftLastAccessTime), 10000000000000000ull + kUnixEpochFileTime);
}

TEST(FileFind, DanglingLinkDoesNotHideLaterEntries) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // Enough files that, whatever order the directory gives, some come after
    // the dangling link.
    std::set<std::string> want;
    for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        WriteText(dir / name, "x");
        want.insert(name);
    }
    ASSERT_EQ(symlink("missing-target", (dir / "broken.dat").c_str()), 0);
    // The set lacks broken.dat: the search passes over the dangling link and goes on to the files
    // behind it.
    EXPECT_EQ(Listing(dir / "*.dat"), want);
    // A pattern that only the dangling link matches finds nothing.
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA((dir / "broken*").c_str(), &data), INVALID_HANDLE_VALUE);
}

TEST(FileFind, PatternSplitAndFailures) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "only.txt", "x");
    WIN32_FIND_DATAA data;
    // A pattern of 512 characters is refused, one of 511 is searched.
    std::string tail(512 - dir.Path().size() - 1, '?');
    EXPECT_EQ(FindFirstFileA((dir.Path() + "/" + tail).c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FindFirstFileA((dir / "missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindClose(nullptr));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));

    // No "/": the working directory; a leading "/" alone: the root.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    std::set<std::string> here = Listing("*.TXT");
    // The working directory belongs to the whole process, so it is restored before the result is
    // checked.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(here, std::set<std::string>{"only.txt"});
    // The names come back without the directory part of the pattern.
    EXPECT_EQ(Listing("/tm?"), std::set<std::string>{"tmp"});
}

TEST(FileFind, WideSearchAndExistenceHelpers) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "\xc3\xa4pfel.txt", "abc"); // "äpfel.txt" in UTF-8
    // Widening byte by byte is correct only while the directory path is plain ASCII.
    std::wstring pattern(dir.Path().begin(), dir.Path().end());
    pattern += L"/*.txt";
    WIN32_FIND_DATAW wide;
    HANDLE find = FindFirstFileW(pattern.c_str(), &wide);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW next;
    // One file matches, so the second step must fail. It gets its own record, which leaves the
    // first match in wide for the checks below.
    EXPECT_FALSE(FindNextFileW(find, &next));
    FindClose(find);
    // The two UTF-8 bytes c3 a4 on disk arrive as the single wide character U+00E4.
    EXPECT_EQ(std::wstring(wide.cFileName), L"\u00e4pfel.txt");
    EXPECT_EQ(wide.nFileSizeLow, 3u);

    FILETIME written{};
    // The text formatted from the arguments is itself a search pattern, so "*.TXT" finds the
    // lower-case file.
    EXPECT_TRUE(FileExistsF(&written, "%s/%s", dir.Path().c_str(), "*.TXT"));
    EXPECT_NE(FileTimeToU64(written), 0u);
    EXPECT_FALSE(FileExistsF(nullptr, "%s/none%d", dir.Path().c_str(), 7));

    SYSTEMTIME local{};
    // The directory is accepted with a trailing slash here and without one below.
    EXPECT_TRUE(GetFileLocalTime("\xc3\xa4pfel.txt", (dir.Path() + "/").c_str(), &local));
    EXPECT_GE(local.wYear, 2020);
    EXPECT_TRUE(GetFileLocalTime("\xc3\xa4pfel.txt", dir.Path().c_str(), &local));
    EXPECT_FALSE(GetFileLocalTime("nope", dir.Path().c_str(), &local));
}

} // namespace
