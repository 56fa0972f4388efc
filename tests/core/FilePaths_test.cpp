/*
 * Checks the path functions: making a path absolute, reading and changing the working directory,
 * and splitting and joining path parts. Relative results depend on the working directory, so those
 * tests run inside InDirectory, which changes it for the whole process and then restores it.
 * Buffer sizes are tried on both sides of the limit, because a size includes the terminator and a
 * returned length does not.
 */
#include "core/winport/FilePaths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "FileTestSupport.h"

namespace {

// Runs the body with the working directory set to dir.
template <typename Body> void InDirectory(const std::string& dir, Body body) {
    // A failing ASSERT inside the body leaves just the body, so the saved directory is still
    // restored afterwards.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(saved), 0);
}

TEST(FilePaths, FullPathFoldsComponents) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
    std::string base = dir / "x";
    struct Case {
        const char* path;
        std::string want; // empty: the call fails
        const char* filePart;
    };
    // In the first case ".." cancels b, and the final slash survives in both the path and the file
    // part. Climbing above the root fails, and a backslash is an ordinary character here.
    const Case cases[] = {
        {"a/./b//../c/", base + "/a/c/", "c/"},
        {"a/b", base + "/a/b", "b"},
        {"..", dir.Path(), nullptr},
        {"/..", "", nullptr},
        {"/a/../..", "", nullptr},
        {"/", "/", nullptr},
        {"/a/..", "/", nullptr},
        {"//usr///lib/.", "/usr/lib", "lib"},
        {"/a\\b/c", "/a\\b/c", "c"},
        {".", base, nullptr},
    };
    InDirectory(base, [&] {
        for (const Case& c : cases) {
            char buffer[1024];
            // Starts as a non-null marker, so a null result must have been stored by the call.
            char* filePart = reinterpret_cast<char*>(1);
            u32 length = GetFullPathNameA(c.path, sizeof buffer, buffer, &filePart);
            if (c.want.empty()) {
                EXPECT_EQ(length, 0u) << c.path;
                continue;
            }
            EXPECT_EQ(std::string(buffer), c.want) << c.path;
            EXPECT_EQ(length, c.want.size()) << c.path;
            if (c.filePart == nullptr)
                EXPECT_EQ(filePart, nullptr) << c.path;
            else
                EXPECT_STREQ(filePart, c.filePart) << c.path;
        }
    });
}

TEST(FilePaths, FullPathFromRootAndSizeLimit) {
    InDirectory("/", [] {
        char buffer[64];
        EXPECT_EQ(GetFullPathNameA("etc/x", sizeof buffer, buffer, nullptr), 6u);
        EXPECT_STREQ(buffer, "/etc/x");
        EXPECT_EQ(GetFullPathNameA("..", sizeof buffer, buffer, nullptr), 0u);
    });
    char buffer[8];
    // "/abc/de" has 7 characters: it fits in 8, not in 7.
    EXPECT_EQ(GetFullPathNameA("/abc/de", 8, buffer, nullptr), 7u);
    EXPECT_EQ(GetFullPathNameA("/abc/de", 7, buffer, nullptr), 0u);
    // Eight characters and the terminator need nine places.
    EXPECT_EQ(GetFullPathNameA("/abc/de/", 8, buffer, nullptr), 0u);

    wchar_t wide[64];
    wchar_t* widePart = nullptr;
    // The length counts wide characters: the result has 7, though it would take 8 bytes in UTF-8.
    EXPECT_EQ(GetFullPathNameW(L"/a/\u00e4b/./c", 64, wide, &widePart), 7u);
    EXPECT_EQ(std::wstring(wide), L"/a/\u00e4b/c");
    ASSERT_NE(widePart, nullptr);
    EXPECT_EQ(std::wstring(widePart), L"c");
}

TEST(FilePaths, WorkingAndWindowsDirectory) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    InDirectory(dir.Path(), [&] {
        char buffer[PATH_MAX];
        u32 length = GetCurrentDirectoryA(sizeof buffer, buffer);
        EXPECT_EQ(std::string(buffer, length), dir.Path());
        // Without room for the terminator the result is 0, not the size needed.
        EXPECT_EQ(GetCurrentDirectoryA(length, buffer), 0u);
        EXPECT_EQ(GetCurrentDirectoryA(length + 1, buffer), length);
        // Leaves the working directory at the root; InDirectory undoes that after the body.
        EXPECT_TRUE(SetCurrentDirectoryA("/"));
        EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 1u);
        EXPECT_FALSE(SetCurrentDirectoryA((dir / "missing").c_str()));
    });
    char text[8] = "unused";
    // A short buffer stays untouched and the call returns the size needed, 5 for "/etc" with its
    // terminator. On success it returns the length, 4.
    EXPECT_EQ(GetWindowsDirectoryA(text, 4), 5u);
    EXPECT_STREQ(text, "unused");
    EXPECT_EQ(GetWindowsDirectoryA(text, 5), 4u);
    EXPECT_STREQ(text, "/etc");
}

TEST(FilePaths, SplitAndMakePath) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
        const char* extension;
    };
    // The last dot of the name starts the extension, so mail.log.1 splits into mail.log and .1,
    // while the dot in the directory a.b is ignored. Here a backslash does separate parts.
    const Case cases[] = {
        {"/var/log/mail.log.1", "/var/log", "mail.log", ".1"},
        {"dir\\sub/file", "dir\\sub", "file", ""},
        {"plain.txt", "", "plain", ".txt"},
        {"a.b/noext", "a.b", "noext", ""},
        {"/", "", "", ""},
    };
    for (const Case& c : cases) {
        // The drive starts as "x" so that the empty result must have been written.
        char drive[8] = "x", directory[64], name[64], extension[64];
        _splitpath(c.path, drive, directory, name, extension);
        EXPECT_STREQ(drive, "") << c.path;
        EXPECT_STREQ(directory, c.directory) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
    char out[64];
    // The directory already ends in a slash, so no second one is added.
    _makepath(out, nullptr, "/var/", "x", ".log");
    EXPECT_STREQ(out, "/var/x.log");
    // Null parts count as empty and still give a terminated string.
    _makepath(out, "", nullptr, nullptr, nullptr);
    EXPECT_STREQ(out, "");
}

} // namespace
