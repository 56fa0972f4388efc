/*
 * Runs CompressOldLogFiles over real files and checks which ones it compresses, which it leaves
 * alone and what it reports. MakeFile sets the modification times that decide which files are the
 * newest, so the ages in a test fix its expected result. Results are unpacked through ToolOutput
 * by the bzip2 and gzip programs, which have to be installed. Messages arrive through Record in
 * the shared g_messages, to be cleared before a run whose messages are checked. Two tests compress
 * in a forked child, so that a file-size limit or a kill does not hit the test program.
 */
#include "codecs/compress/LogCompress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <filesystem>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../core/FileTestSupport.h"
#include "support/CommandOutput.h"

namespace {

constexpr time_t kBaseTime = 1600000000;

// A larger age means a newer file. The mode is set by chmod because the umask could cut one given
// at creation, and the times come last because writing the content would change them. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void MakeFile(const std::string& path, const std::string& content, int age, mode_t mode = 0644) {
    WriteText(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    timespec times[2] = {{kBaseTime + age, 0}, {kBaseTime + age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string LogCompressContent(int i) {
    std::string text;
    for (int line = 0; line < 2000; ++line)
        text += "line " + std::to_string(line) + " of log " + std::to_string(i) + "\n";
    return text;
}

std::vector<std::string> g_messages;

// An entry is the level, a space and the text, cut at 1023 characters. The context pointer is
// ignored, so the messages have to go to a global.
void Record(void*, u32 level, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::to_string(level) + " " + text);
}

// Status of the tool check and what decompression printed.
int ToolOutput(const std::string& tool, const std::string& path, std::string* out) {
    std::string ignored;
    // The integrity check comes first: -1 means that the tool rejected the file or could not run,
    // and out is then left untouched.
    if (RunCommandOutput(tool + " -t '" + path + "' 2>&1", &ignored) != 0)
        return -1;
    return RunCommandOutput(tool + " -dc '" + path + "'", out);
}

struct MethodCase {
    i32 method;
    const char* tool;
    const char* extension;
    const char* label;
};

void PrintTo(const MethodCase& m, std::ostream* os) {
    *os << m.tool;
}

class LogCompressMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(LogCompressMethods, CompressesTheOldestAndLeavesTheNewest) {
    const MethodCase& m = GetParam();
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    for (int i = 1; i <= 5; ++i)
        MakeFile(dir / ("log" + std::to_string(i)), LogCompressContent(i), i * 10, i == 1 ? 0600 : 0644);
    // Already compressed files are passed over, and so is a file whose target exists.
    MakeFile(dir / (std::string("done.") + m.extension), "old", 0);
    // With age 0 both done files would be the first to go if they counted: nine files less the
    // three to keep would make six to compress, not three.
    MakeFile(dir / (std::string("DONE2.") + m.extension), "old", 0);
    MakeFile(dir / "log0", "keep me", 5);
    MakeFile(dir / (std::string("log0.") + m.extension), "existing", 5);

    g_messages.clear();
    // Six plain files, leave three: log0 (skipped, target exists), log1, log2.
    EXPECT_EQ(CompressOldLogFiles(m.method, 3, (dir.Path() + "/*").c_str(), Record), 2);
    // log0 is among the three files announced but gets no message of its own. The size is asserted
    // because the lines below index the vector.
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[0], std::string("3840 ") + m.label + ": 3 files to compress");
    EXPECT_EQ(g_messages[1], std::string("3840 ") + m.label + ": compress " + (dir / "log1"));
    EXPECT_EQ(g_messages[2], std::string("3840 ") + m.label + ": compress " + (dir / "log2"));

    EXPECT_EQ(ReadText(dir / "log0"), "keep me");
    EXPECT_EQ(ReadText(dir / (std::string("log0.") + m.extension)), "existing");
    for (int i = 1; i <= 2; ++i) {
        std::string source = dir / ("log" + std::to_string(i));
        std::string target = source + "." + m.extension;
        EXPECT_FALSE(Exists(source)) << source;
        std::string out;
        EXPECT_EQ(ToolOutput(m.tool, target, &out), 0) << target;
        EXPECT_EQ(out, LogCompressContent(i)) << target;
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kBaseTime + i * 10) << target;
        EXPECT_EQ(st.st_mode & 0777, i == 1 ? 0600u : 0644u) << target;
    }
    for (int i = 3; i <= 5; ++i)
        EXPECT_EQ(ReadText(dir / ("log" + std::to_string(i))), LogCompressContent(i)) << i;

    // Only log0 is left over the three newest, and its target exists.
    EXPECT_EQ(CompressOldLogFiles(m.method, 3, (dir.Path() + "/log*").c_str(), nullptr), 0);
    g_messages.clear();
    EXPECT_EQ(CompressOldLogFiles(m.method, 0, (dir.Path() + "/none*").c_str(), Record), 0);
    EXPECT_TRUE(g_messages.empty()); // nothing found: no message at all
}

INSTANTIATE_TEST_SUITE_P(Methods, LogCompressMethods,
                         ::testing::Values(MethodCase{kLogCompressBzip2, "bzip2", "bz2", "bz2dir"},
                                           MethodCase{kLogCompressGzip, "gzip", "gz", "gzdir"}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.tool); });

