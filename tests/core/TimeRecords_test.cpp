/*
 * Checks the conversions between FILETIME, SYSTEMTIME, Unix time, timeval, DOS dates and struct
 * tm, together with the calendar arithmetic on them. Expected values come from fixed constants or
 * from the C library (timegm, gmtime_r, localtime_r), so the code under test is not judged only by
 * its own inverse. Records are mostly compared as text through Show, which covers all fields at
 * once, the day of the week included. Random tests use fixed seeds and so repeat the same
 * instants. Tests that depend on a time zone run in a fixture that restores TZ afterwards.
 */
#include "core/winport/TimeRecords.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "core/winport/Calendar.h"
#include "TimeTestSupport.h"

namespace {

constexpr u64 kTicksPerSecond = 10000000ull;
constexpr u64 kTicksPerDay = 864000000000ull;

// A refused record fails the test but does not stop it; the result is then 0, the value of
// 1601-01-01.
u64 TimeRecordsFt(const SYSTEMTIME& st) {
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return FileTimeToU64(ft);
}

SYSTEMTIME TimeRecordsFromFt(u64 v) {
    FILETIME ft = U64ToFileTime(v);
    SYSTEMTIME st{};
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
    return st;
}

// Lays the text out as the SYSTEMTIME overload does, so the two can be compared directly. A struct
// tm has no milliseconds, hence the fixed "000" at positions 20 to 22, which callers overwrite
// when they expect others.
std::string Show(const struct tm& tm) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.000 dow %d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday);
    return buf;
}

time_t Timegm(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// 11644473600 is the number of seconds from 1601 to 1970, so 0 gives 116444736000000000. The sum
// must not be negative, or the cast to unsigned wraps; seconds before 1970 are fine back to 1601.
u64 FtOfUnix(i64 secs) { return static_cast<u64>(secs + 11644473600ll) * kTicksPerSecond; }

class TimeRecordsLocal : public LocalZoneFixture {};

} // namespace

TEST(TimeRecords, SystemTimeToFileTimeKnownValuesAndRefusals) {
    EXPECT_EQ(TimeRecordsFt(St(1601, 1, 1)), 0u);
    EXPECT_EQ(TimeRecordsFt(St(1970, 1, 1)), 116444736000000000ull);
    EXPECT_EQ(TimeRecordsFt(St(2000, 2, 29, 12)), 125962992000000000ull);
    EXPECT_EQ(TimeRecordsFt(St(2000, 2, 29, 12)), FtOfUnix(Timegm(2000, 2, 29, 12)));
    EXPECT_EQ(TimeRecordsFt(St(5000, 12, 31, 23, 59, 59, 999)), FtOfUnix(Timegm(5000, 12, 31, 23, 59, 59)) + 9990000);

    struct Case {
        SYSTEMTIME st;
        const char* name;
    } bad[] = {
        {St(1600, 12, 31), "year 1600"}, {St(5001, 1, 1), "year 5001"}, {St(2024, 0, 1), "month 0"},
        {St(2024, 13, 1), "month 13"},   {St(2024, 1, 0), "day 0"},
    };
    for (const Case& c : bad) {
        // Recognisable values, so that a refused conversion that still writes its output is
        // noticed.
        FILETIME ft{0x1234, 0x5678};
        EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft)) << c.name;
        EXPECT_EQ(ft.dwLowDateTime, 0x1234u) << c.name << ": output touched";
        EXPECT_EQ(ft.dwHighDateTime, 0x5678u) << c.name << ": output touched";
    }
}

// Days, hours and seconds past their range carry on into the next unit: 30 February 2024 is 29
// days after 1 February, which is 1 March. Months do not carry; month 13 is refused.
TEST(TimeRecords, FieldsBeyondTheirRangesAddUp) {
    EXPECT_EQ(TimeRecordsFt(St(2024, 2, 30)), TimeRecordsFt(St(2024, 3, 1)));
    EXPECT_EQ(TimeRecordsFt(St(2023, 2, 29)), TimeRecordsFt(St(2023, 3, 1)));
    EXPECT_EQ(TimeRecordsFt(St(1900, 2, 29)), TimeRecordsFt(St(1900, 3, 1)));
    EXPECT_EQ(TimeRecordsFt(St(2024, 12, 31, 24)), TimeRecordsFt(St(2025, 1, 1)));
    EXPECT_EQ(TimeRecordsFt(St(2024, 3, 5, 10, 0, 60)), TimeRecordsFt(St(2024, 3, 5, 10, 1)));
}

