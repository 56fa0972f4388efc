#include "streams/log/LogTrimJournal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "LogTestSupport.h"
#include "core/FileTestSupport.h"
#include "streams/log/CZvLogFile.h"

namespace {

constexpr u32 kTrimLogTypes = 0xffffffffu;
constexpr u64 kTrimLimit = 1000000;
const std::string kOtherLine = "[05.03.2024 10:00:00] the watchdog appended this\n";
const std::string kDownLine = "[05.03.2024 10:00:01] written while the service was down\n";

// The step of a trim at which the child below kills itself, and the log
// another process appends a line to once the trim is journaled ("" none).
int g_trimKillAt = 0;
int g_trimStepsSeen = 0;
std::string g_otherWriterLog;

void AppendTrimLine(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
}

void KillTrimAtStep(const char* step) {
    if (!g_otherWriterLog.empty() && strcmp(step, "journaled") == 0)
        AppendTrimLine(g_otherWriterLog, kOtherLine);
    if (++g_trimStepsSeen == g_trimKillAt)
        raise(SIGKILL);
}

void OpenTrimmingLog(CZvLogFile* log, const std::string& path) {
    SetLogNow(2024, 3, 5);
    log->SetClock(TestLogClock);
    log->Setup(kTrimLogTypes, LOGF_TRIM, path.c_str(), kTrimLimit, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);
}

// Writes one line to the full log in a child, which trims it first and
// SIGKILLs itself at the given step (0: never). The child's wait status.
int TrimInChild(const std::string& path, int killAt, bool otherWriter) {
    const pid_t pid = fork();
    if (pid == 0) {
        g_trimKillAt = killAt;
        g_otherWriterLog = otherWriter ? path : "";
        SetLogTrimStepHook(KillTrimAtStep);
        CZvLogFile log;
        OpenTrimmingLog(&log, path);
        log.Print(LOGT_INFO, "after");
        _exit(log.Size() < kTrimLimit ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A full log of lines of different lengths, 1.4 MB: the kept part spans
// several blocks of the move.
std::string FullTrimLog() {
    std::string content;
    for (int i = 0; content.size() < 1400000; ++i)
        content += "[05.03.2024 09:00:00] line " + std::to_string(i) + " " + std::string(i % 91, 'a' + i % 26) + "\n";
    return content;
}

std::string TrimDirNames(const std::string& dir) {
    std::string names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d == nullptr ? nullptr : readdir(d))
        if (e->d_name[0] != '.')
            names += std::string(e->d_name) + " ";
    if (d != nullptr)
        closedir(d);
    return names;
}

TEST(LogTrimJournal, AKillAtAnyStepOfATrimIsFinishedAtTheNextOpen) {
    const std::string content = FullTrimLog();
    const std::string kept = content.substr(content.find('\n', kTrimLimit / 10 * 9) + 1);
    for (bool otherWriter : {false, true}) {
        bool finished = false;
        int steps = 0;
        for (int killAt = 1; !finished && killAt < 100; ++killAt) {
            SCOPED_TRACE(std::string(otherWriter ? "with" : "without") + " another writer, kill at step " +
                         std::to_string(killAt));
            CTestDir dir;
            const std::string path = dir / "vx.log";
            WriteText(path, content);
            const int status = TrimInChild(path, killAt, otherWriter);
            finished = WIFEXITED(status);
            if (finished) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                ++steps;
            }
            // The watchdog goes on writing while the service is down.
            AppendTrimLine(path, kDownLine);
            CZvLogFile log;
            OpenTrimmingLog(&log, path);
            const std::string text = ReadText(path);
            const std::string want = kept + (otherWriter ? kOtherLine : "") +
                                     (finished ? "[05.03.2024 10:00:00] after\n" : "") + kDownLine;
            // Compared by size and place of the first difference: the texts
            // are large.
            EXPECT_EQ(text.size(), want.size());
            const auto diff = std::mismatch(text.begin(), text.end(), want.begin(), want.end());
            EXPECT_TRUE(diff.first == text.end() && diff.second == want.end())
                << "differs at byte " << (diff.first - text.begin());
            EXPECT_EQ(log.Size(), text.size());
            EXPECT_EQ(TrimDirNames(dir.Path()), "vx.log ");
        }
        EXPECT_TRUE(finished);
        // Journaled, several blocks moved, synced, truncated, done.
        EXPECT_GE(steps, 8);
    }
}

TEST(LogTrimJournal, ATrimHeldOffAtOpenIsFinishedByTheNextTrim) {
    const std::string content = FullTrimLog();
    const std::string kept = content.substr(content.find('\n', kTrimLimit / 10 * 9) + 1);
    CTestDir dir;
    const std::string path = dir / "vx.log";
    WriteText(path, content);
    // Killed after the first blocks moved: the log is torn.
    const int status = TrimInChild(path, 3, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_FALSE(ReadText(path).compare(0, kept.size(), kept) == 0);
    // Another process holds the trim lock while the log is opened.
    const int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    CZvLogFile log;
    OpenTrimmingLog(&log, path);
    EXPECT_TRUE(Exists(path + ".trim"));
    close(other);
    // The next line finds the log full; the trim finishes the interrupted
    // one, which leaves the log below its limit: nothing more is dropped.
    log.Print(LOGT_INFO, "next");
    EXPECT_TRUE(ReadText(path) == kept + "[05.03.2024 10:00:00] next\n");
    EXPECT_EQ(log.Size(), kept.size() + 27);
    EXPECT_EQ(TrimDirNames(dir.Path()), "vx.log ");
}

TEST(LogTrimJournal, ALogTrimmedByAnotherWriterIsNotTrimmedAgain) {
    const std::string content = FullTrimLog();
    const std::string kept = content.substr(content.find('\n', kTrimLimit / 10 * 9) + 1);
    CTestDir dir;
    const std::string path = dir / "vx.log";
    WriteText(path, content);
    // Both writers open the full log; the first trims it.
    CZvLogFile first;
    CZvLogFile second;
    OpenTrimmingLog(&first, path);
    OpenTrimmingLog(&second, path);
    first.Print(LOGT_INFO, "one");
    second.Print(LOGT_INFO, "two");
    EXPECT_TRUE(ReadText(path) == kept + "[05.03.2024 10:00:00] one\n[05.03.2024 10:00:00] two\n");
    EXPECT_EQ(second.Size(), ReadText(path).size());
}

TEST(LogTrimJournal, AJournalThatIsNotWholeLeavesTheLogAsItIs) {
    const std::string content = FullTrimLog();
    struct Case {
        const char* name;
        void (*damage)(std::string* journal);
    };
    const Case cases[] = {
        {"cut short", [](std::string* j) { j->resize(j->size() - 1); }},
        {"a byte of the text flipped", [](std::string* j) { (*j)[j->size() / 2] ^= 0x20; }},
        {"length in the head changed", [](std::string* j) { (*j)[24] ^= 0x01; }},
        {"head only", [](std::string* j) { j->resize(16); }},
        {"empty", [](std::string* j) { j->clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestDir dir;
        const std::string path = dir / "vx.log";
        WriteText(path, content);
        // Killed right after the journal was written: no byte moved yet.
        const int status = TrimInChild(path, 1, false);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        ASSERT_EQ(ReadText(path), content);
        std::string journal = ReadText(path + ".trim");
        ASSERT_GT(journal.size(), 400000u);
        c.damage(&journal);
        WriteText(path + ".trim", journal);
        // A journal a kill cut short before it got its name goes too.
        WriteText(path + ".trim.0123456789abcdef", journal);
        CZvLogFile log;
        OpenTrimmingLog(&log, path);
        EXPECT_EQ(ReadText(path) == content, true);
        EXPECT_EQ(TrimDirNames(dir.Path()), "vx.log ");
    }
}

}  // namespace
