#pragma once
// Counts and sizes of the entries a search pattern lists.

#include <cstdarg>

#include "core/winport/WinTypes.h"

struct DirectoryStats {
    u32 fileCount;
    u32 directoryCount; // "." and ".." not counted
    u64 totalSize;
    u64 smallestSize;  // all-ones when no file was seen
    u64 largestSize;
    u64 oldestWrite;   // FILETIME; all-ones when no file was seen
    u64 newestWrite;   // FILETIME
};

// Formats the pattern (1040 bytes) and searches it; a path without "*" or
// "?" that names a directory is searched as "<directory>/*". Every entry
// that is not a directory counts as a file. False when the search finds
// nothing; the record is cleared first in any case.
BOOL GetDirectoryStatsF(DirectoryStats* stats, const char* format, ...) __attribute__((format(printf, 2, 3)));
BOOL GetDirectoryStatsV(DirectoryStats* stats, const char* format, va_list args);
