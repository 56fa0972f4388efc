#pragma once
// The checks of the scheduler job "everyhour": the clock against the time
// servers of the configuration, and the free disk space of the installation.

#include "core/winport/WinTypes.h"

// Free space at or below this many bytes raises the alert "lowdiskspace".
constexpr u64 kLowDiskSpaceBytes = 256ull << 20;
// Seconds between two "lowdiskspace" alerts.
constexpr u32 kLowDiskAlertSeconds = 14400;

// With the current snapshot, reads "timeserver/hostname"; when it is not
// empty, queries the listed servers (QueryTimeServers, which moves the
// system clock by a deviation of 10 ms up to 8 hours) and logs
// "ntpclient: <result>(<servers>)" on the global log: WARN for a failure,
// INFO when the clock was set, DBG for no deviation. Returns the query's
// result, or 2 when no server is set.
i32 QueryTimeServersJob();

// Reads the free space of directory: when the query fails, logs "can't get
// free diskspace info" (INFO); when at most kLowDiskSpaceBytes are free and
// no such alert went out in the last kLowDiskAlertSeconds, sends the alert
// "lowdiskspace" with the host name and the available and required MiB.
// Returns true when it sent the alert.
bool CheckLowDiskSpace(const char* directory);

// The free-space query (GetDiskFreeSpaceExA by default; null restores it)
// and the clock of the alert interval (seconds; null restores time()). For
// tests. Each returns the previous one.
typedef BOOL (*DiskFreeSpaceFn)(const char* path, u64* available, u64* total, u64* free);
DiskFreeSpaceFn SetDiskFreeSpaceQuery(DiskFreeSpaceFn query);
typedef u64 (*DiskCheckClockFn)();
DiskCheckClockFn SetDiskCheckClock(DiskCheckClockFn clock);