TEST(TimeRecords, FileTimeToSystemTimeAtEpochAndCenturies) {
    SYSTEMTIME st = TimeRecordsFromFt(116444736000000000ull);
    EXPECT_EQ(Show(st), "1970-01-01 00:00:00.000 dow 4");
    EXPECT_EQ(Show(TimeRecordsFromFt(0)), "1601-01-01 00:00:00.000 dow 1");
    EXPECT_EQ(Show(TimeRecordsFromFt(TimeRecordsFt(St(5000, 12, 31, 23, 59, 59, 999)))), "5000-12-31 23:59:59.999 dow 3");
    // One tick before and after midnight at the end of a 400-year cycle.
    EXPECT_EQ(Show(TimeRecordsFromFt(TimeRecordsFt(St(2001, 1, 1)) - 1)), "2000-12-31 23:59:59.999 dow 0");

    // The day after 28 February: only years divisible by 400 have the 29th.
    struct Case {
        u16 year;
        bool leap;
    } cases[] = {{1700, false}, {1800, false}, {1900, false}, {2000, true}, {2100, false},
                 {2400, true},  {4900, false}, {5000, false}, {2024, true}, {1604, true}};
    for (const Case& c : cases) {
        // Noon on 28 February plus one day is noon on the 29th in a leap year and on 1 March
        // otherwise.
        SYSTEMTIME next = TimeRecordsFromFt(TimeRecordsFt(St(c.year, 2, 28, 12)) + kTicksPerDay);
        EXPECT_EQ(next.wMonth, c.leap ? 2 : 3) << c.year;
        EXPECT_EQ(next.wDay, c.leap ? 29 : 1) << c.year;
        EXPECT_EQ(DaysInMonth(c.year, 2), c.leap ? 29 : 28) << c.year;
        struct tm tm{};
        time_t t = Timegm(c.year, 2, 28, 12) + 86400;
        gmtime_r(&t, &tm);
        EXPECT_EQ(Show(next), Show(tm)) << c.year;
    }
}

TEST(TimeRecords, ConversionsAgreeWithTheCLibraryOverRandomInstants) {
    std::mt19937_64 rng(1601);
    // The bounds are the first and last years that SystemTimeToFileTime accepts, so every instant
    // drawn must convert in both directions.
    const i64 lo = Timegm(1601, 1, 1);
    const i64 hi = Timegm(5000, 12, 31, 23, 59, 59);
    std::uniform_int_distribution<i64> secs(lo, hi);
    std::uniform_int_distribution<int> ms(0, 999);
    for (int i = 0; i < 200000; ++i) {
        time_t t = secs(rng);
        int milli = ms(rng);
        struct tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        u64 ft = FtOfUnix(t) + static_cast<u64>(milli) * 10000;

        SYSTEMTIME st = TimeRecordsFromFt(ft);
        std::string want = Show(tm);
        // Adding 1000 and dropping the first digit pads to three places: 7 becomes 1007 and then
        // "007".
        want.replace(20, 3, std::to_string(1000 + milli).substr(1));
        ASSERT_EQ(Show(st), want) << "instant " << t;

        // Built from the C library's fields and not from st, so an error in one direction cannot
        // cancel out in the other.
        SYSTEMTIME fields = St(static_cast<u16>(tm.tm_year + 1900), static_cast<u16>(tm.tm_mon + 1),
                               static_cast<u16>(tm.tm_mday), static_cast<u16>(tm.tm_hour),
                               static_cast<u16>(tm.tm_min), static_cast<u16>(tm.tm_sec),
                               static_cast<u16>(milli));
        ASSERT_EQ(TimeRecordsFt(fields), ft) << "instant " << t;

        FILETIME f = U64ToFileTime(ft);
        i64 unix = 0;
        FileTimeToUnixTime(&f, &unix);
        // The milliseconds are dropped towards the earlier second, before 1970 as well: half a
        // second after -10 must give -10, where plain division towards zero would give -9.
        ASSERT_EQ(unix, static_cast<i64>(t)) << "instant " << t;
        FILETIME back{};
        UnixTimeToFileTime(t, &back);
        ASSERT_EQ(FileTimeToU64(back), FtOfUnix(t));

        struct tm viaRecord{};
        SystemTimeToTm(&st, &viaRecord);
        ASSERT_EQ(timegm(&viaRecord), t);
        ASSERT_EQ(viaRecord.tm_yday, tm.tm_yday) << "instant " << t;
    }
}

