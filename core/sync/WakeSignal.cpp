#include "core/sync/WakeSignal.h"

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

bool WakeSignal::Wait(u32 ms) {
    const i64 deadline = ms == INFINITE ? 0 : NowNs() + static_cast<i64>(ms) * 1000000;
    for (;;) {
        u32 state = kClear;
        // Announce the sleep; a signal that came first is taken instead.
        if (!m_state.compare_exchange_strong(state, kSleeping) && state == kSignalled) {
            m_state.store(kClear);
            return true;
        }
        timespec left{};
        timespec* timeout = nullptr;
        if (ms != INFINITE) {
            i64 rest = deadline - NowNs();
            if (rest <= 0) {
                // Give up the sleep unless a signal just arrived.
                state = kSleeping;
                if (m_state.compare_exchange_strong(state, kClear)) return false;
                m_state.store(kClear);
                return true;
            }
            left.tv_sec = static_cast<time_t>(rest / 1000000000);
            left.tv_nsec = static_cast<long>(rest % 1000000000);
            timeout = &left;
        }
        // Returns at once when the word is no longer kSleeping.
        syscall(SYS_futex, reinterpret_cast<u32*>(&m_state), FUTEX_WAIT_PRIVATE, kSleeping, timeout, nullptr, 0);
    }
}

void WakeSignal::Signal() {
    if (m_state.exchange(kSignalled) == kSleeping)
        syscall(SYS_futex, reinterpret_cast<u32*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
