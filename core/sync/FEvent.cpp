#include "core/sync/FEvent.h"

#include <climits>

#include "core/sync/Futex.h"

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

u32 FEvent::Wait(u32 ms) { return Wait(ms, nullptr); }

u32 FEvent::Wait(u32 ms, const std::atomic<bool>* stop) {
    if (Take(false)) return 1;
    if (ms == 0) return 0;  // a look, on hot paths: no clock read
    const u64 start = FutexClockNs();
    for (;;) {
        const u32 left = FutexRemainingMs(start, ms);
        if (left == 0) return Take(false) ? 1 : 0;
        if (Take(true)) return 1;
        // After the announcement: a Nudge that follows the stop flag finds
        // kSleepers and changes it, so this sleep returns at once.
        if (stop != nullptr && stop->load()) return 0;
        // Returns at once when the word is no longer kSleepers.
        FutexWait(&m_state, kSleepers, left);
    }
}

BOOL FEvent::Set() {
    if (m_state.exchange(kSet) == kSleepers)
        FutexWake(&m_state, INT_MAX);
    return 1;
}

void FEvent::Nudge() {
    // A sleeper announced as kSleepers: clearing the word makes a waiter
    // about to sleep return at once; every one woken announces itself anew,
    // so no later Set misses a sleeper.
    u32 expected = kSleepers;
    m_state.compare_exchange_strong(expected, kClear);
    FutexWake(&m_state, INT_MAX);
}

BOOL FEvent::Reset() {
    // Only the flag goes: sleepers stay announced for the next Set.
    m_state.fetch_and(~kSet);
    return 1;
}
