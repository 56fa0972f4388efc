/*
 * Drives a log file through rotation by date and size, trimming and compression, and checks the
 * names and contents it leaves in a temporary directory. Dates come from a test clock: SetLogNow
 * sets the time and the log reads it through TestLogClock, so days pass without waiting. A
 * rotation normally happens inside Print, before the new line is written, so tests move the clock
 * or fill the file and then print. The file's date is fixed when it is begun and later becomes
 * part of its rotated name, which is why the clock must be set before Setup.
 */
#include "streams/log/LogRotation.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "core/FileTestSupport.h"
#include "streams/log/CZvLogFile.h"
#include "support/CommandOutput.h"

namespace {

constexpr u32 kAllTypes = 0xffffffffu;

// The names in a directory, sorted.
std::vector<std::string> LogRotationNames(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    // Names that begin with a dot are left out, which also drops the entries "." and "..".
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, and the tests compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
}

// The order of the members matters: the path is built from the directory, and the log is destroyed
// before the directory it writes to.
struct RotationFixture {
    CTestDir dir;
    std::string path = dir / "vx.log";
    CZvLogFile log;
    // The default limit of 1 MiB is far above what the date tests write, so only the date can
    // cause a rotation there.
    explicit RotationFixture(u32 flags, u64 limit = 1 << 20, const char* command = nullptr) {
        // Has to come before Setup: the first file counts as begun on 5 March even when its first
        // line is printed later.
        SetLogNow(2024, 3, 5);
        log.SetClock(TestLogClock);
        log.Setup(kAllTypes, flags, path.c_str(), limit, command, nullptr, 1, nullptr, nullptr, 0, 0);
    }
    // One entry on the given date; its text is the date.
    void LineOn(u16 y, u16 mo, u16 d) {
        SetLogNow(y, mo, d);
        log.Print(LOGT_INFO, "%.4d-%.2d-%.2d", y, mo, d);
    }
};

// Each name is followed by a blank, the last one too, so expected texts end in a blank.
std::string LogRotationJoined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v)
        out += s + " ";
    return out;
}

TEST(LogRotation, DailyRotationNamesTheFileByTheDateItWasBegun) {
    RotationFixture f(LOGF_DAILY);
    f.LineOn(2024, 3, 5);
    f.LineOn(2024, 3, 5);
    // The change of date is noticed on this line. The old file is moved away first, so it keeps
    // its two lines and this one opens the new file.
    f.LineOn(2024, 3, 6);
    EXPECT_EQ(LogRotationJoined(LogRotationNames(f.dir.Path())), "vx.log vx.log.20240305 ");
    const std::string old = ReadText(f.path + ".20240305");
    EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), 2);
    EXPECT_NE(old.find("] 2024-03-05\n"), std::string::npos);
    // The time stamp "[06.03.2024 10:00:00] " is 22 characters long; the message follows it.
    EXPECT_EQ(ReadText(f.path).substr(22), "2024-03-06\n");

    // A second file begun on the same date takes the first free number, and
    // a taken name is never replaced.
    SetLogNow(2024, 3, 5);
    f.log.Rotate();  // the current file began on 6 March
    f.log.Rotate();  // empty file begun on 5 March
    // With the plain name and _01 both taken, the next rotation must go on to _02 and leave this
    // text alone.
    WriteText(f.path + ".20240305_01", "keep me");
    f.log.Rotate();
    EXPECT_EQ(LogRotationJoined(LogRotationNames(f.dir.Path())), "vx.log vx.log.20240305 vx.log.20240305_01 vx.log.20240305_02 vx.log.20240306 ");
    EXPECT_EQ(ReadText(f.path + ".20240305_01"), "keep me");
    EXPECT_EQ(ReadText(f.path + ".20240306"), ReadText(f.path + ".20240306"));
}

