/*
 * Tests a job scheduler by handing RunDue made-up current times and reading the next run from the
 * job records, so hardly any test depends on the real clock. Add turns a kind, a period n, a day
 * mask and a time of day into a first run; RunDue then either calls the due jobs or returns them
 * one at a time, and moves them to their next run. Kinds 0 to 4 are a period in seconds, daily,
 * weekly, monthly and once. The first constructor flag selects local time and the second selects
 * locking. Later parts cover clock jumps, daylight-saving changes, callbacks that edit the list,
 * and use from several threads.
 */
#include "core/schedule/CScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TimeTestSupport.h"
#include "core/winport/Calendar.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"

namespace {

using Job = CScheduler::Job;

// Instants are FILETIME values, which count units of 100 ns, so a second has 10,000,000 of them.
constexpr u64 kSec = 10000000ull;
// A fixed 24 hours. This fits schedules in UTC; a local day can be an hour longer or shorter.
constexpr u64 kDay = 86400 * kSec;
constexpr u64 kMs = 10000;

u64 Ft(const SYSTEMTIME& st) {
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    return FileTimeToU64(ft);
}

SYSTEMTIME FromFt(u64 v) {
    FILETIME ft = U64ToFileTime(v);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return st;
}

// "2026-03-31 09:00:00"
std::string Minute(const SYSTEMTIME& st) {
    // The pattern above is 19 characters long, so whatever follows the seconds is cut off.
    return Show(st).substr(0, 19);
}

// The C library's day of week for the calendar fields.
int LibcWeekday(const SYSTEMTIME& st) {
    struct tm tm {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    // Noon keeps the time well inside the day, and timegm reads the fields as UTC, so the zone of
    // the machine has no influence.
    tm.tm_hour = 12;
    time_t t = timegm(&tm);
    struct tm out {};
    gmtime_r(&t, &out);
    return out.tm_wday;
}

// A job's runs: its first next run, then the next run after each RunDue
// that finds it just due.
std::vector<std::string> Runs(CScheduler& s, Job* job, int count) {
    // The job record is read again after each RunDue, so this is for repeating jobs only: a once
    // job is removed by a later call and the pointer would dangle.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(Minute(job->nextRun));
        EXPECT_EQ(LibcWeekday(job->nextRun), job->nextRun.wDayOfWeek) << Show(job->nextRun);
        // One second past the run makes this occurrence due but not the following one, as the
        // shortest period used with this helper is 60 s.
        FILETIME now = U64ToFileTime(job->nextRunTime + kSec);
        s.RunDue(true, &now);
    }
    return out;
}

std::atomic<int> g_calls{0};
void CountCall(const Job*) {
    ++g_calls;
}

TEST(CScheduler, AddRejectsInvalidArgumentsAndStoresNothing) {
    SYSTEMTIME start = St(2026, 1, 10, 12);
    SYSTEMTIME badMonth = St(2026, 13, 10);
    SYSTEMTIME badYear = St(5001, 1, 1);
    // A mask is refused when none of its valid bits is set: bit 7 is no weekday and bit 31 is no
    // day of a month. A period of 0 is refused even for a once job, and so are periods whose next
    // run would lie thousands of years ahead.
    struct Case {
        const char* what;
        u32 kind, n, mask, hour;
        const SYSTEMTIME* start;
    } cases[] = {
        {"n = 0", 1, 0, 0, 2, &start},
        {"n = 0 once", 4, 0, 0, 0, &start},
        {"unknown kind", 5, 1, 0, 0, &start},
        {"weekly, empty mask", 2, 1, 0, 2, &start},
        {"weekly, mask beyond Saturday only", 2, 1, 0x80, 2, &start},
        {"monthly, empty mask", 3, 1, 0, 2, &start},
        {"monthly, bit 31 only", 3, 1, 0x80000000u, 2, &start},
        {"hour 24", 1, 1, 0, 24, &start},
        {"start month 13", 0, 60, 0, 0, &badMonth},
        {"start year 5001", 4, 1, 0, 0, &badYear},
        {"daily period beyond the calendar", 1, 2000000, 0, 2, &start},
        {"monthly period beyond the calendar", 3, 50000, 1, 2, &start},
    };
    for (const Case& c : cases) {
        // A new scheduler for each case, so a count of 0 says that this very Add stored nothing.
        CScheduler s(false, false);
        EXPECT_EQ(s.Add("job", nullptr, CountCall, c.kind, c.n, c.mask, c.hour, 0, 0, c.start),
                  nullptr)
            << c.what;
        EXPECT_EQ(s.Count(), 0u) << c.what;
    }
}

TEST(CScheduler, KindsFollowTheirCalendar) {
    // Weekday bits count from Sunday as bit 0, the same numbering as wDayOfWeek.
    const u32 mon = 1u << 1, fri = 1u << 5;
    // The day of the month d is bit d - 1, so the 31st is bit 30.
    auto day = [](int d) { return 1u << (d - 1); };
    // A daily period counts from the start date: at 03:00 on the 10th the 02:00 run has passed, so
    // a 3-day job begins on the 13th and not on the 11th. Weekly periods count weeks that begin on
    // Sunday: with n = 2 the job runs on Monday the 12th and Friday the 16th, skips the next week
    // and goes on with the 26th.
    struct Case {
        const char* what;
        u32 kind, n, mask, hour;
        SYSTEMTIME start;
        std::vector<std::string> want;
    } cases[] = {
        {"every 60 s from the start, not from the RunDue call",
         0,
         60,
         0,
         0,
         St(2026, 1, 10, 10, 0, 0),
         {"2026-01-10 10:00:00", "2026-01-10 10:01:00", "2026-01-10 10:02:00"}},
        {"daily at 02:00, added at 14:00",
         1,
         1,
         0,
         2,
         St(2026, 1, 10, 14),
         {"2026-01-11 02:00:00", "2026-01-12 02:00:00", "2026-01-13 02:00:00"}},
        {"every 3 days, time still ahead today",
         1,
         3,
         0,
         2,
         St(2026, 1, 10, 1),
         {"2026-01-10 02:00:00", "2026-01-13 02:00:00", "2026-01-16 02:00:00"}},
        {"every 3 days, time passed today",
         1,
         3,
         0,
         2,
         St(2026, 1, 10, 3),
         {"2026-01-13 02:00:00", "2026-01-16 02:00:00"}},
        {"weekly Monday, added on a Monday after the time",
         2,
         1,
         mon,
         8,
         St(2026, 1, 12, 10),
         {"2026-01-19 08:00:00", "2026-01-26 08:00:00", "2026-02-02 08:00:00"}},
        {"every 2 weeks Monday and Friday",
         2,
         2,
         mon | fri,
         8,
         St(2026, 1, 12, 7),
         {"2026-01-12 08:00:00", "2026-01-16 08:00:00", "2026-01-26 08:00:00",
          "2026-01-30 08:00:00", "2026-02-09 08:00:00"}},
        {"every 2 weeks Saturday: the Sunday after starts the skip",
         2,
         2,
         1u << 6,
         8,
         St(2026, 1, 10, 7),
         {"2026-01-10 08:00:00", "2026-01-24 08:00:00", "2026-02-07 08:00:00"}},
        {"monthly on the 31st skips months without one",
         3,
         1,
         day(31),
         9,
         St(2026, 1, 31, 10),
         {"2026-03-31 09:00:00", "2026-05-31 09:00:00", "2026-07-31 09:00:00",
          "2026-08-31 09:00:00", "2026-10-31 09:00:00", "2026-12-31 09:00:00",
          "2027-01-31 09:00:00"}},
        {"monthly on the 30th: February skipped, also in a leap year",
         3,
         1,
         day(30),
         9,
         St(2028, 1, 30, 8),
         {"2028-01-30 09:00:00", "2028-03-30 09:00:00", "2028-04-30 09:00:00"}},
        {"every 2 months on the 1st and 15th",
         3,
         2,
         day(1) | day(15),
         9,
         St(2026, 1, 1, 8),
         {"2026-01-01 09:00:00", "2026-01-15 09:00:00", "2026-03-01 09:00:00",
          "2026-03-15 09:00:00", "2026-05-01 09:00:00"}},
        // The skip is made once per step: September has no 31st, so the walk
        // goes on into October without skipping again.
        {"every 2 months on the 31st",
         3,
         2,
         day(31),
         9,
         St(2026, 7, 1),
         {"2026-07-31 09:00:00", "2026-10-31 09:00:00", "2026-12-31 09:00:00",
          "2027-03-31 09:00:00"}},
        {"every 12 months on the 31st",
         3,
         12,
         day(31),
         9,
         St(2026, 12, 31, 10),
         {"2027-01-31 09:00:00", "2028-01-31 09:00:00", "2029-01-31 09:00:00"}},
    };
    for (const Case& c : cases) {
        CScheduler s(false, false);
        Job* job = s.Add("job", nullptr, CountCall, c.kind, c.n, c.mask, c.hour, 0, 0, &c.start);
        ASSERT_NE(job, nullptr) << c.what;
        EXPECT_EQ(Runs(s, job, static_cast<int>(c.want.size())), c.want) << c.what;
        // In a UTC scheduler the instant and the calendar fields must still agree after the last
        // reschedule.
        EXPECT_EQ(job->nextRunTime, Ft(job->nextRun)) << c.what;
    }
}

TEST(CScheduler, KindZeroWithoutStartRunsOnePeriodAfterNow) {
    CScheduler s(false, false);
    FILETIME before, after;
    // The start is taken from the real clock inside Add, so reading the clock before and after it
    // gives the range in which the first run must lie.
    GetSystemTimeAsFileTime(&before);
    Job* job = s.Add("tick", nullptr, CountCall, 0, 60, 0, 0, 0, 0, nullptr);
    GetSystemTimeAsFileTime(&after);
    ASSERT_NE(job, nullptr);
    // The records hold milliseconds: the start may lie up to 1 ms before.
    EXPECT_GE(job->nextRunTime + kMs, FileTimeToU64(before) + 60 * kSec);
    EXPECT_LE(job->nextRunTime, FileTimeToU64(after) + 60 * kSec);
    // The first run is about 60 s after this time, so nothing is due yet.
    EXPECT_EQ(s.RunDue(false, &after), nullptr);
}

TEST(CScheduler, RecordFieldsAndNameCut) {
    CScheduler s(false, false);
    std::string longName(100, 'x');
    int owner = 0;
    SYSTEMTIME start = St(2026, 1, 10, 14);
    Job* job = s.Add(longName.c_str(), &owner, CountCall, 1, 2, 0, 2, 30, 15, &start);
    ASSERT_NE(job, nullptr);
    // Of the 100 characters given, the first 63 are kept.
    EXPECT_EQ(std::string(job->name), longName.substr(0, 63));
    EXPECT_EQ(job->kind, 1u);
    EXPECT_EQ(job->n, 2u);
    EXPECT_EQ(job->owner, &owner);
    EXPECT_EQ(job->callback, CountCall);
    EXPECT_EQ(job->lastRun, 0u);
    // At 14:00 on the 10th the time 02:30:15 has already passed, so the first run is a full period
    // of two days later.
    EXPECT_EQ(Minute(job->nextRun), "2026-01-12 02:30:15");
    EXPECT_EQ(job->nextRunTime, Ft(St(2026, 1, 12, 2, 30, 15)));
}

TEST(CScheduler, OnceJobRunsOnceAndIsGoneAfterTheNextRunDue) {
    // Both locking modes run the same steps, as the mode must not change when a once job is called
    // or removed.
    for (bool locked : {false, true}) {
        CScheduler s(false, locked);
        SYSTEMTIME at = St(2026, 1, 10, 12);
        Job* job = s.Add("once", nullptr, CountCall, 4, 1, 0, 0, 0, 0, &at);
        ASSERT_NE(job, nullptr);
        FILETIME before = U64ToFileTime(Ft(at) - kSec);
        FILETIME now = U64ToFileTime(Ft(at) + kSec);
        g_calls = 0;
        s.RunDue(true, &before);
        EXPECT_EQ(g_calls, 0);
        s.RunDue(true, &now);
        EXPECT_EQ(g_calls, 1) << "locked " << locked;
        // The call above ran the job but may leave its record in the list; this one clears it
        // away. The job pointer must not be used from here on.
        s.RunDue(true, &now);
        s.RunDue(true, &now);
        EXPECT_EQ(g_calls, 1) << "locked " << locked;
        EXPECT_EQ(s.Count(), 0u) << "locked " << locked;
    }
}

TEST(CScheduler, OnceJobInYear2000StillRuns) {
    CScheduler s(false, false);
    SYSTEMTIME at = St(2000, 6, 1, 12);
    ASSERT_NE(s.Add("old", nullptr, CountCall, 4, 1, 0, 0, 0, 0, &at), nullptr);
    FILETIME now = U64ToFileTime(Ft(St(2026, 1, 1)));
    Job* due = s.RunDue(false, &now);
    // A once job is still due after any delay, here more than 25 years.
    ASSERT_NE(due, nullptr);
    // lastRun records the planned time, not the time of the call. The record is read before the
    // next RunDue, which removes it.
    EXPECT_EQ(due->lastRun, Ft(at));
    EXPECT_EQ(s.RunDue(false, &now), nullptr);
    EXPECT_EQ(s.Count(), 0u);
}

TEST(CScheduler, WithoutRunReturnsEachDueJobInTurn) {
    // With false as its first argument RunDue calls no callback. It returns one due job at a time,
    // already moved to its next run, and null when none is left.
    CScheduler s(false, false);
    SYSTEMTIME start = St(2026, 1, 10, 10);
    Job* a = s.Add("a", nullptr, CountCall, 0, 60, 0, 0, 0, 0, &start);
    Job* b = s.Add("b", nullptr, CountCall, 0, 3600, 0, 0, 0, 0, &start);
    Job* later = s.Add("later", nullptr, CountCall, 1, 1, 0, 23, 0, 0, &start);
    ASSERT_TRUE(a && b && later);
    // 30 s after the start both a and b are due once. The next run of a is at 60 s, so a second
    // call at the same time goes on to b.
    FILETIME now = U64ToFileTime(Ft(start) + 30 * kSec);
    g_calls = 0;
    EXPECT_EQ(s.RunDue(false, &now), a);
    EXPECT_EQ(a->lastRun, Ft(start));
    EXPECT_EQ(s.RunDue(false, &now), b);
    EXPECT_EQ(s.RunDue(false, &now), nullptr);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(a->nextRunTime, Ft(start) + 60 * kSec);
    EXPECT_EQ(b->nextRunTime, Ft(start) + 3600 * kSec);
}

TEST(CScheduler, RemoveAndFindByFilter) {
    CScheduler s(false, true);
    int ownerA = 0, ownerB = 0;
    // The unary plus below turns this lambda into a plain function pointer, the form that Add and
    // Find compare as a callback.
    auto other = [](const Job*) {};
    SYSTEMTIME start = St(2026, 1, 10);
    // Names that begin with t go to ownerB, so three jobs belong to ownerA and, with the one added
    // after the loop, two to ownerB.
    for (const char* name : {"autorep1", "AutoRep-weekly", "trim global", "autorepX"})
        ASSERT_NE(
            s.Add(name, name[0] == 't' ? &ownerB : &ownerA, CountCall, 1, 1, 0, 2, 0, 0, &start),
            nullptr);
    ASSERT_NE(s.Add("trim proxy", &ownerB, +other, 1, 1, 0, 3, 0, 0, &start), nullptr);

    Job found{};
    // Names match without regard to case and a star stands for any ending. Both trim jobs fit, and
    // the one added first is found.
    EXPECT_TRUE(s.Find(&found, CScheduler::kByName, "TRIM*", nullptr, nullptr));
    EXPECT_STREQ(found.name, "trim global");
    // Several filter bits must all match: ownerB has two jobs, but just one of them uses this
    // callback.
    EXPECT_TRUE(
        s.Find(&found, CScheduler::kByOwner | CScheduler::kByCallback, nullptr, &ownerB, +other));
    EXPECT_STREQ(found.name, "trim proxy");
    // Each condition alone has matches, yet no job satisfies both.
    EXPECT_FALSE(
        s.Find(&found, CScheduler::kByName | CScheduler::kByOwner, "trim*", &ownerA, nullptr));
    // Without filter bits every job matches, so the first in the list is returned; Remove below
    // uses the same rule to clear what is left.
    EXPECT_TRUE(s.Find(&found, 0, nullptr, nullptr, nullptr));
    EXPECT_STREQ(found.name, "autorep1");

    EXPECT_EQ(s.Remove(CScheduler::kByName, "autorep*", nullptr, nullptr), 3u);
    EXPECT_EQ(s.Count(), 2u);
    EXPECT_FALSE(s.Find(&found, CScheduler::kByName, "autorep*", nullptr, nullptr));
    // Two jobs remain at this point, and trim global is the one that uses CountCall.
    EXPECT_EQ(s.Remove(CScheduler::kByCallback, nullptr, nullptr, CountCall), 1u);
    EXPECT_EQ(s.Remove(0, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(s.Count(), 0u);
}

// ---- clock jumps and stalls ----

struct JumpCase {
    const char* what;
    u32 kind, n, mask, hour;
};

// The four repeating kinds with several periods. The once kind is left out because it has no run
// after its first.
const JumpCase kJumpCases[] = {
    {"every 60 s", 0, 60, 0, 0},
    {"every 7 s", 0, 7, 0, 0},
    {"daily 02:00", 1, 1, 0, 2},
    {"every 5 days", 1, 5, 0, 2},
    {"weekly Monday", 2, 1, 1u << 1, 8},
    {"every 3 weeks Tuesday and Sunday", 2, 3, (1u << 2) | 1u, 8},
    {"monthly on the 31st", 3, 1, 1u << 30, 9},
    {"every 2 months on the 31st", 3, 2, 1u << 30, 9},
    {"every 5 months on the 15th", 3, 5, 1u << 14, 9},
};

// The job's next run is the first one after now: at or after now, and the
// step before it (computed from a fresh job) lies before now.
void ExpectFirstRunAfter(const JumpCase& c, const Job& job, u64 now, const std::string& where) {
    // The largest u64 value would pass the lower bound below without being a usable time, so it is
    // ruled out first.
    ASSERT_NE(job.nextRunTime, ~0ull) << where;
    EXPECT_GE(job.nextRunTime, now) << where;
    switch (c.kind) {
    case 0:
        // Less than one period ahead means that no earlier run after now was passed over.
        EXPECT_LT(job.nextRunTime - now, c.n * kSec) << where;
        break;
    case 1:
        EXPECT_LT(job.nextRunTime - now, c.n * kDay) << where;
        EXPECT_EQ(job.nextRun.wHour, c.hour) << where;
        break;
    case 2:
        EXPECT_LT(job.nextRunTime - now, 7 * c.n * kDay) << where;
        EXPECT_TRUE((c.mask >> job.nextRun.wDayOfWeek) & 1) << where;
        break;
    case 3:
        // The 62 extra days leave room for a month that lacks the day. Every 2 months on the 31st
        // goes from 31 July to 31 October, which is 92 days and within 31 * 2 + 62 = 124.
        EXPECT_LT(job.nextRunTime - now, (31 * c.n + 62) * kDay) << where;
        EXPECT_TRUE((c.mask >> (job.nextRun.wDay - 1)) & 1) << where;
        break;
    }
}

TEST(CScheduler, JumpForwardRunsOnceAndReschedulesPastNow) {
    const SYSTEMTIME start = St(2026, 1, 12, 7, 0, 0); // a Monday
    // From about two days to about 2000 years. The odd seconds keep now from falling exactly on a
    // run of the calendar kinds.
    const u64 jumps[] = {2 * kDay + 3 * kSec, 365 * kDay + 12345 * kSec,
                         2000ull * 365 * kDay + 777 * kSec};
    for (bool locked : {false, true}) {
        for (const JumpCase& c : kJumpCases) {
            for (u64 jump : jumps) {
                std::string where = std::string(c.what) + ", jump of " +
                                    std::to_string(jump / kDay) + " days, locked " +
                                    std::to_string(locked);
                CScheduler s(false, locked);
                Job* job =
                    s.Add("job", nullptr, CountCall, c.kind, c.n, c.mask, c.hour, 0, 0, &start);
                ASSERT_NE(job, nullptr) << where;
                // Kept here because RunDue overwrites the next run in the record.
                const u64 first = job->nextRunTime;
                const u64 now = first + jump;
                FILETIME ft = U64ToFileTime(now);
                g_calls = 0;
                s.RunDue(true, &ft);
                // The missed runs collapse into one call: a 60 s job has missed 2880 periods after
                // the shortest jump and is still called once.
                EXPECT_EQ(g_calls, 1) << where;
                EXPECT_EQ(job->lastRun, first) << where;
                ExpectFirstRunAfter(c, *job, now, where);
                if (c.kind == 0) {
                    // The new time stays on the original grid. With a 7 s period and a jump of
                    // 172803 s, the next run is 24687 periods or 172809 s after the first, 6 s
                    // after now.
                    EXPECT_EQ((job->nextRunTime - first) % (c.n * kSec), 0u) << where;
                }
                // The same time again must find nothing due, which proves that the job was moved
                // beyond now.
                s.RunDue(true, &ft);
                EXPECT_EQ(g_calls, 1) << where;
            }
        }
    }
}

TEST(CScheduler, RescheduleAfterJumpMatchesStepByStepSchedule) {
    // Skipping whole periods must land on the same calendar as stepping
    // through every run: compare a job that jumps with one that RunDue walks
    // through run by run.
    const SYSTEMTIME start = St(2026, 1, 12, 7);
    for (const JumpCase& c : kJumpCases) {
        // Stepping a 60 s or 7 s job through three years would take more than a million calls; the
        // remainder check in the previous test covers that kind.
        if (c.kind == 0) continue;
        CScheduler jumping(false, false), stepping(false, false);
        // These jobs have no callback, and RunDue still has to move their schedule on.
        Job* j = jumping.Add("j", nullptr, nullptr, c.kind, c.n, c.mask, c.hour, 0, 0, &start);
        Job* k = stepping.Add("k", nullptr, nullptr, c.kind, c.n, c.mask, c.hour, 0, 0, &start);
        ASSERT_TRUE(j && k) << c.what;
        const u64 now = j->nextRunTime + 3 * 365 * kDay + 5 * kSec;
        FILETIME ft = U64ToFileTime(now);
        jumping.RunDue(true, &ft);
        // Bounds the loop in case the next run stops advancing. Daily, weekly and monthly jobs
        // need far fewer steps for three years.
        int guard = 0;
        while (k->nextRunTime < now && guard++ < 100000) {
            FILETIME just = U64ToFileTime(k->nextRunTime + kSec);
            stepping.RunDue(true, &just);
        }
        // Monthly jobs with n >= 2 on days 29-31 may start a new cycle when a
        // skipped-to month lacks the day, so they are only checked for the
        // first run after now.
        if (c.kind == 3 && c.n >= 2 && (c.mask & 0x70000000))
            ExpectFirstRunAfter(c, *j, now, c.what);
        else
            EXPECT_EQ(Minute(j->nextRun), Minute(k->nextRun)) << c.what;
    }
}

// ---- local time across daylight-saving changes ----

class CSchedulerLocal : public LocalZoneFixture {};

std::string Utc(u64 ft) {
    return Minute(FromFt(ft));
}

// The C library's UTC instant of an unambiguous local time.
u64 LibcLocalToUtc(const SYSTEMTIME& local) {
    struct tm tm {};
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_hour = local.wHour;
    tm.tm_min = local.wMinute;
    // -1 lets mktime decide from the time zone of the process whether summer time applies, so the
    // zone must be set before this is called.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    FILETIME ft;
    UnixTimeToFileTime(t, &ft);
    return FileTimeToU64(ft);
}

TEST_F(CSchedulerLocal, DailyJobKeepsItsLocalTimeAcrossOffsetChanges) {
    UseBerlin();
    // 2026: summer time from Sunday 29 March, back on Sunday 25 October.
    struct Case {
        SYSTEMTIME start;
        u32 hour;
        // Berlin is one hour ahead of UTC in winter and two in summer, so 02:00 local time is
        // 01:00 UTC on 28 March and 00:00 UTC on 30 March.
        std::vector<std::string> wantUtc;
    } cases[] = {
        // 02:00 on 29 March does not exist: it runs at 03:00 CEST.
        {St(2026, 3, 27, 14),
         2,
         {"2026-03-28 01:00:00", "2026-03-29 01:00:00", "2026-03-30 00:00:00",
          "2026-03-31 00:00:00"}},
        // 02:00 on 25 October occurs twice: the later one (CET) counts.
        {St(2026, 10, 23, 14),
         2,
         {"2026-10-24 00:00:00", "2026-10-25 01:00:00", "2026-10-26 01:00:00"}},
    };
    for (const Case& c : cases) {
        CScheduler s(true, false);
        Job* job = s.Add("trim", nullptr, CountCall, 1, 1, 0, c.hour, 0, 0, &c.start);
        ASSERT_NE(job, nullptr);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.wantUtc.size(); ++i) {
            got.push_back(Utc(job->nextRunTime));
            // The record keeps the planned local hour even on the day when 02:00 does not exist;
            // only the instant in nextRunTime is shifted.
            EXPECT_EQ(job->nextRun.wHour, c.hour);
            FILETIME now = U64ToFileTime(job->nextRunTime + kSec);
            s.RunDue(true, &now);
        }
        EXPECT_EQ(got, c.wantUtc) << Show(c.start);
    }

    // At 03:00 every day is unambiguous: cross-check each run with mktime.
    CScheduler s(true, false);
    SYSTEMTIME start = St(2026, 3, 25, 12);
    Job* job = s.Add("trim", nullptr, CountCall, 1, 1, 0, 3, 0, 0, &start);
    ASSERT_NE(job, nullptr);
    // The first run is on 26 March, and 220 daily steps lead to 1 November, so the loop crosses
    // both offset changes of the year.
    for (int i = 0; i < 220; ++i) {
        ASSERT_EQ(job->nextRun.wHour, 3);
        ASSERT_EQ(job->nextRunTime, LibcLocalToUtc(job->nextRun)) << Show(job->nextRun);
        FILETIME now = U64ToFileTime(job->nextRunTime + kSec);
        s.RunDue(true, &now);
    }
    EXPECT_EQ(Minute(job->nextRun), "2026-11-01 03:00:00");
}

TEST_F(CSchedulerLocal, JumpAcrossOffsetChangeLandsOnLocalTime) {
    UseBerlin();
    CScheduler s(true, false);
    SYSTEMTIME start = St(2026, 1, 5, 12);
    Job* job = s.Add("daily", nullptr, CountCall, 1, 1, 0, 2, 0, 0, &start);
    ASSERT_NE(job, nullptr);
    // Now: 2026-07-10 10:00 UTC (12:00 CEST); next run 11 July 02:00 CEST.
    FILETIME now = U64ToFileTime(Ft(St(2026, 7, 10, 10)));
    g_calls = 0;
    s.RunDue(true, &now);
    // The runs from 6 January to 10 July, 186 of them, were missed and still give a single call.
    EXPECT_EQ(g_calls, 1);
    // The job was added in winter time, but its next run keeps 02:00 as local time, which in
    // summer is 00:00 UTC. Adding whole 24-hour periods to the first run would give 03:00.
    EXPECT_EQ(Minute(job->nextRun), "2026-07-11 02:00:00");
    EXPECT_EQ(Utc(job->nextRunTime), "2026-07-11 00:00:00");
}

TEST_F(CSchedulerLocal, AddDelayedStartsInLocalTime) {
    UseBerlin();
    CScheduler s(true, false);
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    // The last argument is a delay in seconds in place of a start record. The two clock readings
    // around the call bound the expected time.
    Job* job = s.AddDelayed("later", nullptr, CountCall, 4, 1, 0, 0, 0, 0, 120);
    FILETIME after;
    GetSystemTimeAsFileTime(&after);
    ASSERT_NE(job, nullptr);
    // The delay counts from now; the record holds it as local time.
    EXPECT_GE(job->nextRunTime + kMs, FileTimeToU64(before) + 120 * kSec);
    EXPECT_LE(job->nextRunTime, FileTimeToU64(after) + 120 * kSec);
    SYSTEMTIME local;
    FILETIME ft = U64ToFileTime(job->nextRunTime);
    // Converting the instant back to local time must reproduce the fields of the record, which
    // shows that the two were not mixed up by the zone offset.
    ASSERT_TRUE(FileTimeToLocalSystemTime(&ft, &local));
    EXPECT_EQ(Minute(local), Minute(job->nextRun));
}

// ---- callbacks that change the list ----

struct ListChange {
    CScheduler* s;
    std::vector<std::string>* ran;
};

// A callback receives nothing but the job, so it reaches the scheduler and the result vector
// through this global. Both pointers refer to locals of the test, which must set them before
// RunDue.
ListChange g_change;

void RecordRun(const Job* job) {
    g_change.ran->push_back(job->name);
}

void RemoveNextAndSelfAddNew(const Job* job) {
    RecordRun(job);
    // The victim stands right behind the running job, so a walk that had already fetched its next
    // record would go on with a removed one.
    g_change.s->Remove(CScheduler::kByName, "victim", nullptr, nullptr);
    // Without the lock the record is the stored one: keep the name apart
    // before removing the job.
    std::string self = job->name;
    g_change.s->Remove(CScheduler::kByName, self.c_str(), nullptr, nullptr);
    // This date lies before the time the test passes to RunDue, so the added job is due at once
    // and the same walk still reaches it at the end of the list.
    SYSTEMTIME past = St(2026, 1, 1);
    g_change.s->Add("added", nullptr, RecordRun, 4, 1, 0, 0, 0, 0, &past);
}

TEST(CScheduler, CallbacksMayAddAndRemoveJobs) {
    // The two modes hand over the job differently, as the callback notes, but the order of the
    // calls must be the same.
    for (bool locked : {false, true}) {
        CScheduler s(false, locked);
        std::vector<std::string> ran;
        g_change = {&s, &ran};
        SYSTEMTIME start = St(2026, 1, 10);
        ASSERT_NE(s.Add("first", nullptr, RecordRun, 0, 60, 0, 0, 0, 0, &start), nullptr);
        ASSERT_NE(s.Add("changer", nullptr, RemoveNextAndSelfAddNew, 0, 60, 0, 0, 0, 0, &start),
                  nullptr);
        ASSERT_NE(s.Add("victim", nullptr, RecordRun, 0, 60, 0, 0, 0, 0, &start), nullptr);
        ASSERT_NE(s.Add("last", nullptr, RecordRun, 0, 60, 0, 0, 0, 0, &start), nullptr);
        // Ten seconds after the start each 60 s job is due once, and its next run at 60 s is still
        // ahead for the second RunDue.
        FILETIME now = U64ToFileTime(Ft(start) + 10 * kSec);
        s.RunDue(true, &now);
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "changer", "last", "added"}))
            << "locked " << locked;
        Job found{};
        EXPECT_FALSE(s.Find(&found, CScheduler::kByName, "victim", nullptr, nullptr));
        EXPECT_FALSE(s.Find(&found, CScheduler::kByName, "changer", nullptr, nullptr));
        // The added once job ran in this walk and goes with the next.
        s.RunDue(true, &now);
        EXPECT_EQ(ran.size(), 4u);
        // Only first and last remain: victim and changer were removed by the callback, and added
        // has finished.
        EXPECT_EQ(s.Count(), 2u);
    }
}

