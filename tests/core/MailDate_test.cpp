/*
 * Tests the mail date formatter and parsers against fixed texts, against the output of date(1),
 * and by round trip. Unix seconds go through a FILETIME into a SYSTEMTIME, FormatRfc822Date turns
 * that into text, and the parsers turn the text back into a UTC record. Records are compared
 * through Show, whose text includes milliseconds and day of week, so a wrong weekday fails too.
 * Tests that depend on local time use a fixture and must call Use before converting, because the
 * conversion functions take no zone argument.
 */
#include "core/text/MailDate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/winport/TimeRecords.h"
#include "TimeTestSupport.h"

namespace {

// Builds the reference record through the winport conversions, not through the mail date code, so
// the expected value does not depend on the functions under test. The weekday comes from there as
// well, and the formatter prints it as it stands.
SYSTEMTIME UtcOf(i64 secs) {
    FILETIME ft;
    UnixTimeToFileTime(secs, &ft);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return st;
}

// Runs a shell command and returns its output lines.
std::vector<std::string> RunLines(const std::string& cmd) {
    std::vector<std::string> lines;
    FILE* f = popen(cmd.c_str(), "r");
    // A failed start gives an empty list. The callers compare the number of lines with the number
    // of instants, so this shows up as a failed assertion there.
    if (!f)
        return lines;
    // A line longer than 255 characters would come back as two entries and shift the ones after
    // it; a date -R line has about 31.
    char buf[256];
    while (fgets(buf, sizeof buf, f)) {
        // fgets keeps the line feed, which would make a comparison with formatted text fail.
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    pclose(f);
    return lines;
}

// "Tue, 5 Mar 2024 ..." -> "Tue, 05 Mar 2024 ...", as date -R writes it.
std::string PadDay(std::string s) {
    // In "Tue, 5 Mar" index 5 is the day digit and index 6 the blank after it, so a blank there
    // means a one-digit day. In "Tue, 15 Mar" index 6 is the '5' and the text stays as it is.
    if (s.size() > 6 && s[6] == ' ')
        s.insert(5, "0");
    return s;
}

class MailDateLocal : public LocalZoneFixture {};

} // namespace

TEST(MailDate, FormatsUtcDates) {
    char out[64];
    // The second argument of OnDay is the weekday, counted from Sunday as 0, so 2 is Tuesday.
    SYSTEMTIME st = OnDay(St(2024, 3, 5, 10), 2);
    EXPECT_STREQ(FormatRfc822Date(out, &st, FALSE), "Tue, 5 Mar 2024 10:00:00 GMT");
    // The day name is the record's, not recomputed.
    st.wDayOfWeek = 0;
    EXPECT_STREQ(FormatRfc822Date(out, &st, FALSE), "Sun, 5 Mar 2024 10:00:00 GMT");

    // Weekday 7 and months 0 and 13 have no name to print. The formatter must then give the fixed
    // error text, in UTC mode and in local mode alike.
    SYSTEMTIME bad[] = {OnDay(St(2024, 3, 5, 10), 7), St(2024, 0, 5), St(2024, 13, 5)};
    for (const SYSTEMTIME& b : bad) {
        EXPECT_STREQ(FormatRfc822Date(out, &b, FALSE), "TIME ERROR") << Show(b);
        EXPECT_STREQ(FormatRfc822Date(out, &b, TRUE), "TIME ERROR") << Show(b);
    }

    // The current time, read back, lies within a generous window of now.
    time_t before = time(nullptr);
    // A null record stands for the current time. FALSE asks for UTC, so the result does not depend
    // on the zone of the machine.
    FormatRfc822Date(out, nullptr, FALSE);
    time_t after = time(nullptr);
    SYSTEMTIME parsed{};
    ASSERT_TRUE(ParseDateString(out, &parsed)) << out;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&parsed, &ft));
    i64 secs = 0;
    FileTimeToUnixTime(&ft, &secs);
    // The text carries whole seconds, so the bounds are widened by one second on both sides.
    EXPECT_GE(secs, before - 1);
    EXPECT_LE(secs, after + 1);
}

