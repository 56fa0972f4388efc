#pragma once
// The futex calls the process's own locks, events and wake signals sleep
// and wake with (private futexes: one process).

#include "core/winport/WinTypes.h"

// Sleeps while the 32-bit word at word still holds expected, for at most ms
// milliseconds (INFINITE: no limit). Returns at once when the word differs,
// and early on a wake, a signal or a spurious wake-up: callers look again.
void FutexWait(void* word, u32 expected, u32 ms);
// Wakes up to count threads sleeping on word. The address need not be live
// any more: a wake that finds no sleeper (or another word there) is harmless
// to callers that look again after every wake-up.
void FutexWake(void* word, i32 count);
// The monotonic clock in nanoseconds: the start of a timed wait.
u64 FutexClockNs();
// Milliseconds left of a wait of ms that began at start (FutexClockNs),
// rounded up so that a wait never ends early; INFINITE stays INFINITE, 0
// once the time is up.
u32 FutexRemainingMs(u64 start, u32 ms);
