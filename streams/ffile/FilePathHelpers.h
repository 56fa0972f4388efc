#pragma once
// Path and file helpers of the F-prefixed file objects, the dated debug logs
// and the service's directory checks.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// unlink(path) == 0.
bool UnlinkFile(const char* path);
// rename(from, to) == 0; an existing target is replaced.
bool RenamePath(const char* from, const char* to);
// Renames from to to unless to exists: 1 renamed, 0 to exists, -1 failed.
// Where the file system cannot refuse to replace, a hard link (which fails
// on an existing target) and the unlink of from take the rename's place.
int RenameNoReplace(const char* from, const char* to);
// mkdir(path, 0700): 0 on success, else -1 with the error number.
int MakeDirectory(const char* path);
// rmdir(path): 0 on success, else -1.
int RemoveDirectory(const char* path);

// Creates every directory level of path with MakeDirectory: each prefix up
// to a "/", then the whole path. Existing levels are fine; failures are not
// reported (the caller tests what it needs afterwards).
void MakeDirectoryLevels(const char* path);

// True when a file can be created in directory, which ends with "/": the
// probe file "_ctest_" there is opened for writing (created when missing)
// and deleted again.
bool ProbeDirectoryWritable(const char* directory);

// Joins a relative path to a base path and returns out:
// 1. Both are split at "/"; empty elements are dropped.
// 2. The base's elements are kept as they are. The relative elements follow:
//    "." is skipped, ".." removes the last element (nothing when none is
//    left), others are appended. A relative part that begins with "/"
//    discards the base's elements first.
// 3. The result is "/" and the elements joined with "/", plus a final "/"
//    when the relative part ends with "/".
// out may be the string that base points into.
FString& JoinPaths(FString& out, const char* base, const char* relative);