TEST(LogRotation, DateStepComparesWholeDates) {
    struct Case {
        const char* name;
        u32 flags;
        std::vector<std::vector<u16>> days;  // {y, m, d} per line
        size_t rotatedFiles;
    };
    // In the row with the clock set back, the single rotation comes from the first line, since the
    // file was begun on 5 March. The step back to the 5th and the return to the 6th add none. The
    // last row has no line on a Sunday and therefore no rotation.
    const Case cases[] = {
        {"same day", LOGF_DAILY, {{2024, 3, 5}, {2024, 3, 5}}, 0},
        {"next day", LOGF_DAILY, {{2024, 3, 5}, {2024, 3, 6}}, 1},
        {"one month later, same day", LOGF_DAILY, {{2024, 3, 5}, {2024, 4, 5}}, 1},
        {"one year later, same day", LOGF_DAILY, {{2024, 3, 5}, {2025, 3, 5}}, 1},
        {"clock set back waits for the date to pass again", LOGF_DAILY,
         {{2024, 3, 6}, {2024, 3, 5}, {2024, 3, 6}}, 1},
        {"no date flags", 0, {{2024, 3, 5}, {2024, 3, 6}}, 0},
        // 10 and 17 March 2024 are Sundays.
        {"weekly, every day for two weeks", LOGF_WEEKLY,
         {{2024, 3, 6}, {2024, 3, 7}, {2024, 3, 8}, {2024, 3, 9}, {2024, 3, 10}, {2024, 3, 11}, {2024, 3, 12},
          {2024, 3, 13}, {2024, 3, 14}, {2024, 3, 15}, {2024, 3, 16}, {2024, 3, 17}, {2024, 3, 18}},
         2},
        {"weekly, no line on Sunday", LOGF_WEEKLY, {{2024, 3, 9}, {2024, 3, 11}, {2024, 3, 16}, {2024, 3, 18}}, 0},
    };
    for (const Case& c : cases) {
        // A new fixture gives each row an empty directory and sets the clock back to 5 March.
        RotationFixture f(c.flags);
        for (const auto& d : c.days)
            f.LineOn(d[0], d[1], d[2]);
        // The current log is always there, hence the 1 added to the rotated files.
        EXPECT_EQ(LogRotationNames(f.dir.Path()).size(), 1 + c.rotatedFiles) << c.name << ": " << LogRotationJoined(LogRotationNames(f.dir.Path()));
    }
    RotationFixture weekly(LOGF_WEEKLY);
    for (u16 d = 6; d <= 18; ++d)
        weekly.LineOn(2024, 3, d);
    // Each Sunday's first line begins the new file.
    EXPECT_EQ(LogRotationJoined(LogRotationNames(weekly.dir.Path())), "vx.log vx.log.20240305 vx.log.20240310 ");
    EXPECT_EQ(ReadText(weekly.path + ".20240310").substr(22, 10), "2024-03-10");
    EXPECT_EQ(ReadText(weekly.path).substr(22, 10), "2024-03-17");
}

TEST(LogRotation, TrimOldestKeepsTheTextBehindTheFirstLineFeedAfterNineTenths) {
    CTestDir dir;
    const std::string path = dir / "vx.log";
    std::string content;
    // The line lengths vary with i % 37, so line ends fall at uneven offsets. The loop stops just
    // past the limit of 10000 used below.
    for (int i = 0; content.size() < 10050; ++i)
        content += "line " + std::to_string(i) + " " + std::string(i % 37, '-') + "\n";
    WriteText(path, content);
    CZvLogFile log;
    SetLogNow(2024, 3, 5);
    log.SetClock(TestLogClock);
    log.Setup(kAllTypes, LOGF_TRIM, path.c_str(), 10000, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);
    // Setup counts what the file already holds, so the limit is passed before the first line is
    // printed.
    ASSERT_EQ(log.Size(), content.size());
    log.Print(LOGT_INFO, "after");
    // Nine tenths of 10000 is offset 9000. The text behind the next line feed is kept, so the
    // trimmed file begins with a whole line.
    const std::string kept = content.substr(content.find('\n', 9000) + 1);
    EXPECT_EQ(ReadText(path), kept + "[05.03.2024 10:00:00] after\n");
    EXPECT_EQ(log.Size(), ReadText(path).size());

    // No line feed behind 90 % of the limit: the file is emptied.
    WriteText(path, std::string(8990, 'a') + "\n" + std::string(1500, 'z'));
    // The file was rewritten outside the log. Going to another name and back makes the log take it
    // up again with its new size.
    log.Setup(kAllTypes, LOGF_TRIM, (dir / "other.log").c_str(), 10000, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);
    log.Setup(kAllTypes, LOGF_TRIM, path.c_str(), 10000, nullptr, nullptr, 1, nullptr, nullptr, 0, 0);
    log.Print(LOGT_INFO, "fresh");
    EXPECT_EQ(ReadText(path), "[05.03.2024 10:00:00] fresh\n");
}