TEST(TimeRecords, TimevalAndDurationConversions) {
    // 1234567 ticks of 100 ns are 123456.7 microseconds; the fraction is cut off.
    FILETIME ft = U64ToFileTime(FtOfUnix(1700000000) + 1234567);
    struct timeval tv{};
    FileTimeToTimeval(&ft, &tv);
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 123456);

    // Before 1970 the microseconds stay positive.
    ft = U64ToFileTime(FtOfUnix(-10) + 2500000);
    FileTimeToTimeval(&ft, &tv);
    EXPECT_EQ(tv.tv_sec, -10);
    EXPECT_EQ(tv.tv_usec, 250000);

    tv.tv_sec = 1700000000;
    tv.tv_usec = 654321;
    TimevalToFileTime(&tv, &ft);
    EXPECT_EQ(FileTimeToU64(ft), FtOfUnix(1700000000) + 6543210);
    // Each field is read as u32.
    tv.tv_sec = (1ll << 32) + 5;
    tv.tv_usec = 0;
    TimevalToFileTime(&tv, &ft);
    EXPECT_EQ(FileTimeToU64(ft), FtOfUnix(5));

    // A duration is a plain count of ticks with no 1601 offset. 12345678901 ticks are 1234 s and
    // 567890.1 microseconds, so the last tick is lost and the way back gives 12345678900.
    FileTimeToDuration(12345678901ull, &tv);
    EXPECT_EQ(tv.tv_sec, 1234);
    EXPECT_EQ(tv.tv_usec, 567890);
    u64 d = 0;
    DurationToFileTime(&tv, &d);
    EXPECT_EQ(d, 12345678900ull);
}

TEST(TimeRecords, DosDateAndTime) {
    FILETIME ft = U64ToFileTime(TimeRecordsFt(St(2026, 12, 12, 4, 43, 17)));
    u16 date = 0, time = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
    // The date word holds the years since 1980 (2026 gives 46) above four bits of month and five
    // of day.
    EXPECT_EQ(date, (46 << 9) | (12 << 5) | 12);
    // Seconds are stored halved in five bits: 17 becomes 8, which reads back as 16.
    EXPECT_EQ(time, (4 << 11) | (43 << 5) | 8);
    FILETIME back{};
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
    EXPECT_EQ(FileTimeToU64(back), TimeRecordsFt(St(2026, 12, 12, 4, 43, 16)));

    // The edges of the format round-trip exactly.
    struct Case {
        SYSTEMTIME st;
        bool ok;
        const char* name;
    } cases[] = {
        {St(1980, 1, 1), true, "first day"},
        {St(2107, 12, 31, 23, 59, 58), true, "last second"},
        {St(2000, 2, 29, 13, 14, 30), true, "leap day"},
        {St(1979, 12, 31, 23, 59, 58), false, "before 1980"},
        {St(2108, 1, 1), false, "after 2107"},
        {St(1970, 1, 1), false, "Unix epoch"},
    };
    for (const Case& c : cases) {
        ft = U64ToFileTime(TimeRecordsFt(c.st));
        // Marker values that a refused conversion must leave in place.
        date = 0xAAAA;
        time = 0x5555;
        EXPECT_EQ(FileTimeToDosDateTime(&ft, &date, &time), c.ok ? TRUE : FALSE) << c.name;
        if (!c.ok) {
            EXPECT_EQ(date, 0xAAAA) << c.name;
            EXPECT_EQ(time, 0x5555) << c.name;
            continue;
        }
        ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back)) << c.name;
        EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(ft)) << c.name;
    }
    EXPECT_FALSE(DosDateTimeToFileTime((44 << 9) | (3 << 5) | 0, 0, &back)); // day 0
    EXPECT_FALSE(DosDateTimeToFileTime((44 << 9) | (13 << 5) | 1, 0, &back)); // month 13
}

