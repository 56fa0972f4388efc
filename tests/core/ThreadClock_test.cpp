#include "core/winport/ThreadClock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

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

// A forked child has a thread id of its own (the kernel's), not the one
// its parent's thread had asked for before the fork.
TEST(ThreadClock, ForkedChildHasItsOwnThreadId) {
    const u32 parent = GetCurrentThreadId();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const u32 ids[2] = {GetCurrentThreadId(), static_cast<u32>(getpid())};
        _exit(write(pipeEnds[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) ? 0 : 1);
    }
    close(pipeEnds[1]);
    u32 ids[2] = {0, 0};
    EXPECT_EQ(read(pipeEnds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(ids[0], parent);
    EXPECT_EQ(ids[0], ids[1]);  // the child's one thread: its id is the process id
    EXPECT_EQ(GetCurrentThreadId(), parent);
}

// The 64-bit count carries the 32-bit tick in its low half, and many
// threads reading it at once never make it jump: each thread sees it rise,
// and it moves no further than the time that passed.
TEST(ThreadClock, TickCount64IsMonotonicAcrossThreads) {
    const u64 first = GetTickCount64();
    const u32 tick = GetTickMs();
    EXPECT_LT(static_cast<u32>(tick - static_cast<u32>(first)), 1000u);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    std::atomic<int> backwards{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            u64 last = GetTickCount64();
            for (int n = 0; n < 20000; ++n) {
                const u64 now = GetTickCount64();
                if (now < last) ++backwards;
                last = now;
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const u64 last = GetTickCount64();
    const auto passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GE(last, first);
    EXPECT_LE(last - first, static_cast<u64>(passed) + 1000u);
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
