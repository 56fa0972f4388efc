#include "core/winport/ThreadClock.h"

#include <pthread.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

void FillSystemTime(SYSTEMTIME* st, const struct tm& tm, long usec) {
    st->wYear = static_cast<u16>(tm.tm_year + 1900);
    st->wMonth = static_cast<u16>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<u16>(tm.tm_wday);
    st->wDay = static_cast<u16>(tm.tm_mday);
    st->wHour = static_cast<u16>(tm.tm_hour);
    st->wMinute = static_cast<u16>(tm.tm_min);
    st->wSecond = static_cast<u16>(tm.tm_sec);
    st->wMilliseconds = static_cast<u16>(usec / 1000);
}

// The calling thread's id, asked of the kernel once per thread: the locks
// and the logs ask for it on every call. A forked child starts over.
thread_local u32 t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

const int kForkResetRegistered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

} // namespace

u32 GetCurrentThreadId() {
    (void)kForkResetRegistered;
    if (t_threadId == 0) t_threadId = static_cast<u32>(syscall(SYS_gettid));
    return t_threadId;
}

pthread_t GetCurrentThread() { return pthread_self(); }

u32 GetCurrentProcessId() { return static_cast<u32>(getpid()); }

u64 GetCurrentProcess() { return static_cast<u64>(getpid()); }

void Sleep(u32 ms) {
    if (ms == 0)
        return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
        // Interrupted by a signal: sleep the rest.
    }
}

void SleepSelect(u32 ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<long>(ms % 1000) * 1000L;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void GetSystemTime(SYSTEMTIME* st) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    gmtime_r(&secs, &tm);
    FillSystemTime(st, tm, tv.tv_usec);
}

void GetLocalTime(SYSTEMTIME* st) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    FillSystemTime(st, tm, tv.tv_usec);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    u64 v = static_cast<u64>(static_cast<u32>(tv.tv_sec)) * 10000000ull +
            static_cast<u64>(tv.tv_usec) * 10ull + kUnixEpochFileTime;
    *ft = U64ToFileTime(v);
}

u64 GetSystemTimeMillis() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<u64>(static_cast<u32>(tv.tv_sec)) * 1000ull +
           static_cast<u64>(tv.tv_usec) / 1000ull + kUnixEpochMillis;
}

namespace {

// Milliseconds of the monotonic clock, all 64 bits, immune to changes of
// the wall clock. Through the C library, which reads the clock in user
// space where the kernel allows it: several reads per request.
u64 MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000ull + static_cast<u64>(ts.tv_nsec) / 1000000ull;
}

} // namespace

u32 GetTickMs() { return static_cast<u32>(MonotonicMs()); }

u64 GetTickUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000ull + static_cast<u64>(ts.tv_nsec) / 1000ull;
}

u32 GetTickCount() { return GetTickMs(); }

// The clock's own 64-bit count: its low half is GetTickMs, its high half the
// wraps of that low half. No shared wrap state: a tick read by one thread
// and compared after another thread's newer one must never pass for a wrap
// (that moved every deadline 2^32 ms and ended waits at once).
u64 GetTickCount64() { return MonotonicMs(); }

i32 time32(i32* t) {
    time_t now = time(nullptr);
    i32 v = static_cast<i32>(now);
    if (t)
        *t = v;
    return v;
}