TEST(TimeRecords, PackedDatesAndTmRecords) {
    SYSTEMTIME st = St(2024, 3, 5, 10, 20, 30, 400);
    st.wDayOfWeek = 2;
    u32 date = 0, time = 0;
    PackSystemTime(&st, &date, &time);
    EXPECT_EQ(date, (2024u << 16) | (3 << 8) | 5);
    EXPECT_EQ(time, (10u << 16) | (20 << 8) | 30);
    SYSTEMTIME back{};
    // Stale values that the packed words do not carry; unpacking has to clear both, as the
    // expected ".000 dow 0" shows.
    back.wDayOfWeek = 9;
    back.wMilliseconds = 9;
    UnpackSystemTime(&back, date, time);
    EXPECT_EQ(Show(back), "2024-03-05 10:20:30.000 dow 0");

    struct tm tm{};
    SystemTimeToTm(&st, &tm);
    // struct tm counts years from 1900 and months from 0, so 2024 is 124 and March is 2. A
    // tm_isdst of -1 leaves it to mktime to decide on summer time.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(tm.tm_isdst, -1);
    TmToSystemTime(&tm, &back);
    EXPECT_EQ(Show(back), "2024-03-05 10:20:30.000 dow 2");
}

TEST(TimeRecords, CLibraryWrappers) {
    // 365 days after the epoch is 1 January 1971, since 1970 is not a leap year.
    time_t t = 86400 * 365;
    struct tm mine{}, theirs{};
    EXPECT_EQ(gmtime_s(&mine, &t), 0);
    gmtime_r(&t, &theirs);
    EXPECT_EQ(Show(mine), Show(theirs));
    EXPECT_EQ(localtime_s(&mine, &t), 0);
    localtime_r(&t, &theirs);
    EXPECT_EQ(Show(mine), Show(theirs));
    i32 t32 = 1000000000;
    EXPECT_EQ(_localtime32_s(&mine, &t32), 0);
    time_t wide = t32;
    localtime_r(&wide, &theirs);
    EXPECT_EQ(Show(mine), Show(theirs));
    EXPECT_EQ(gmtime_s(&mine, nullptr), EINVAL);
    // 2^62 seconds are about 146 billion years, more than the int tm_year can hold, so the
    // conversion must report an error.
    time_t huge = static_cast<time_t>(1) << 62;
    EXPECT_EQ(gmtime_s(&mine, &huge), EINVAL);

    char buf[32], want[32];
    gmtime_r(&t, &theirs);
    EXPECT_EQ(asctime_s(buf, sizeof buf, &theirs), 0);
    EXPECT_STREQ(buf, asctime_r(&theirs, want));
    EXPECT_STREQ(buf, "Fri Jan  1 00:00:00 1971\n");
    EXPECT_EQ(ctime_s(buf, sizeof buf, &t), 0);
    EXPECT_STREQ(buf, ctime_r(&t, want));
    // A buffer too small for the 26 bytes is refused, not overrun.
    char small[10];
    EXPECT_EQ(asctime_s(small, sizeof small, &theirs), EINVAL);
    EXPECT_EQ(ctime_s(small, sizeof small, &t), EINVAL);
}

