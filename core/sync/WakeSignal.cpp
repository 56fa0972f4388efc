#include "core/sync/WakeSignal.h"

#include "core/sync/Futex.h"

bool WakeSignal::Wait(u32 ms) {
    const u64 start = FutexClockNs();
    for (;;) {
        u32 state = kClear;
        // Announce the sleep; a signal that came first is taken instead.
        if (!m_state.compare_exchange_strong(state, kSleeping) && state == kSignalled) {
            m_state.store(kClear);
            return true;
        }
        const u32 left = FutexRemainingMs(start, ms);
        if (left == 0) {
            // Give up the sleep unless a signal just arrived.
            state = kSleeping;
            if (m_state.compare_exchange_strong(state, kClear)) return false;
            m_state.store(kClear);
            return true;
        }
        // Returns at once when the word is no longer kSleeping.
        FutexWait(&m_state, kSleeping, left);
    }
}

void WakeSignal::Signal() {
    if (m_state.exchange(kSignalled) == kSleeping) FutexWake(&m_state, 1);
}
