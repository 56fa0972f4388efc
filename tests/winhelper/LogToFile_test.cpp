// LogToFile, built natively from the sources of the DLL: entry format and
// type tags (cross-checked against the gateway's own log class), either path
// separator, folder creation, trimming at 32 MiB and write errors.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streams/log/CZvLogFile.h"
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

// "[dd.mm.yyyy hh:mm:ss]", then what follows up to the line break.
const std::regex kEntry(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\](.*))");

}  // namespace

TEST_F(LogToFileTest, EntriesHaveTheGatewayLineFormatAndTags) {
    std::string path = dir + "/a/b/c/gui.log";  // folders do not exist yet
    struct Case { unsigned type; const char* text; const char* rest; };
    const Case cases[] = {
        {0xf, "first entry", "alert first entry"},
        {0, "untyped", "      untyped"},  // five blanks as the tag, then one
        {0xf0, "w", "warn  w"},
        {0xf00, "i", "info  i"},
        {0xf000, "d", "dbg   d"},
        {0xf0000, "s", "sys   s"},
        {0xf0f00, "both", "sys   both"},  // system is tested before information
        {0xf, "two\r\nlines", "alert two\\r\\nlines"},  // one entry stays one line
    };
    for (const Case& c : cases) EXPECT_EQ(LogToFile(path.c_str(), c.type, c.text), 1);
    std::string text = Slurp(path);
    std::istringstream lines(text);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, std::size(cases)) << text;
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r') << "entry " << i << " ends in CR LF";
        line.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kEntry)) << "entry " << i << ": " << line;
        EXPECT_EQ(m[1].str(), cases[i].rest) << "entry " << i;
    }
    EXPECT_EQ(i, std::size(cases));

    // The gateway's own log class writes the same entry the same way.
    std::string ownPath = dir + "/own.log";
    {
        CZvLogFile own;
        own.Setup(LOGT_ALERT | LOGT_WARN | LOGT_INFO | LOGT_DBG | LOGT_SYS, LOGF_TYPES | LOGF_TRIM, ownPath.c_str(),
                  33554432, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
        own.Print(0xf0, "%s", "same\ttext");
    }
    EXPECT_EQ(LogToFile(path.c_str(), 0xf0, "same\ttext"), 1);
    std::string ownLine = Slurp(ownPath);
    std::string guiLine = Slurp(path).substr(text.size());
    std::smatch ownMatch, guiMatch;
    ASSERT_TRUE(std::regex_match(ownLine, ownMatch, std::regex(R"(\[[^\]]*\](.*)\n)"))) << ownLine;
    ASSERT_TRUE(std::regex_match(guiLine, guiMatch, std::regex(R"(\[[^\]]*\](.*)\r\n)"))) << guiLine;
    EXPECT_EQ(guiMatch[1].str(), ownMatch[1].str());
    EXPECT_EQ(ownLine.find(']'), guiLine.find(']'));
}

TEST_F(LogToFileTest, EitherSeparatorAndLongPaths) {
    std::string backslashed = dir + "\\x\\y\\gui.log";
    EXPECT_EQ(LogToFile(backslashed.c_str(), 0xf00, "via backslashes"), 1);
    EXPECT_NE(Slurp(dir + "/x/y/gui.log").find("info  via backslashes\r\n"), std::string::npos);

    // Only 259 characters of the path are used.
    std::string longName = dir + "/" + std::string(300 - dir.size(), 'n');
    EXPECT_EQ(LogToFile(longName.c_str(), 0xf00, "cut"), 1);
    std::string cut = longName.substr(0, 259);
    EXPECT_NE(Slurp(cut).find("info  cut\r\n"), std::string::npos);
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
    // Kept: every line after the first line break at or after nine tenths.
    const size_t total = (33554432 / 100 + 10) * 100;
    size_t lf = 33554432 / 10 * 9;
    while (lf % 100 != 99) ++lf;
    const size_t kept = total - (lf + 1);
    std::string line(99, 'x');
    line += '\n';
    ASSERT_GT(text.size(), kept);
    for (size_t at = 0; at < kept; at += 100) ASSERT_EQ(text.compare(at, 100, line), 0) << "at " << at;
    std::smatch m;
    std::string entry = text.substr(kept);
    EXPECT_TRUE(std::regex_match(entry, m, std::regex(R"(\[[^\]]*\]info  after trim\r\n)"))) << entry;

    // Below the limit nothing is cut.
    const size_t before = text.size();
    EXPECT_EQ(LogToFile(path.c_str(), 0xf00, "next"), 1);
    EXPECT_EQ(Slurp(path).compare(0, before, text), 0);
}

// Calls from several threads share the file: every entry arrives whole.
TEST_F(LogToFileTest, ConcurrentCallsLoseNoEntry) {
    std::string path = dir + "/shared.log";
    constexpr int kThreads = 4;
    constexpr int kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                LogToFile(path.c_str(), 0xf00, ("thread " + std::to_string(t) + " entry " + std::to_string(i)).c_str());
        });
    for (std::thread& t : threads) t.join();
    std::istringstream lines(Slurp(path));
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    const std::regex entry(R"(\[[^\]]*\]info  thread (\d) entry (\d+)\r)");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "line " << count << ": " << line;
        int t = std::stoi(m[1].str());
        ASSERT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t << " lost an entry at line " << count << ": " << line;
        ++next[t];
        ++count;
    }
    EXPECT_EQ(count, kThreads * kEntries);
}

TEST_F(LogToFileTest, UnwritablePathsAndWriteErrorsStillReturnOne) {
    std::string blocker = dir + "/file";
    { std::ofstream f(blocker); }
    std::string path = blocker + "/sub/x.log";  // a folder where a file is
    EXPECT_EQ(LogToFile(path.c_str(), 0xf, "lost"), 1);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(LogToFile("", 0xf, "nowhere"), 1);
    EXPECT_EQ(LogToFile(nullptr, 0xf, "nowhere"), 1);

    // /dev/full takes no write: the error code goes to standard output.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogToFile("/dev/full", 0xf, "lost"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error write file 28\n");  // ENOSPC
}