TEST(LogCompress, SymbolicLinksAreNotCompressed) {
    CTestDir outside;
    CTestDir dir;
    ASSERT_TRUE(outside.Ok() && dir.Ok());
    MakeFile(outside / "secret", "outside data", 0);
    ASSERT_EQ(symlink((outside / "secret").c_str(), (dir / "a.log").c_str()), 0);
    // A dangling link in the target's place must not be written through.
    ASSERT_EQ(symlink((outside / "planted").c_str(), (dir / "b.log.bz2").c_str()), 0);
    MakeFile(dir / "b.log", LogCompressContent(1), 1);
    MakeFile(dir / "c.log", LogCompressContent(2), 2);

    // Nothing is kept back, so all three *.log names are candidates. a.log is a link and b.log
    // finds its target name taken by one, which leaves c.log and a count of 1.
    EXPECT_EQ(CompressOldLogFiles(kLogCompressBzip2, 0, (dir.Path() + "/*.log").c_str(), nullptr), 1);
    EXPECT_EQ(ReadText(outside / "secret"), "outside data");
    EXPECT_FALSE(Exists(outside / "planted"));
    EXPECT_FALSE(Exists(outside / "secret.bz2"));
    EXPECT_TRUE(Exists(dir / "a.log"));
    EXPECT_EQ(ReadText(dir / "b.log"), LogCompressContent(1));
    EXPECT_FALSE(Exists(dir / "c.log"));
    std::string out;
    EXPECT_EQ(ToolOutput("bzip2", dir / "c.log.bz2", &out), 0);
    EXPECT_EQ(out, LogCompressContent(2));
}

// Compression whose writes fail (the file-size limit stops the target)
// keeps its source and removes the partial target; a file that fits in the
// limit is compressed in the same run.
TEST(LogCompress, FailedWriteKeepsTheSource) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // Random bytes do not shrink, so the target of big runs into the 100000-byte limit while small
    // stays far below it. The fixed seed repeats the same bytes in each run.
    std::mt19937 random(7);
    std::string noise(200000, 0);
    for (char& c : noise)
        c = static_cast<char>(random());
    for (i32 method : {kLogCompressBzip2, kLogCompressGzip}) {
        MakeFile(dir / "big", noise, 1);
        MakeFile(dir / "small", "small log\n", 2);
        const char* ext = method == kLogCompressBzip2 ? ".bz2" : ".gz";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default SIGXFSZ would end the child at the limit. Ignored, it lets the write fail
            // with EFBIG, so the compression has to handle the error.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{100000, 100000};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The count of compressed files travels back as the exit status. _exit skips the exit
            // handlers and the buffered output inherited from the test program.
            _exit(CompressOldLogFiles(method, 0, (dir.Path() + "/*").c_str(), nullptr));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << ext;
        EXPECT_EQ(ReadText(dir / "big"), noise) << ext;
        EXPECT_FALSE(Exists(dir / ("big" + std::string(ext)))) << ext;
        EXPECT_FALSE(Exists(dir / "small")) << ext;
        std::string out;
        EXPECT_EQ(ToolOutput(method == kLogCompressBzip2 ? "bzip2" : "gzip", dir / ("small" + std::string(ext)), &out),
                  0);
        EXPECT_EQ(out, "small log\n");
        unlink((dir / ("small" + std::string(ext))).c_str());
    }
}

// A run killed while it compresses leaves no result under the final name
// (only a temporary file beside it); the next run removes that file and
// compresses the log whole.
TEST(LogCompress, AKilledRunLeavesNoPartialResult) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::mt19937 random(11);
    std::string noise(8 << 20, 0);
    // 64 equally likely characters carry 6 of 8 bits each, so the packed form stays near 6 MiB and
    // the child is busy long enough to be killed midway.
    for (char& c : noise)
        c = static_cast<char>(random() % 64 + ' ');
    MakeFile(dir / "big", noise, 1);
    // The dot after bz2 keeps the final name big.bz2 out of the list; rfind at position 0 is a
    // prefix test.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            if (e.path().filename().string().rfind("big.bz2.", 0) == 0) names.push_back(e.path().filename());
        return names;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(CompressOldLogFiles(kLogCompressBzip2, 0, (dir.Path() + "/*").c_str(), nullptr));
    // Killed as soon as the result is being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (leftovers().empty() && !Exists(dir / "big.bz2") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. If it has already ended,
    // its pid stays reserved until waitpid and no other process is hit.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string out;
    if (Exists(dir / "big.bz2")) {
        // The run was done before the kill: then whole.
        EXPECT_EQ(ToolOutput("bzip2", dir / "big.bz2", &out), 0);
        GTEST_SKIP() << "the compression ended before the kill";
    }
    EXPECT_EQ(ReadText(dir / "big"), noise);
    ASSERT_EQ(leftovers().size(), 1u);

    // The pattern matches the temporary file as well, yet the count is 1: that file is removed and
    // not compressed as a log.
    EXPECT_EQ(CompressOldLogFiles(kLogCompressBzip2, 0, (dir.Path() + "/*").c_str(), nullptr), 1);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(Exists(dir / "big"));
    EXPECT_EQ(ToolOutput("bzip2", dir / "big.bz2", &out), 0);
    EXPECT_TRUE(out == noise);
}

}  // namespace
