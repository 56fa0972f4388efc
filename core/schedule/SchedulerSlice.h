#pragma once
// RequestSchedulerSlice: asks the kernel's fair scheduler for a time slice
// of the given length for the calling thread; threads and processes it
// starts afterwards inherit it. A thread then runs at most that long before
// another runnable thread of its weight gets its turn, so when the
// processors are saturated each thread waits less at a time and the waits
// of all threads stay alike. Its share of the processors does not change.
// Needs no privilege; kernels before Linux 6.12 have no slice to set and
// ignore the request. The kernel clamps the length to 100 us .. 100 ms.
// Returns false when the kernel refused the request.

#include "core/winport/WinTypes.h"

bool RequestSchedulerSlice(u32 microseconds);
