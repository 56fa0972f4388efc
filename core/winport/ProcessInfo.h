#pragma once
// Process facts read from /proc: parent, times, memory and open descriptors.

#include "core/winport/WinTypes.h"

// Filled by GetProcessMemoryInfo. Only the working set and page-file fields
// and their peaks are filled; all others are 0, cb included.
struct PROCESS_MEMORY_COUNTERS {
    u32 cb;
    u32 PageFaultCount;
    u64 PeakWorkingSetSize;
    u64 WorkingSetSize;
    u64 QuotaPeakPagedPoolUsage;
    u64 QuotaPagedPoolUsage;
    u64 QuotaPeakNonPagedPoolUsage;
    u64 QuotaNonPagedPoolUsage;
    u64 PagefileUsage;
    u64 PeakPagefileUsage;
};

// Fields of /proc/<pid>/stat, numbered as in proc(5) from 0 (the id). The
// name (field 1) may hold blanks and ")", so the fields from 2 on are read
// after the last ")".
struct ProcStatFields {
    static constexpr u32 kMaxFields = 64;
    char text[4096];
    const char* field[kMaxFields]; // field[1] is the name without its parentheses
    u32 count;                     // fields found
};

// Reads and splits /proc/<pid>/stat; false when it cannot be read or has no
// name in parentheses.
bool ReadProcStat(u32 pid, ProcStatFields* stat);

// Field 3 of /proc/<pid>/stat when the line has more than 10 fields, else 0.
u32 GetParentProcessId(u32 pid);

// Creation time (FILETIME count), exit time (0), kernel and user time (100 ns
// units) of the process; any pointer may be null. False, all four 0, when
// /proc/<pid>/stat cannot be read or is short.
BOOL GetProcessTimes(u32 pid, u64* creation, u64* exit, u64* kernel, u64* user);

// The own process's working set and page-file use from /proc/self/statm,
// with process-wide peaks. The handle is ignored. False when statm cannot be
// read or has 5 fields or fewer.
BOOL GetProcessMemoryInfo(u64 process, PROCESS_MEMORY_COUNTERS* counters);

// The number of open descriptors of the process (/proc/<pid>/fd). False,
// count 0, when the directory cannot be opened.
BOOL GetProcessHandleCount(u32 pid, u32* count);