TEST(MailDate, FormattedDatesMatchTheDateCommand) {
    // One date(1) run over many instants; each line must equal our text
    // (day padded, "GMT" written as "+0000") and parse back to the instant.
    std::mt19937_64 rng(822);
    std::uniform_int_distribution<i64> secs(0, 7258118400ll); // 1970 .. 2200
    // Fixed instants come before the random ones: the epoch, noon on the leap day 29 Feb 2000, the
    // start of 2100, and 5 Mar 2024 10:00, which has a one-digit day.
    std::vector<i64> instants = {0, 951825600, 4102444800ll, 1709632800};
    while (instants.size() < 300)
        instants.push_back(secs(rng));
    std::string cmd = "for s in";
    for (i64 s : instants)
        cmd += " " + std::to_string(s);
    // The shell loop prints in the order of the instants, so lines[i] belongs to instants[i].
    // LC_ALL=C keeps the day and month names English.
    cmd += "; do LC_ALL=C date -R -u -d @$s; done";
    std::vector<std::string> lines = RunLines(cmd);
    // This must stop the test, because the loop below indexes lines with positions taken from
    // instants.
    ASSERT_EQ(lines.size(), instants.size()) << "date command failed";

    for (size_t i = 0; i < instants.size(); ++i) {
        SYSTEMTIME utc = UtcOf(instants[i]);
        char out[64];
        FormatRfc822Date(out, &utc, FALSE);
        // Padding and the new zone text go into a copy. The parser below still gets the
        // formatter's own text, with its unpadded day and "GMT", while lines[i] covers the padded
        // form with "+0000".
        std::string mine = PadDay(out);
        mine.replace(mine.size() - 3, 3, "+0000");
        EXPECT_EQ(mine, lines[i]) << "instant " << instants[i];

        SYSTEMTIME fromMine{}, fromDate{};
        ASSERT_TRUE(ParseDateString(out, &fromMine)) << out;
        ASSERT_TRUE(ParseDateString(lines[i].c_str(), &fromDate)) << lines[i];
        EXPECT_EQ(Show(fromMine), Show(utc)) << out;
        EXPECT_EQ(Show(fromDate), Show(utc)) << lines[i];
    }
}

TEST_F(MailDateLocal, LocalDatesCarryTheirZone) {
    // POSIX rules count the offset westward, so their sign is the reverse of the one in mail:
    // "CET-1" is written +0100 and "NST3:30" is written -0330. The two Berlin rows lie on either
    // side of the change on the last Sunday of March, which gives +0100 and then +0200. A zone
    // without offset is written "GMT", not "+0000".
    struct Zone {
        const char* name;
        const char* rule;
        SYSTEMTIME local;
        const char* want;
    } zones[] = {
        {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", OnDay(St(2024, 3, 5, 10), 2),
         "Tue, 5 Mar 2024 10:00:00 +0100"},
        {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", OnDay(St(2024, 7, 5, 10), 5),
         "Fri, 5 Jul 2024 10:00:00 +0200"},
        {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0", OnDay(St(2024, 1, 5, 10), 5),
         "Fri, 5 Jan 2024 10:00:00 -0330"},
        {"Asia/Kolkata", "IST-5:30", OnDay(St(2024, 1, 5, 10), 5), "Fri, 5 Jan 2024 10:00:00 +0530"},
        {"UTC", "UTC0", OnDay(St(2024, 3, 5, 10), 2), "Tue, 5 Mar 2024 10:00:00 GMT"},
    };
    for (const Zone& z : zones) {
        // The zone must be in place before the formatting and before the conversion to UTC below,
        // since both work from the current local zone.
        Use(z.name, z.rule);
        char out[64];
        EXPECT_STREQ(FormatRfc822Date(out, &z.local, TRUE), z.want) << z.name;
        // Read back, the text gives the UTC instant of that local time.
        SYSTEMTIME parsed{}, utc{};
        ASSERT_TRUE(ParseDateString(out, &parsed)) << out;
        ASSERT_TRUE(LocalSystemTimeToSystemTime(&z.local, &utc));
        // For Asia/Kolkata both ways must arrive at 04:30 UTC, that is 10:00 less 5:30.
        EXPECT_EQ(Show(parsed), Show(utc)) << out;
    }
}

