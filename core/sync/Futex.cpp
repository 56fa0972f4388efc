/*
 * Sleeps and wakes on a futex word; a timed waiter reads FutexClockNs once and asks
 * FutexRemainingMs before each sleep, so early wake-ups do not lengthen its wait.
 */
#include "core/sync/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>


void FutexWait(void* word, u32 expected, u32 ms) {
    timespec limit{};
    timespec* relative = nullptr;
    if (ms != INFINITE) {
        limit.tv_sec = static_cast<time_t>(ms / 1000);
        limit.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        relative = &limit;
    }
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWake(void* word, i32 count) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0); }

u64 FutexClockNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
}

u32 FutexRemainingMs(u64 start, u32 ms) {
    if (ms == INFINITE) return INFINITE;
    const u64 spent = FutexClockNs() - start;
    const u64 limit = static_cast<u64>(ms) * 1000000ull;
    // With ms 5 and 4.2 ms spent, the 0.8 ms left gives 1; rounding down would give 0, which
    // callers take as time up.
    return spent >= limit ? 0 : static_cast<u32>((limit - spent + 999999) / 1000000);
}