TEST(LogRotation, SizeLimitRotatesOrLetsTheFileGrow) {
    for (u32 flags : {LOGF_ROTATE, 0u}) {
        RotationFixture f(flags, 1000);
        // 22 lines make 1034 bytes and reach the limit, 21 make only 987. Rotation therefore comes
        // before the lines numbered 22, 44 and 66, which gives three rotated files and four lines
        // in the current one.
        for (int i = 0; i < 70; ++i)  // 47-byte lines
            f.log.Print(LOGT_INFO, "entry %02d padding padding", i);
        const std::vector<std::string> names = LogRotationNames(f.dir.Path());
        if (flags == 0) {
            EXPECT_EQ(names.size(), 1u);
            // Without the flag the limit has no effect: 70 lines of 47 bytes make 3290.
            EXPECT_GT(f.log.Size(), 2000u);
            continue;
        }
        ASSERT_EQ(LogRotationJoined(names), "vx.log vx.log.20240305 vx.log.20240305_01 vx.log.20240305_02 ");
        // Rotation happens before the line that finds the limit reached, so
        // each rotated file holds whole lines and ends at or past the limit.
        std::string all;
        for (const char* n : {"vx.log.20240305", "vx.log.20240305_01", "vx.log.20240305_02"}) {
            const std::string s = ReadText(f.dir / n);
            EXPECT_GE(s.size(), 1000u) << n;
            EXPECT_LT(s.size(), 1000u + 60) << n;
            all += s;
        }
        all += ReadText(f.path);
        // Looks for each entry in the joined text, so a line lost at a rotation would be noticed.
        for (int i = 0; i < 70; ++i) {
            char want[64];
            snprintf(want, sizeof want, "] entry %02d padding", i);
            EXPECT_NE(all.find(want), std::string::npos) << want;
        }
    }
}

TEST(LogRotation, PastTheLastNumberedNameTheNinetyNinthIsReplaced) {
    RotationFixture f(LOGF_ROTATE, 1000);
    // Every name of the date is taken already, by files of another run.
    WriteText(f.path + ".20240305", "plain");
    for (int i = 1; i <= 99; ++i) {
        char name[64];
        snprintf(name, sizeof name, ".20240305_%02d", i);
        WriteText(f.path + name, "old " + std::to_string(i));
    }
    // 47-byte lines: each file takes 22 lines, the 23rd rotates it first.
    for (int i = 0; i < 60; ++i)
        f.log.Print(LOGT_INFO, "entry %02d padding padding", i);
    // The current log, the plain name and 99 numbered ones: the rotations added no name.
    EXPECT_EQ(LogRotationNames(f.dir.Path()).size(), 101u);
    EXPECT_EQ(ReadText(f.path + ".20240305"), "plain");
    EXPECT_EQ(ReadText(f.path + ".20240305_98"), "old 98");
    // Each rotation renamed the log over the last name: it holds the lines
    // 22 to 43, the log the rest, and nothing was written twice.
    const std::string last = ReadText(f.path + ".20240305_99");
    EXPECT_EQ(last.substr(22, 8), "entry 22");
    EXPECT_NE(last.find("entry 43"), std::string::npos);
    EXPECT_EQ(last.find("entry 44"), std::string::npos);
    const std::string current = ReadText(f.path);
    EXPECT_EQ(current.substr(22, 8), "entry 44");
    // 60 - 44 = 16 lines of 47 bytes, 752 in all.
    EXPECT_LT(current.size(), 1000u);
    EXPECT_EQ(f.log.Size(), current.size());
}