TEST_F(MailDateLocal, LocalDatesMatchTheDateCommand) {
    // The zone text that Use returns is handed to the date command as well, so both sides work
    // with the same rule.
    std::string tz = Use("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
    std::mt19937_64 rng(1945);
    std::uniform_int_distribution<i64> secs(0, 4102444800ll); // 1970 .. 2100
    std::vector<i64> instants;
    while (instants.size() < 200) {
        i64 s = secs(rng);
        // A local time in the hour that is repeated when clocks go back names
        // two instants; leave those out.
        time_t a = s - 10800, b = s + 10800;
        // Comparing the offsets three hours before and after finds a nearby change. Berlin falls
        // back at 01:00 UTC on 27 Oct 2024, so for an instant close to it tm_gmtoff is 7200 on one
        // side and 3600 on the other, and the instant is dropped. Drawing goes on until 200 are
        // left.
        struct tm ta{}, tb{};
        localtime_r(&a, &ta);
        localtime_r(&b, &tb);
        if (ta.tm_gmtoff == tb.tm_gmtoff)
            instants.push_back(s);
    }
    std::string cmd = "for s in";
    for (i64 s : instants)
        cmd += " " + std::to_string(s);
    // Without -u the command prints local time with its offset. The quotes keep the shell from
    // interpreting characters of the zone rule.
    cmd += "; do TZ='" + tz + "' LC_ALL=C date -R -d @$s; done";
    std::vector<std::string> lines = RunLines(cmd);
    ASSERT_EQ(lines.size(), instants.size()) << "date command failed";
    for (size_t i = 0; i < instants.size(); ++i) {
        FILETIME ft;
        UnixTimeToFileTime(instants[i], &ft);
        SYSTEMTIME local{};
        ASSERT_TRUE(FileTimeToLocalSystemTime(&ft, &local));
        char out[64];
        EXPECT_EQ(PadDay(FormatRfc822Date(out, &local, TRUE)), lines[i]) << "instant " << instants[i];
    }
}

// Short years: two digits below 10 mean 20xx and others 19xx in these rows, so "04" is 2004 but
// "10" is 1910. Three digits are added to 1900, so "103" is 2003 and "099" is 1999. The weekday in
// the text is not used: "Mon, 5 Mar 103" gives dow 3, a Wednesday, computed from the date.
TEST(MailDate, ParsesDateTexts) {
    // The offset is subtracted to reach UTC, so 10:00 +1300 is 21:00 the day before. +1400 is the
    // largest accepted; +1401, a cut "+01" and unknown names do not fail the parse but count as
    // GMT. Zone names match in any case ("pdt"), while one-letter zones must be capitals and stand
    // alone: "A" gives 11:00, but "a" and "Ab" leave 10:00.
    struct Case {
        // Some values beyond the calendar roll over: 31 Feb 2024 becomes 2 March, 24:00 the next
        // day's midnight, and second 60 the next minute. Day 32 and hour 25 are refused. A text
        // without a time is no date, and the range starts at 1 Jan 1601 in UTC, so the zone
        // decides whether that midnight is still valid.
        const char* in;
        const char* want; // null: no date
    } cases[] = {
        {"Tue, 5 Mar 2024 10:00:00 +0100", "2024-03-05 09:00:00.000 dow 2"},
        {"Tue, 05 Mar 2024 10:00:00 +0100 (CET)", "2024-03-05 09:00:00.000 dow 2"},
        {"Date: 05-mar-04 10:00 EST", "2004-03-05 15:00:00.000 dow 5"},
        {"5 Mar 99 10:00 GMT", "1999-03-05 10:00:00.000 dow 5"},
        {"5 Mar 10 10:00 GMT", "1910-03-05 10:00:00.000 dow 6"},
        {"5 Mar 2024 10:00 +1300", "2024-03-04 21:00:00.000 dow 1"},
        {"5 Mar 2024 10:00 +1400", "2024-03-04 20:00:00.000 dow 1"},
        {"5 Mar 2024 10:00 -1400", "2024-03-06 00:00:00.000 dow 3"},
        {"5 Mar 2024 10:00 +1401", "2024-03-05 10:00:00.000 dow 2"}, // beyond any zone: GMT
        {"5 Mar 2024 10:00 +1500", "2024-03-05 10:00:00.000 dow 2"},
        {"Mon, 5 Mar 103 10:00:00 GMT", "2003-03-05 10:00:00.000 dow 3"},
        {"5 Mar 099 10:00 +0100", "1999-03-05 09:00:00.000 dow 5"},
        {"5 Mar 2024 10:00 -1200", "2024-03-05 22:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 +0530", "2024-03-05 04:30:00.000 dow 2"},
        {"5 Mar 2024 10:00 -0800", "2024-03-05 18:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 +01", "2024-03-05 10:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 A", "2024-03-05 11:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 N", "2024-03-05 09:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 Y", "2024-03-04 22:00:00.000 dow 1"},
        {"5 Mar 2024 10:00 Z", "2024-03-05 10:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 J", "2024-03-05 10:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 a", "2024-03-05 10:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 Ab", "2024-03-05 10:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 pdt", "2024-03-05 17:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 NST", "2024-03-05 12:30:00.000 dow 2"},
        {"5 Mar 2024 10:00 BST", "2024-03-05 21:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 -EST", "2024-03-05 15:00:00.000 dow 2"},
        {"5 Mar 2024 10:00 UTC", "2024-03-05 10:00:00.000 dow 2"},
        {"31 Feb 2024 10:00", "2024-03-02 10:00:00.000 dow 6"},
        {"5 Mar 2024 24:00", "2024-03-06 00:00:00.000 dow 3"},
        {"5 Mar 2024 10:00:60", "2024-03-05 10:01:00.000 dow 2"},
        {"5 Mar 2024 10:00:75 +0100", "2024-03-05 10:01:15.000 dow 2"}, // zone not reached
        {"5 March 2024 10:00", "2024-03-05 10:00:00.000 dow 2"},
        {"5 MAY 2024 10:00", "2024-05-05 10:00:00.000 dow 0"},
        {"5 Mar 2024 10 00 05", "2024-03-05 10:00:05.000 dow 2"},
        {"at 12 noon, 5 Mar 2024 10:00", "2024-03-05 10:00:00.000 dow 2"},
        {"Received: from x; Tue, 5 Mar 2024 10:00:00 +0000", "2024-03-05 10:00:00.000 dow 2"},
        {"31 Dec 5000 23:59:59 -1200", "5001-01-01 11:59:59.000 dow 4"},
        {"1 Jan 1601 00:00 -0100", "1601-01-01 01:00:00.000 dow 1"},
        {"1 Jan 1601 00:00 +0100", nullptr}, // before the first representable instant
        {"1 Jan 1600 10:00", nullptr},
        {"5 Mar 2024", nullptr},
        {"5 Mar 2024 25:00", nullptr},
        {"32 Mar 2024 10:00", nullptr}, // no day; its last digit is none either
        {"32 Jan 2020 10:00 GMT", nullptr},
        {"x132 Jan 2020 10:00", nullptr},
        {"no date at all", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The record starts with non-zero fields, so a failing parse that leaves it untouched is
        // noticed.
        SYSTEMTIME st = St(1, 2, 3, 4, 5, 6, 7);
        BOOL ok = ParseDateString(c.in, &st);
        if (!c.want) {
            EXPECT_FALSE(ok) << c.in;
            EXPECT_EQ(Show(st), Show(SYSTEMTIME{})) << c.in << ": output not cleared";
        } else {
            EXPECT_TRUE(ok) << c.in;
            EXPECT_EQ(Show(st), c.want) << c.in;
        }
    }
}

// ParseDateString searches the whole text, as its rows with "Received:" and "12 noon" show.
// ParseRfc822Date skips leading blanks but must find the date right there, so it refuses those
// same kinds of text and clears the record.
TEST(MailDate, ParseRfc822DateReadsAtTheStartOnly) {
    SYSTEMTIME st{};
    ASSERT_TRUE(ParseRfc822Date("Tue, 5 Mar 2024 10:00:00 GMT", &st));
    EXPECT_EQ(Show(st), "2024-03-05 10:00:00.000 dow 2");
    ASSERT_TRUE(ParseRfc822Date(" \t5 Mar 2024 10:00:00 -0100", &st));
    EXPECT_EQ(Show(st), "2024-03-05 11:00:00.000 dow 2");
    st = St(1, 2, 3, 4);
    EXPECT_FALSE(ParseRfc822Date("from x; Tue, 5 Mar 2024 10:00:00 GMT", &st));
    EXPECT_EQ(Show(st), Show(SYSTEMTIME{}));
    EXPECT_FALSE(ParseRfc822Date("at 12 noon, 5 Mar 2024 10:00", &st));
}

TEST(MailDate, ParseBoundedNumber) {
    // At most maxDigits digits are read, so "123" with 2 gives 12 and leaves the "3". The value is
    // stored even when the range check fails ("45" against 1..31 gives 45), but the text pointer
    // moves on success alone.
    struct Case {
        const char* in;
        u32 maxDigits, min, max;
        bool ok;
        u32 value;
        int advance;
    } cases[] = {
        {"123", 2, 0, 99, true, 12, 2},  {"7x", 2, 1, 31, true, 7, 1},
        {"x", 2, 0, 99, false, 0, 0},    {"45", 2, 1, 31, false, 45, 0},
        {"0", 2, 1, 31, false, 0, 0},    {"2024", 4, 1000, 9999, true, 2024, 4},
        {"999", 4, 1000, 9999, false, 999, 0}, {"", 2, 0, 99, false, 0, 0},
    };
    for (const Case& c : cases) {
        const char* p = c.in;
        // A start value that no row expects proves that the output is written on failure too,
        // where "x" must give 0.
        u32 v = 12345;
        EXPECT_EQ(ParseBoundedNumber(&p, &v, c.maxDigits, c.min, c.max), c.ok ? TRUE : FALSE) << c.in;
        EXPECT_EQ(p - c.in, c.advance) << c.in;
        EXPECT_EQ(v, c.value) << c.in;
    }
    // A long run of digits saturates instead of wrapping to a small value.
    const char* text = "4294967296000";
    const char* p = text;
    u32 v = 0;
    // The text is 2^32 times 1000, which is 0 in 32-bit arithmetic. A wrapped value would
    // therefore lie inside 0..1000 and be accepted.
    EXPECT_FALSE(ParseBoundedNumber(&p, &v, 13, 0, 1000));
    EXPECT_GT(v, 1000u);
}

TEST_F(MailDateLocal, NormalizeLocalSystemTime) {
    Use("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        SYSTEMTIME in;
        const char* want;
    } cases[] = {
        {St(2024, 1, 32, 12), "2024-02-01 12:00:00.000 dow 4"},
        // Summer time: the hour stays (mktime works out daylight saving).
        {St(2024, 7, 15, 12), "2024-07-15 12:00:00.000 dow 1"},
        {St(2024, 12, 31, 23, 59, 60), "2025-01-01 00:00:00.000 dow 3"},
        {St(2023, 2, 29, 0), "2023-03-01 00:00:00.000 dow 3"},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = c.in;
        // The expected texts end in ".000", so the milliseconds must be cleared. The weekday is
        // worked out anew as well: 32 Jan 2024 becomes 1 February, dow 4.
        st.wMilliseconds = 500;
        ASSERT_TRUE(NormalizeLocalSystemTime(&st)) << c.want;
        EXPECT_EQ(Show(st), c.want);
    }
}
