#pragma once
// An event: a signalled flag with manual or automatic reset, kept in one
// futex word. Set wakes every waiter; with automatic reset the first waiter
// to return consumes the flag. Time-outs run on the monotonic clock, so a
// change of the time of day neither shortens nor stretches a wait.
//
// Set never waits for anything: one store, plus one futex wake when a
// thread sleeps on the event. (A condition-variable broadcast can block the
// setter until waiters woken earlier have got a processor; on a loaded
// machine that held up finished scans for tens of milliseconds.)

#include <atomic>

#include "core/winport/WinTypes.h"

class FEvent {
public:
    // Not signalled.
    explicit FEvent(i32 manualReset) : m_manualReset(manualReset) {}
    ~FEvent() = default;

    FEvent(const FEvent&) = delete;
    FEvent& operator=(const FEvent&) = delete;

    // Waits up to ms milliseconds (0: only looks, INFINITE: no limit) for
    // the flag and returns it as found (1 set, 0 not). With automatic reset
    // the flag is clear on return, also after a time-out.
    u32 Wait(u32 ms);
    // The same, but it also returns 0 as soon as *stop is true (null: never)
    // once Nudge has been called after stop was set.
    u32 Wait(u32 ms, const std::atomic<bool>* stop);
    // Wakes every waiter without setting the flag: a waiter looks at its
    // stop flag again (and waits on otherwise). Never waits.
    void Nudge();
    // Sets the flag and wakes all waiters; 1.
    BOOL Set();
    // Clears the flag; 1.
    BOOL Reset();
    // Kept for callers that end an event before its destructor: nothing is
    // left to release.
    void Destroy() {}

private:
    // The word: kSet, or clear with or without kSleepers. Set replaces it in
    // one exchange, so a setter touches the event's memory no more once a
    // waiter can see the flag (and may destroy the event); the futex wake
    // that may follow is the kernel's.
    static constexpr u32 kClear = 0;
    static constexpr u32 kSet = 1;
    static constexpr u32 kSleepers = 2;  // clear, and a thread may sleep on it

    // Takes the flag as a wait finds it (consumed with automatic reset);
    // false when it is clear, with kSleepers noted in the word when
    // announce is set.
    bool Take(bool announce);

    std::atomic<u32> m_state{kClear};
    const i32 m_manualReset;
};