// ---- threads ----

TEST(CScheduler, LockedSchedulerRunsEachOccurrenceOnceFromTwoThreads) {
    CScheduler s(false, true);
    SYSTEMTIME start = St(2026, 1, 10);
    // Static, so the lambda can use it without a capture; a lambda with captures could not be
    // turned into a function pointer. It is set to 0 separately in case the test runs more than
    // once in a process.
    static std::atomic<int> runs{0};
    runs = 0;
    auto count = [](const Job*) { ++runs; };
    ASSERT_NE(s.Add("tick", nullptr, +count, 0, 1, 0, 0, 0, 0, &start), nullptr);
    const u64 t0 = Ft(start);
    const int kSteps = 2000;
    std::atomic<bool> stop{false};
    // Both threads step through the same times, so they compete for each occurrence and just one
    // of them may run it.
    auto driver = [&] {
        for (int i = 0; i < kSteps; ++i) {
            // Half a second past run i makes that run due but not the next. The thread that comes
            // second with this time finds the job already moved on.
            FILETIME now = U64ToFileTime(t0 + i * kSec + kSec / 2);
            s.RunDue(true, &now);
        }
    };
    // A third thread adds and removes other jobs meanwhile.
    std::thread churn([&] {
        while (!stop) {
            s.Add("churn", nullptr, +count, 4, 1, 0, 0, 0, 0, nullptr);
            Job found{};
            s.Find(&found, CScheduler::kByName, "tick", nullptr, nullptr);
            s.Remove(CScheduler::kByName, "churn", nullptr, nullptr);
        }
    });
    std::thread a(driver), b(driver);
    a.join();
    b.join();
    // Set after both drivers have finished, so the list keeps changing during the whole run. The
    // churn thread is joined before the results are read.
    stop = true;
    churn.join();
    // Occurrences 0 .. kSteps - 1 ran once each; churn jobs start now, so in
    // 2026 they are never due.
    EXPECT_EQ(runs, kSteps);
    Job tick{};
    ASSERT_TRUE(s.Find(&tick, CScheduler::kByName, "tick", nullptr, nullptr));
    // Runs 0 to 1999 are done, so the next one is 2000 s after the start. A skipped or doubled
    // reschedule would leave a different time.
    EXPECT_EQ(tick.nextRunTime, t0 + kSteps * kSec);
}

} // namespace
