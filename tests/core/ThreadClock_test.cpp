#include "core/winport/ThreadClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

TEST(ThreadClock, ThreadIdsAreStablePerThreadAndDifferAcrossThreads) {
    u32 mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, GetCurrentThreadId());
    u32 other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    EXPECT_EQ(GetCurrentProcess(), static_cast<u64>(GetCurrentProcessId()));
    EXPECT_TRUE(pthread_equal(GetCurrentThread(), pthread_self()));
}

TEST(ThreadClock, TickCount64CountsWraps) {
    u64 a = TickCount64FromTick(0xFFFFFF00u);
    u64 b = TickCount64FromTick(0x00000010u);
    u64 c = TickCount64FromTick(0x00000020u);
    EXPECT_GT(b, a);
    EXPECT_EQ(b - a, 0x110u);
    EXPECT_EQ(c - b, 0x10u);
    EXPECT_EQ(b >> 32, (a >> 32) + 1);
}

TEST(ThreadClock, SleepsMeasureOnTheMonotonicClock) {
    auto t0 = std::chrono::steady_clock::now();
    Sleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

    u32 tick0 = GetTickMs();
    t0 = std::chrono::steady_clock::now();
    SleepSelect(1500);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_GE(elapsed.count(), 1490);
    EXPECT_LT(elapsed.count(), 6000);
    u32 ticks = GetTickMs() - tick0;
    EXPECT_GE(ticks, 1490u);
    EXPECT_LT(ticks, 6000u);

    tick0 = GetTickCount();
    Sleep(120);
    EXPECT_GE(GetTickCount() - tick0, 119u);
}

TEST(ThreadClock, WallClockRecordsAgree) {
    // FILETIME and SYSTEMTIME read back to back: compare them through the C
    // library's own calendar conversion, to the millisecond with slack for
    // the time between the two calls.
    FILETIME ft;
    SYSTEMTIME st;
    GetSystemTimeAsFileTime(&ft);
    GetSystemTime(&st);
    u64 ms = (FileTimeToU64(ft) - kUnixEpochFileTime) / 10000ull;
    struct tm tm = {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    u64 stMs = static_cast<u64>(timegm(&tm)) * 1000ull + st.wMilliseconds;
    EXPECT_LE(stMs - ms, 1000u);

    u64 millis = GetSystemTimeMillis();
    EXPECT_LE(millis - kUnixEpochMillis - ms, 2000u);

    i32 stored = 0;
    i32 now = time32(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_LE(std::abs(static_cast<long>(now) - static_cast<long>(time(nullptr))), 1);

    SYSTEMTIME local;
    GetLocalTime(&local);
    EXPECT_GE(local.wYear, 2020);
    EXPECT_LE(local.wDayOfWeek, 6);
}
