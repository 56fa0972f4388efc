// The dated debug logs: the registry, its files and FLogInterface.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/FileTestSupport.h"
#include "core/TimeTestSupport.h"
#include "core/strings/WordPool.h"
#include "support/CommandOutput.h"
#include "streams/ffile/FLogException.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "streams/ffile/FLogInterface.h"

namespace {

// Shared by SetNow, which writes it, and FixedClock, which copies it out for the log code. There
// is no lock, so a test that logs from several threads must not move this clock while they run.
SYSTEMTIME g_now;
void FixedClock(SYSTEMTIME* now) { *now = g_now; }

// Every test runs on the fixed clock, set by SetNow.
class DebugLog : public ::testing::Test {
protected:
    // The time is set before the clock is installed, so no line can be stamped with a zeroed date.
    // Tests that need another day or second call SetNow again before writing.
    void SetUp() override {
        ASSERT_TRUE(dir_.Ok());
        SetNow(2024, 1, 31, 10, 11, 12);
        FDatedLogFile::SetLocalTimeSource(FixedClock);
    }
    // The time source is one static setting for the whole process. Null goes back to the real
    // clock, so the fixed time does not leak into later tests.
    void TearDown() override { FDatedLogFile::SetLocalTimeSource(nullptr); }

    static void SetNow(u16 y, u16 mo, u16 d, u16 h, u16 mi, u16 s) { g_now = St(y, mo, d, h, mi, s); }
    std::string Dir() const { return dir_.Path() + "/"; }

    CTestDir dir_;
};

// Builds the start of a record's first line: 19 characters of time, a space, 8 hex digits of
// thread id and a space, 29 in all. The id is that of the calling thread, so the result matches
// only lines written on the thread that calls this.
std::string Prefix(const char* time) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s %08x ", time, static_cast<unsigned>(syscall(SYS_gettid)));
    return buf;
}

// As wide as Prefix, so the continuation lines of a record align under its first line. The same 29
// is used again to cut the prefix off in the thread test.
const std::string kIndent(29, ' ');

