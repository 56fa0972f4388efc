#pragma once
// Who the calling thread and process are, sleeping, and the clocks: wall
// clock records and the millisecond tick counters of the monotonic clock.

#include <pthread.h>

#include "core/winport/WinTypes.h"

// The kernel's thread id; never 0.
u32 GetCurrentThreadId();
// The pthread identity of the calling thread.
pthread_t GetCurrentThread();
u32 GetCurrentProcessId();
// The process id widened to 64 bits.
u64 GetCurrentProcess();

void Sleep(u32 ms);
// Sleeps through a descriptor-less select().
void SleepSelect(u32 ms);

// Current UTC / local time with milliseconds.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
// Milliseconds since 1601-01-01 UTC.
u64 GetSystemTimeMillis();

// Milliseconds of the monotonic clock, truncated to 32 bits.
u32 GetTickMs();
// Microseconds of the monotonic clock, through the C library (no system
// call where the kernel maps the clock into the process): for time stamps
// on hot paths.
u64 GetTickUs();
u32 GetTickCount();
// Low half GetTickMs, high half the number of times the low half wrapped.
u64 GetTickCount64();

// Seconds since 1970; also stored (truncated) through t when not null.
i32 time32(i32* t);