TEST_F(TimeRecordsLocal, LocalOffsetsAgreeWithTheCLibrary) {
    struct Zone {
        const char* name;
        const char* rule;
    } zones[] = {{"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
                 {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0"},
                 {"UTC", "UTC0"}};
    std::mt19937_64 rng(42);
    // Starts a day after 1 January 1601 because a zone west of Greenwich moves local time back,
    // and a FILETIME cannot go below the start of 1601.
    std::uniform_int_distribution<i64> secs(Timegm(1601, 1, 2), Timegm(2200, 1, 1));
    for (const Zone& z : zones) {
        Use(z.name, z.rule);
        for (int i = 0; i < 20000; ++i) {
            time_t t = secs(rng);
            struct tm tm{};
            ASSERT_NE(localtime_r(&t, &tm), nullptr);
            // The extra 1230000 ticks are 123 ms, which must pass through the change of zone
            // untouched.
            FILETIME utc = U64ToFileTime(FtOfUnix(t) + 1230000), local{};
            ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
            ASSERT_EQ(FileTimeToU64(local), FtOfUnix(t + tm.tm_gmtoff) + 1230000)
                << z.name << " instant " << t;

            SYSTEMTIME st{};
            ASSERT_TRUE(FileTimeToLocalSystemTime(&utc, &st));
            std::string want = Show(tm);
            want.replace(20, 3, "123");
            ASSERT_EQ(Show(st), want) << z.name << " instant " << t;

            // Local back to UTC gives a moment whose local time is the same;
            // outside a repeated hour it is the moment we started from.
            FILETIME again{};
            ASSERT_TRUE(LocalFileTimeToFileTime(&local, &again));
            FILETIME local2{};
            ASSERT_TRUE(FileTimeToLocalFileTime(&again, &local2));
            ASSERT_EQ(FileTimeToU64(local2), FileTimeToU64(local)) << z.name << " instant " << t;
            // If the offset is the same two hours before and after, no change is near and the
            // round trip must be exact. Near a change it need not be: in Berlin on 27 October
            // 2024, 00:30 UTC is 02:30 local, which converts back to the later 01:30 UTC.
            time_t earlier = t - 7200, later = t + 7200;
            struct tm a{}, b{};
            localtime_r(&earlier, &a);
            localtime_r(&later, &b);
            if (a.tm_gmtoff == tm.tm_gmtoff && b.tm_gmtoff == tm.tm_gmtoff) {
                ASSERT_EQ(FileTimeToU64(again), FileTimeToU64(utc)) << z.name << " instant " << t;
            }
        }
    }
}

TEST_F(TimeRecordsLocal, LocalTimesNearChangesOfOffset) {
    UseBerlin();
    // Berlin 2024: clocks forward at 01:00 UTC on 31 March, back at 01:00 UTC
    // on 27 October.
    struct Case {
        SYSTEMTIME local;
        SYSTEMTIME utc;
        const char* name;
    } cases[] = {
        {St(2024, 3, 31, 1, 30), St(2024, 3, 31, 0, 30), "winter time just before the change"},
        {St(2024, 3, 31, 3, 30), St(2024, 3, 31, 1, 30), "summer time just after the change"},
        {St(2024, 3, 31, 2, 30), St(2024, 3, 31, 1, 30), "skipped hour moves forward"},
        {St(2024, 10, 27, 1, 30), St(2024, 10, 26, 23, 30), "summer time before the repeat"},
        {St(2024, 10, 27, 2, 30), St(2024, 10, 27, 1, 30), "repeated hour takes the later"},
        {St(2024, 10, 27, 3, 30), St(2024, 10, 27, 2, 30), "winter time after the repeat"},
        {St(2024, 1, 15, 12), St(2024, 1, 15, 11), "winter"},
        {St(2024, 7, 15, 12), St(2024, 7, 15, 10), "summer"},
    };
    // In the skipped hour the winter offset applies: 02:30 less one hour is 01:30 UTC, which is
    // 03:30 on the summer clock. In the repeated hour the winter offset applies too, so 02:30 on
    // 27 October also gives 01:30 UTC.
    for (const Case& c : cases) {
        SYSTEMTIME utc{};
        ASSERT_TRUE(LocalSystemTimeToSystemTime(&c.local, &utc)) << c.name;
        // St leaves the day of the week at 0; going through a FILETIME and back fills it in, so
        // that Show can compare it.
        SYSTEMTIME want = TimeRecordsFromFt(TimeRecordsFt(c.utc));
        EXPECT_EQ(Show(utc), Show(want)) << c.name;
    }

    SYSTEMTIME local{};
    SYSTEMTIME utc = St(2024, 7, 15, 10);
    ASSERT_TRUE(SystemTimeToLocalSystemTime(&utc, &local));
    EXPECT_EQ(Show(local), Show(TimeRecordsFromFt(TimeRecordsFt(St(2024, 7, 15, 12)))));
    // A null zone stands for the process's current one, here Berlin: 10:00 UTC in July is 12:00.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(local.wHour, 12);

    SYSTEMTIME bad = St(2024, 13, 1);
    EXPECT_FALSE(SystemTimeToLocalSystemTime(&bad, &local));
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &local));
    EXPECT_FALSE(LocalSystemTimeToSystemTime(&bad, &local));
}

