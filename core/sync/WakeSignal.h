#pragma once
// WakeSignal: a wake-up for one thread that sleeps on it, kept in one futex
// word. Signal costs one atomic exchange, plus one system call only when the
// thread is asleep; the sleeper takes no lock on its way out. For hand-offs
// with one waiting thread and at most one signal per wait.

#include <atomic>

#include "core/winport/WinTypes.h"

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Waits up to ms milliseconds (INFINITE: no limit) for a signal; true
    // when one came, which the wait consumes. Time-outs run on the
    // monotonic clock.
    bool Wait(u32 ms);
    // Signals and wakes the thread when it sleeps. A signal that finds no
    // sleeper is kept for the next wait.
    void Signal();

private:
    static constexpr u32 kClear = 0;
    static constexpr u32 kSignalled = 1;
    static constexpr u32 kSleeping = 2;
    std::atomic<u32> m_state{kClear};
};