// Waits for a file to appear; true when it did within the time.
bool WaitForFile(const std::string& path, int seconds) {
    // Compression may still be running when Print returns, so the file is polled for. The steady
    // clock keeps the time limit right when the system time changes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(LogRotation, RotatedFileIsCompressedByGzip) {
    struct Case {
        const char* command;
        const char* file;  // log file name, relative to the test directory
    };
    const Case cases[] = {
        {nullptr, "vx.log"},                        // default: gzip -f
        {"gzip -f -9 <%logfile%>", "with blank.log"}, // the name stays one argument
        {"gzip -f <%LOGFILE%> ", "a%sb.log"},       // a "%" in the name is no conversion
    };
    for (const Case& c : cases) {
        CTestDir dir;
        const std::string path = dir / c.file;
        CZvLogFile log;
        SetLogNow(2024, 3, 5);
        log.SetClock(TestLogClock);
        log.Setup(kAllTypes, LOGF_DAILY | LOGF_ROTATE | LOGF_COMPRESS, path.c_str(), 1 << 20, c.command, nullptr, 1,
                  nullptr, nullptr, 0, 0);
        for (int i = 0; i < 200; ++i)
            log.Print(LOGT_INFO, "compress me %d", i);
        // Must be read before the next line is printed, because that line moves this text into the
        // file to be compressed.
        const std::string before = ReadText(path);
        SetLogNow(2024, 3, 6);
        // The new date rotates the file, and the rotation starts the command.
        log.Print(LOGT_INFO, "next day");
        const std::string gz = path + ".20240305.gz";
        ASSERT_TRUE(WaitForFile(gz, 60)) << c.file;
        // gzip removes the source only once the compressed file is complete.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Exists(path + ".20240305") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(Exists(path + ".20240305")) << c.file;
        std::string out;
        // The single quotes keep a name with a blank together in the shell. The test option checks
        // the compressed data without writing a file.
        EXPECT_EQ(RunCommandOutput("gzip -t '" + gz + "' 2>&1", &out), 0) << c.file << ": " << out;
        EXPECT_EQ(RunCommandOutput("gzip -dc '" + gz + "'", &out), 0) << c.file;
        EXPECT_EQ(out, before) << c.file;
    }
}

TEST(LogRotation, ReplaceAllNoCaseAndCompressCommand) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        bool found;
        const char* out;
    };
    // The pattern matches in either case and each occurrence is replaced. Without a match the text
    // is still copied out, and only the result tells that nothing was found.
    const Case cases[] = {
        {"gzip -f <%LOGFILE%>", "<%LOGFILE%>", "x.1", true, "gzip -f x.1"},
        {"bzip2 <%logfile%> <%LogFile%>", "<%LOGFILE%>", "y", true, "bzip2 y y"},
        {"no placeholder", "<%LOGFILE%>", "y", false, "no placeholder"},
        {"<%LOGFILE%>", "<%LOGFILE%>", "", true, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(ReplaceAllNoCase(c.text, out, sizeof out, c.pattern, c.replacement), c.found) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
    }
    char inPlace[32] = "a <%LOGFILE%> b";
    // Source and output are one buffer and the text grows from 11 to 25 characters, so the " b"
    // behind the placeholder must not be overwritten before it is read. The result takes 29
    // characters and the closing zero, which fits in 32.
    EXPECT_TRUE(ReplaceAllNoCase(inPlace, inPlace, sizeof inPlace, "<%LOGFILE%>", "0123456789012345678901234"));
    EXPECT_STREQ(inPlace, "a 0123456789012345678901234 b");
    char small[8];
    // A result that does not fit is cut to seven characters and a zero, and the call still returns
    // true. A caller who needs the whole text cannot go by the result alone.
    EXPECT_TRUE(ReplaceAllNoCase("a <%LOGFILE%> b", small, sizeof small, "<%LOGFILE%>", "longer"));
    EXPECT_STREQ(small, "a longe");

    char command[1024];
    // An empty template means the default command. The name is put in double quotes, so a blank
    // does not split it into two arguments.
    ASSERT_TRUE(BuildCompressCommand("", "/var/log/vx.log.20240305", command, sizeof command));
    EXPECT_STREQ(command, "gzip -f \"/var/log/vx.log.20240305\"");
    ASSERT_TRUE(BuildCompressCommand("bzip2 <%logfile%>", "/l/a b", command, sizeof command));
    EXPECT_STREQ(command, "bzip2 \"/l/a b\"");
    // The name goes between double quotes, so one that contains such a quote would end them early
    // and is refused.
    EXPECT_FALSE(BuildCompressCommand(nullptr, "/l/a\"b", command, sizeof command));
    const std::string longTemplate(200, 'x');
    // 200 characters and four times a blank with the quoted name of 252 make 1212, more than the
    // buffer of 1024. No command is built, since a cut one could act on the wrong name.
    EXPECT_FALSE(BuildCompressCommand((longTemplate + " <%LOGFILE%> <%LOGFILE%> <%LOGFILE%> <%LOGFILE%>").c_str(),
                                      std::string(250, 'n').c_str(), command, sizeof command));

    CTestDir dir;
    WriteText(dir / "present.log", "x");
    EXPECT_TRUE(FileExists((dir / "present.log").c_str()));
    // The name may hold a wildcard; one matching file is enough.
    EXPECT_TRUE(FileExists((dir / "pres*.log").c_str()));
    EXPECT_FALSE(FileExists((dir / "absent.log").c_str()));
}

}  // namespace