// A month outside 1 to 12 has 0 days, which lets a caller tell a bad month from a real one.
TEST(Calendar, DaysInMonthTable) {
    struct Case {
        u16 year, month, days;
    } cases[] = {{1900, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28}, {2024, 13, 0},
                 {2024, 0, 0},  {2024, 1, 31}, {2024, 4, 30}, {2024, 12, 31}};
    for (const Case& c : cases)
        EXPECT_EQ(DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

// The day is cut to the length of the target month, and the year follows in either direction: 31
// May 2024 less 27 months is February 2022, so the 31st becomes the 28th.
TEST(Calendar, AddMonths) {
    struct Case {
        SYSTEMTIME in;
        i32 months;
        SYSTEMTIME out;
    } cases[] = {
        {St(2024, 1, 31), 1, St(2024, 2, 29)},    {St(2023, 1, 31), 1, St(2023, 2, 28)},
        {St(2023, 12, 15), 1, St(2024, 1, 15)},   {St(2024, 3, 31), -1, St(2024, 2, 29)},
        {St(2024, 1, 15), -1, St(2023, 12, 15)},  {St(2023, 1, 31), 13, St(2024, 2, 29)},
        {St(2024, 5, 31), -27, St(2022, 2, 28)},  {St(2024, 1, 31), 0, St(2024, 1, 31)},
        {St(1900, 1, 29, 7, 8, 9), 1, St(1900, 2, 28, 7, 8, 9)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = c.in;
        st.wDayOfWeek = 5;
        SystemTimeAddMonths(&st, c.months);
        SYSTEMTIME want = c.out;
        want.wDayOfWeek = 5; // not changed
        EXPECT_EQ(Show(st), Show(want)) << Show(c.in) << " + " << c.months;
    }
}

TEST(Calendar, AddDaysMatchesFileTimeArithmetic) {
    SYSTEMTIME st = St(2023, 12, 30);
    st.wDayOfWeek = 6;
    // Unlike adding months, adding days moves the day of the week too: Saturday (6) plus 3 is 9,
    // which modulo 7 is Tuesday (2).
    SystemTimeAddDays(&st, 3);
    EXPECT_EQ(Show(st), "2024-01-02 00:00:00.000 dow 2");

    std::mt19937_64 rng(7);
    // Starting no later than 2300 keeps the sum below the year 5000 even with the largest step.
    std::uniform_int_distribution<u64> start(0, TimeRecordsFt(St(2300, 1, 1)) / kTicksPerDay);
    std::uniform_int_distribution<u32> add(0, 900000); // up to ~2460 years
    for (int i = 0; i < 5000; ++i) {
        u64 day = start(rng);
        // Every tenth round takes a small step, from 0 to 499 days, which the wide random range
        // would hardly ever draw; the first adds nothing at all.
        u32 days = i % 10 == 0 ? static_cast<u32>(i / 10) : add(rng);
        SYSTEMTIME s = TimeRecordsFromFt(day * kTicksPerDay);
        SystemTimeAddDays(&s, days);
        ASSERT_EQ(Show(s), Show(TimeRecordsFromFt((day + days) * kTicksPerDay))) << day << " + " << days;
    }
}

TEST(Calendar, Comparisons) {
    // The second value has its top bit set and would be negative if read as signed, so the order
    // comes out right only for an unsigned comparison.
    FILETIME a = U64ToFileTime(5), b = U64ToFileTime(0x8000000000000000ull);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);

    SYSTEMTIME x = St(2024, 3, 5, 10), y = St(2024, 3, 5, 10, 0, 0, 1), bad = St(2024, 13, 1);
    EXPECT_EQ(CompareSystemTime(&x, &y), -1);
    EXPECT_EQ(CompareSystemTime(&y, &x), 1);
    EXPECT_EQ(CompareSystemTime(&x, &x), 0);
    // -2 is kept apart from the three orderings and is returned whichever side holds the invalid
    // record.
    EXPECT_EQ(CompareSystemTime(&x, &bad), -2);
    EXPECT_EQ(CompareSystemTime(&bad, &x), -2);

    FILETIME morning = U64ToFileTime(TimeRecordsFt(St(2024, 3, 5, 0, 0, 0)));
    FILETIME night = U64ToFileTime(TimeRecordsFt(St(2024, 3, 5, 23, 59, 59, 999)));
    FILETIME next = U64ToFileTime(TimeRecordsFt(St(2024, 3, 6)));
    // Only the date counts: two times almost 24 hours apart on one day are equal, while the single
    // millisecond from night to next crosses midnight and orders them.
    EXPECT_EQ(CompareFileTimeDates(&morning, &night), 0);
    EXPECT_EQ(CompareFileTimeDates(&night, &next), -1);
    EXPECT_EQ(CompareFileTimeDates(&next, &morning), 1);
}

TEST(TimeRecords, SetSystemTimeRefusesInvalidRecords) {
    // Only invalid records: a valid one would really change this machine's
    // clock.
    SYSTEMTIME bad[] = {St(1600, 1, 1), St(5001, 1, 1), St(2024, 0, 1), St(2024, 13, 1),
                        St(2024, 1, 0)};
    for (const SYSTEMTIME& st : bad)
        EXPECT_FALSE(SetSystemTime(&st)) << Show(st);
    EXPECT_FALSE(SetSystemTime(nullptr));
}
