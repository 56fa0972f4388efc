#pragma once
// Compression of the older files of a log directory with bzip2 or gzip, run
// by the directory-trimming tool before it trims the directory to its quota.

#include "core/winport/QuotaTrim.h"
#include "core/winport/WinTypes.h"

constexpr i32 kLogCompressBzip2 = 0; // adds ".bz2", passes over "*.bz2"
constexpr i32 kLogCompressGzip = 1;  // adds ".gz", passes over "*.gz"

// Searches pattern (not recursively; cut patterns of 1040 characters or more
// match nothing), keeps the regular files that do not already carry the
// method's extension, and compresses all but the `leave` newest of them (by
// last-write time; at most the 4096 oldest) into "<name>.bz2" or
// "<name>.gz" beside them. A file whose target name exists, or that is a
// symbolic link, is passed over. The target gets the source's permission
// bits and times; the source is deleted only after the whole file was
// compressed and the target was written out and closed; on any failure the
// source stays and the partial target is removed. Reports "<label>: <n>
// files to compress" and "<label>: compress <path>" through callback (may be
// null; its user data is null) at level 0xF00. Returns the number of files
// compressed; 0 for an unknown method.
i32 CompressOldLogFiles(i32 method, i32 leave, const char* pattern, PrintfCallback callback);
