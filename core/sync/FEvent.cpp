#include "core/sync/FEvent.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

i64 NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<i64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool FEvent::Take(bool announce) {
    u32 state = m_state.load();
    for (;;) {
        if (state == kSet) {
            if (m_manualReset || m_state.compare_exchange_weak(state, kClear)) return true;
        } else if (!announce || state == kSleepers || m_state.compare_exchange_weak(state, kSleepers)) {
            return false;
        }
    }
}

u32 FEvent::Wait(u32 ms) {
    if (Take(false)) return 1;
    if (ms == 0) return 0;
    const i64 deadline = ms == INFINITE ? 0 : NowNs() + static_cast<i64>(ms) * 1000000;
    for (;;) {
        timespec left{};
        timespec* timeout = nullptr;
        if (ms != INFINITE) {
            const i64 rest = deadline - NowNs();
            if (rest <= 0) return Take(false) ? 1 : 0;
            left.tv_sec = static_cast<time_t>(rest / 1000000000);
            left.tv_nsec = static_cast<long>(rest % 1000000000);
            timeout = &left;
        }
        if (Take(true)) return 1;
        // Returns at once when the word is no longer kSleepers.
        syscall(SYS_futex, reinterpret_cast<u32*>(&m_state), FUTEX_WAIT_PRIVATE, kSleepers, timeout, nullptr, 0);
    }
}

BOOL FEvent::Set() {
    if (m_state.exchange(kSet) == kSleepers)
        syscall(SYS_futex, reinterpret_cast<u32*>(&m_state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    return 1;
}

BOOL FEvent::Reset() {
    // Only the flag goes: sleepers stay announced for the next Set.
    m_state.fetch_and(~kSet);
    return 1;
}
