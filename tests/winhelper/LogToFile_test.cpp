// LogToFile, built natively on the common log-file class: entry format,
// type tags, folder creation and trimming at 32 MiB.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "winhelper/LogToFile.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class LogToFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxlogtofile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

}  // namespace

TEST_F(LogToFileTest, EntryFormatTypeTagsAndFolders) {
    std::string path = dir + "/a/b/c/gui.log";  // folders do not exist yet
    EXPECT_EQ(LogToFile(path.c_str(), 0xf, "first entry"), 1);
    EXPECT_EQ(LogToFile(path.c_str(), 0, "untyped"), 1);
    std::string text = Slurp(path);
    // The common log ends lines with the platform's line break.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '[');
    size_t close = text.find(']');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(text.compare(close, 19, "]alert first entry\n"), 0) << text;
    EXPECT_NE(text.find("]      untyped\n"), std::string::npos) << text;  // five blanks as the tag, then one
}

TEST_F(LogToFileTest, TrimsAFullFileToItsLastTenthAtALineBoundary) {
    std::string path = dir + "/big.log";
    {
        std::ofstream f(path, std::ios::binary);
        std::string line(99, 'x');
        line += '\n';
        for (int i = 0; i < 33554432 / 100 + 10; ++i) f << line;
    }
    EXPECT_EQ(LogToFile(path.c_str(), 0xf00, "after trim"), 1);
    std::string text = Slurp(path);
    EXPECT_LT(text.size(), 33554432u / 10 + 1000);
    EXPECT_GT(text.size(), 33554432u / 10 - 1000);
    EXPECT_EQ(text.substr(0, 99), std::string(99, 'x'));
    EXPECT_EQ(text[99], '\n');
    EXPECT_NE(text.find("after trim\n"), std::string::npos);
}

TEST_F(LogToFileTest, UnwritablePathStillReturnsOne) {
    std::string blocker = dir + "/file";
    { std::ofstream f(blocker); }
    std::string path = blocker + "/sub/x.log";  // a folder where a file is
    EXPECT_EQ(LogToFile(path.c_str(), 0xf, "lost"), 1);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}
