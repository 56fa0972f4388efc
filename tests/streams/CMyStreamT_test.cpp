/*
 * Checks streams that create their own numbered file: which name comes out, who may read it and
 * when it is deleted. The tests work in a temporary directory and judge by what is on disk,
 * listing the directory before and after a stream is closed or destroyed. The narrow stream takes
 * its number from a counter the caller passes, so its names are predictable; the wide one is given
 * no counter.
 */
#include "streams/stream/CMyStreamT.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/winport/FileHandles.h"
#include "streams/FileTestUtil.h"
#include "support/SampleFiles.h"

namespace {

// A directory is iterated in no particular order, so the names are sorted before they are compared
// with a fixed list.
std::vector<std::string> MyStreamTListing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CMyStreamT, NumberedFileIsPrivateAndDeletedOnCloseWhenFlagged) {
    vxtest::TempDir dir;
    volatile i32 counter = 0;
    {
        CMyStreamNamed s(INVALID_HANDLE_VALUE, 0);
        ASSERT_TRUE(s.CreateNumbered(&counter, dir.path().c_str(), "tmp", CMyStreamHandle::kDeleteOnClose));
        // The name takes the value from before the step: 0 gives 00000000 and leaves 1 for the
        // next file.
        EXPECT_EQ(counter, 1);
        EXPECT_EQ(std::string(s.m_name), dir.path() + "/00000000.tmp");
        struct stat st;
        ASSERT_EQ(stat(s.m_name, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(s.Write("mail", 4), 4u);
        // Closing twice deletes once and reports nothing the second time.
        EXPECT_TRUE(s.Close());
        EXPECT_TRUE(MyStreamTListing(dir.path()).empty());
        EXPECT_TRUE(s.Close());
        // Through the destructor as well.
        ASSERT_TRUE(s.CreateNumbered(&counter, dir.path().c_str(), "tmp", CMyStreamHandle::kDeleteOnClose));
        EXPECT_EQ(MyStreamTListing(dir.path()), std::vector<std::string>{"00000001.tmp"});
    }
    EXPECT_TRUE(MyStreamTListing(dir.path()).empty());
    {
        CMyStreamNamed keep(INVALID_HANDLE_VALUE, 0);
        // With flags 0 the file outlives its stream. Two files came before, hence number 2, and a
        // directory given with a trailing slash works too.
        ASSERT_TRUE(keep.CreateNumbered(&counter, (dir.path() + "/").c_str(), "dat", 0));
    }
    EXPECT_EQ(MyStreamTListing(dir.path()), std::vector<std::string>{"00000002.dat"});
}

TEST(CMyStreamT, NumberedFileNeverGoesThroughASymlink) {
    vxtest::TempDir dir;
    std::string target = dir.path() + "/target";
    filetest::WriteFile(target, "victim");
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/00000000.tmp").c_str()), 0);
    volatile i32 counter = 0;
    CMyStreamNamed s(INVALID_HANDLE_VALUE, 0);
    // Number 0 is taken by the link, so creation has to move on to 1 instead of opening what the
    // link points to.
    ASSERT_TRUE(s.CreateNumbered(&counter, dir.path().c_str(), "tmp", CMyStreamHandle::kDeleteOnClose));
    EXPECT_EQ(std::string(s.m_name), dir.path() + "/00000001.tmp");
    ASSERT_EQ(s.Write("x", 1), 1u);
    s.Close();
    EXPECT_EQ(filetest::ReadFile(target), "victim");
}

TEST(CMyStreamT, WideStreamUsesItsOwnCounterAndConvertsNames) {
    vxtest::TempDir dir;
    std::wstring wdir(dir.path().begin(), dir.path().end());
    {
        CMyStreamNamedW s(0, 0, 0);
        ASSERT_TRUE(s.CreateNumbered(wdir.c_str(), L"tmp", CMyStreamHandle::kDeleteOnClose));
        std::wstring name(s.m_name);
        // The digits come from a counter the test does not hold, so only the directory and the
        // length are checked.
        EXPECT_EQ(name.substr(0, wdir.size()), wdir);
        EXPECT_EQ(name.size(), wdir.size() + 13);  // "/" + 8 digits + ".tmp"
        EXPECT_EQ(MyStreamTListing(dir.path()).size(), 1u);
    }
    EXPECT_TRUE(MyStreamTListing(dir.path()).empty());
    CMyStreamNamedW w(0, 0, 0);
    w.SetFileName("plain");
    EXPECT_EQ(std::wstring(w.m_name), L"plain");
    CMyStreamNamed n(INVALID_HANDLE_VALUE, 0);
    n.SetFileNameW(L"abc");
    EXPECT_STREQ(n.m_name, "abc");
    // A null name empties m_name rather than leaving abc in it.
    n.SetFileNameW(nullptr);
    EXPECT_STREQ(n.m_name, "");
}

}  // namespace