// Splits only at "\r\n"; a lone "\n" stays inside its line. A tail without an ending is marked, so
// a half-written line can't pass for a whole one: "a\r\nb" gives "a" and "<unterminated>b". Empty
// text gives no lines.
std::vector<std::string> DebugLogLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back("<unterminated>" + text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

void Write(FDatedLogFile* f, const std::string& text) { f->WriteLogLine(text.data(), static_cast<u32>(text.size())); }

TEST_F(DebugLog, LinesGetThePrefixAndTheDatedName) {
    FLogFileRegistry reg;
    reg.Configure(1, dir_.Path().c_str(), 0);  // "/" is appended
    FLogSettings settings;
    reg.GetSettings(settings);
    EXPECT_EQ(std::string(settings.directory.CStr()), Dir());

    FDatedLogFile* f = reg.GetOrCreate("HTTPgw", "gw");
    // One call makes one record. Both "\r\n" and "\n" split it, and the empty piece between
    // "second" and "third" is dropped, which leaves three lines with the prefix on the first
    // alone.
    Write(f, "first\r\nsecond\n\nthird");
    Write(f, "\n\n");  // only empty pieces: nothing
    Write(f, "again\n");
    std::string path = Dir() + "20240131gw.log";
    std::string want = Prefix("2024-01-31 10:11:12") + "first\r\n" + kIndent + "second\r\n" + kIndent +
                       "third\r\n" + Prefix("2024-01-31 10:11:12") + "again\r\n";
    EXPECT_EQ(ReadText(path), want);
    EXPECT_FALSE(Exists(Dir() + "_ctest_"));

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, ClearMaskStillGivesPrivateFiles) {
    // With a mask of 0 the system takes no permission bits away, so the 0600 checked below has to
    // come from the mode the log code itself asks for.
    mode_t old = umask(0);
    FLogFileRegistry reg;
    reg.Configure(1, Dir().c_str(), 0);
    Write(reg.GetOrCreate("Scanner", "scan"), "x");
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((Dir() + "20240131scan.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, NamesWithOneBaseNameShareAFile) {
    FLogFileRegistry reg;
    FDatedLogFile* http = reg.GetOrCreate("HTTPgw", "gw");
    EXPECT_EQ(reg.GetOrCreate("POP3gw", "gw"), http);
    // A known name decides alone: the base name "other" passed here is ignored and the file stays
    // "gw".
    EXPECT_EQ(reg.GetOrCreate("httpGW", "other"), http);  // names ignore case
    FDatedLogFile* scan = reg.GetOrCreate("Scanner", "scan");
    EXPECT_NE(scan, http);
    EXPECT_NE(reg.GetOrCreate("Main", "GW"), http);  // base names compare exactly
    EXPECT_STREQ(const_cast<FString_G&>(http->GetBaseName()).CStr(), "gw");
}

TEST_F(DebugLog, OffWritesNothingAndCreatesNothing) {
    FLogFileRegistry reg;  // level 0 from the start
    std::string logs = Dir() + "logs/";
    FDatedLogFile* f = reg.GetOrCreate("HTTPgw", "gw");
    Write(f, "lost");
    reg.Configure(0, logs.c_str(), 0);
    Write(f, "lost too");
    EXPECT_FALSE(Exists(logs));

    // Switched on, the first line creates the directory tree and the file.
    reg.Configure(1, (Dir() + "a/b/logs").c_str(), 0);
    // The pointer obtained while logging was off stays usable after Configure. Lines written
    // earlier were discarded rather than held back, so only this one appears in the file.
    Write(f, "kept");
    EXPECT_EQ(ReadText(Dir() + "a/b/logs/20240131gw.log"), Prefix("2024-01-31 10:11:12") + "kept\r\n");

    // Off again: closed, nothing more is written.
    reg.Configure(0, (Dir() + "a/b/logs").c_str(), 0);
    Write(f, "dropped");
    EXPECT_EQ(ReadText(Dir() + "a/b/logs/20240131gw.log"), Prefix("2024-01-31 10:11:12") + "kept\r\n");
}

TEST_F(DebugLog, ANewDayStartsANewFile) {
    FLogFileRegistry reg;
    reg.Configure(1, Dir().c_str(), 0);
    FDatedLogFile* f = reg.GetOrCreate("Cache", "cache");
    SetNow(2023, 12, 31, 23, 59, 59);
    Write(f, "old year");
    SetNow(2024, 1, 1, 0, 0, 1);
    Write(f, "new year");
    EXPECT_EQ(ReadText(Dir() + "20231231cache.log"), Prefix("2023-12-31 23:59:59") + "old year\r\n");
    EXPECT_EQ(ReadText(Dir() + "20240101cache.log"), Prefix("2024-01-01 00:00:01") + "new year\r\n");

    // Opening an existing day's file appends to it.
    FLogFileRegistry again;
    // A second registry has its own file object and must open the path afresh. Two lines
    // afterwards show that the existing content was kept.
    again.Configure(1, Dir().c_str(), 0);
    Write(again.GetOrCreate("Cache", "cache"), "later");
    EXPECT_EQ(DebugLogLines(ReadText(Dir() + "20240101cache.log")).size(), 2u);
}

TEST_F(DebugLog, DayNumbers) {
    struct Case {
        u16 y, m, d;
        u32 number;
    };
    // The number is ((year - 1900) * 12 + month - 1) * 31 + day - 1, so each month takes 31 slots.
    // It identifies a day but doesn't count elapsed days: 2024-02-29 gives 46187 and 2024-03-01
    // gives 46190.
    const Case cases[] = {{1900, 1, 1, 0}, {2024, 1, 31, ((124 * 12) + 0) * 31 + 30}, {2024, 12, 31, ((124 * 12) + 11) * 31 + 30},
                          {2025, 3, 1, ((125 * 12) + 2) * 31 + 0}};
    for (const Case& c : cases) {
        SYSTEMTIME st = St(c.y, c.m, c.d);
        EXPECT_EQ(FDatedLogFile::DayNumber(st), c.number) << Show(st);
        u32 y, m, d;
        // The way back is exact because month - 1 stays below 12 and day - 1 below 31, so no part
        // spills into the next.
        FDatedLogFile::DayNumberToDate(c.number, &y, &m, &d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST_F(DebugLog, FullFilesAreMovedAsideWithoutOverwriting) {
    FLogFileRegistry reg;
    reg.Configure(1, Dir().c_str(), 60);
    FDatedLogFile* f = reg.GetOrCreate("HTTPgw", "gw");
    std::string line = std::string(40, 'a');  // 29 + 40 + 2 = 71 bytes: one line fills a file
    // With its digit the record is 72 bytes, above the limit of 60, yet it is written whole. The
    // size matters only when the next line arrives and finds the file full.
    Write(f, line + "1");
    Write(f, line + "2");  // moves the first file aside
    Write(f, line + "3");  // and again within the same second
    SetNow(2024, 1, 31, 10, 11, 13);
    Write(f, line + "4");

    std::string p = Prefix("2024-01-31 10:11:12");
    EXPECT_EQ(ReadText(Dir() + "20240131-101112gw.log"), p + line + "1\r\n");
    // The name for this second was already taken by the first move, so a counter is added after
    // the time.
    EXPECT_EQ(ReadText(Dir() + "20240131-101112-1gw.log"), p + line + "2\r\n");
    EXPECT_EQ(ReadText(Dir() + "20240131-101113gw.log"), p + line + "3\r\n");
    EXPECT_EQ(ReadText(Dir() + "20240131gw.log"), Prefix("2024-01-31 10:11:13") + line + "4\r\n");

    // A size of 0 sets no limit.
    reg.Configure(1, Dir().c_str(), 0);
    // These join the line "4" already in the file, which makes six with no further move.
    for (int i = 0; i < 5; i++) Write(f, line);
    EXPECT_EQ(DebugLogLines(ReadText(Dir() + "20240131gw.log")).size(), 6u);
}

TEST_F(DebugLog, AFileThatCannotOpenThrowsToTheWriter) {
    FLogFileRegistry reg;
    // A regular file where a directory is needed makes creation fail for any user, root included,
    // which permission bits would not.
    WriteText(Dir() + "plain", "not a directory");
    // This does not throw, because no log file exists yet; the bad path shows only at the first
    // write.
    reg.Configure(1, (Dir() + "plain/logs").c_str(), 0);
    FDatedLogFile* f = reg.GetOrCreate("SMTPgw", "gw");
    try {
        Write(f, "x");
        FAIL() << "no exception";
    } catch (FLogException& e) {
        EXPECT_EQ(std::string(e.GetText()), "Failed to open logfile '" + Dir() + "plain/logs/20240131gw.log'");
    }
}

TEST_F(DebugLog, FailedReconfigureKeepsTheOldSettings) {
    FLogFileRegistry reg;
    std::string good = Dir() + "good/";
    reg.Configure(1, good.c_str(), 0);
    FDatedLogFile* gw = reg.GetOrCreate("HTTPgw", "gw");
    // The write leaves the file open, so the Configure call below has to reopen it at once and can
    // fail there.
    Write(gw, "before");

    WriteText(Dir() + "plain", "x");
    std::string bad = Dir() + "plain/logs/";
    EXPECT_THROW(reg.Configure(1, bad.c_str(), 0), FLogException);
    // The registry took the new settings; the file went back to its own.
    FLogSettings settings;
    reg.GetSettings(settings);
    EXPECT_EQ(std::string(settings.directory.CStr()), bad);
    EXPECT_EQ(settings.level, 1u);
    gw->GetSettings(settings);
    EXPECT_EQ(std::string(settings.directory.CStr()), good);
    // The pointer still works and the line is appended to the old file, giving two lines.
    Write(gw, "after");
    EXPECT_EQ(DebugLogLines(ReadText(good + "20240131gw.log")).size(), 2u);

    // When the old place fails too, the debug logs go off for new files.
    ASSERT_EQ(std::system(("rm -rf '" + good + "' && echo x > '" + Dir() + "good'").c_str()), 0);
    // The old directory has just been replaced by a regular file, so going back to the former
    // settings fails as well as moving to the new ones.
    EXPECT_THROW(reg.Configure(1, (bad + "2").c_str(), 0), FLogException);
    reg.GetSettings(settings);
    EXPECT_EQ(settings.level, 0u);
    EXPECT_EQ(reg.GetOrCreate("Scanner", "scan")->GetLevel(), 0u);
    Write(gw, "lost");  // the file is closed: the line goes nowhere
}

TEST_F(DebugLog, ConfigureAppliesToEveryFile) {
    FLogFileRegistry reg;
    FDatedLogFile* gw = reg.GetOrCreate("HTTPgw", "gw");
    reg.GetOrCreate("FTPgw", "gw");
    FDatedLogFile* scan = reg.GetOrCreate("Scanner", "scan");
    // No line is written in this test, so the relative directory is only stored as a setting.
    reg.Configure(1, "logs\\", 4096);  // a trailing backslash counts as a separator
    FLogSettings s;
    reg.GetSettings(s);
    EXPECT_EQ(std::string(s.directory.CStr()), "logs\\");
    for (FDatedLogFile* f : {gw, scan}) {
        f->GetSettings(s);
        EXPECT_EQ(s.level, 1u);
        EXPECT_EQ(s.maximumSize, 4096u);
        EXPECT_EQ(std::string(s.directory.CStr()), "logs\\");
    }
    // Files made later start with the current settings.
    reg.GetOrCreate("Main", "global")->GetSettings(s);
    EXPECT_EQ(s.maximumSize, 4096u);
}

// FLogInterface goes through the process's registry.
class LogInterface : public DebugLog {
protected:
    void SetUp() override {
        DebugLog::SetUp();
        GetLogFileRegistry().Configure(1, Dir().c_str(), 0);
    }
    void TearDown() override {
        // The process's registry outlives the test, so it is switched off, closing its files,
        // before the clock is reset and the test directory goes away.
        GetLogFileRegistry().Configure(0, Dir().c_str(), 0);
        DebugLog::TearDown();
    }
};

// The leading member puts log at a nonzero offset, so the address of the Gateway and that of its
// log differ and the test can tell which one is printed.
struct Gateway {
    u64 before = 7;
    FLogInterface log{"IMAPgw", "gw"};
    // Given its offset, the log can work back from its own address to that of the object holding
    // it. Without this call it prints its own address, as the "FTPhelper" case shows.
    Gateway() { log.SetContainerOffset(static_cast<i64>(offsetof(Gateway, log))); }
};

TEST_F(LogInterface, LinesShowTheObjectNameAndTheContainingObject) {
    Gateway g;
    g.log.Log("user %s logged in (%d)", "bob", 3);
    FString text;
    text.AssignCStr("old text");
    // LogTo replaces the old text with the formatted message and also writes that message to the
    // log.
    g.log.LogTo(text, "%u messages", 12u);
    EXPECT_EQ(std::string(text.CStr()), "12 messages");

    FLogInterface plain("FTPhelper", "gw");
    plain.Log("alone");

    char addr[32], own[32];
    snprintf(addr, sizeof addr, "%016lx", reinterpret_cast<unsigned long>(&g));
    snprintf(own, sizeof own, "%016lx", reinterpret_cast<unsigned long>(&plain));
    std::string p = Prefix("2024-01-31 10:11:12");
    EXPECT_EQ(ReadText(Dir() + "20240131gw.log"), p + "IMAPgw[" + addr + "] user bob logged in (3)\r\n" + p +
                                                       "IMAPgw[" + addr + "] 12 messages\r\n" + p + "FTPhelper[" +
                                                       own + "] alone\r\n");

    // Off: nothing is formatted, the caller's text stays.
    GetLogFileRegistry().Configure(0, Dir().c_str(), 0);
    EXPECT_FALSE(g.log.IsEnabled());
    text.AssignCStr("kept");
    g.log.LogTo(text, "%s", "new");
    EXPECT_EQ(std::string(text.CStr()), "kept");
}

// Two gateway classes write multi-line records into their shared file from
// two threads: each record's lines stay together.
TEST_F(LogInterface, TwoThreadsNeverInterleaveLines) {
    FDatedLogFile::SetLocalTimeSource(nullptr);  // the real clock, read by both threads
    constexpr int kRecords = 400;
    auto writer = [](const char* name) {
        {
            // The inner block destroys the log object before this thread's string pool is torn
            // down, so none of its strings outlives the pool.
            FLogInterface log(name, "gw");
            for (int i = 0; i < kRecords; i++) log.Log("%s record %d part A\r\n%s record %d part B", name, i, name, i);
        }
        DestroyThreadStringPool();
    };
    std::thread a(writer, "HTTPgw");
    std::thread b(writer, "POP3gw");
    a.join();
    b.join();

    // The day may have turned during the run: read every gw file.
    std::string all;
    ASSERT_EQ(RunCommandOutput("cat '" + Dir() + "'*gw.log", &all), 0);
    // The shell expands the pattern in sorted order, so an earlier day's file comes first and each
    // thread's records stay in sequence. Two threads times 400 records times two lines makes 1600
    // lines.
    std::vector<std::string> lines = DebugLogLines(all);
    ASSERT_EQ(lines.size(), size_t(4 * kRecords));
    std::map<std::string, int> next{{"HTTPgw", 0}, {"POP3gw", 0}};
    // Records are two lines long, so each even index must hold a part A and the next a part B. A
    // line from the other thread in between would break the pairing.
    for (size_t i = 0; i < lines.size(); i += 2) {
        const std::string& first = lines[i];
        const std::string& second = lines[i + 1];
        ASSERT_GT(first.size(), 29u) << i;
        std::string body = first.substr(29);
        // Both names are six characters long, so a fixed cut works.
        std::string name = body.substr(0, 6);
        ASSERT_TRUE(next.count(name)) << first;
        // Each thread counts its own records from 0, so the threads may alternate in any order,
        // but a lost, repeated or reordered record gives a wrong number.
        int n = next[name]++;
        std::string head = name + "[";
        ASSERT_EQ(body.compare(0, head.size(), head), 0) << first;
        // The object's address between the brackets isn't known here, so the text before it and
        // the text after it are compared separately.
        std::string tail = "] " + name + " record " + std::to_string(n) + " part A";
        ASSERT_EQ(body.substr(body.size() - tail.size()), tail) << first;
        ASSERT_EQ(second, kIndent + name + " record " + std::to_string(n) + " part B") << second;
    }
    EXPECT_EQ(next["HTTPgw"], kRecords);
    EXPECT_EQ(next["POP3gw"], kRecords);
}

} // namespace
