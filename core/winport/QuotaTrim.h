#pragma once
// Keeping a directory tree within a size quota: the recursive file walker,
// the oldest-first trimming and the message forwarder of the maintenance
// tools. Symbolic links are never followed into other directories and never
// taken as files to delete, so trimming removes nothing outside the tree.

#include <cstdarg>

#include "core/winport/FileFind.h"
#include "core/winport/WinTypes.h"

// (user data, level, format, argument list). Level 0xF00 marks information.
using PrintfCallback = void (*)(void* user, u32 level, const char* format, va_list args);

constexpr u32 kQuotaMessageLevel = 0xF00;

// Calls callback with (user, level, format, the arguments) when it is not null.
void CallPrintfCallback(PrintfCallback callback, void* user, u32 level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// (find data of the entry, its full path, context) -> false to stop the walk.
using WalkFilesCallback = bool (*)(const WIN32_FIND_DATAA* data, const char* path, void* context);

// Walks a path or pattern: a plain file gets one call; a directory (or a path
// ending in "/") is walked as "dir/*". Every entry matching the pattern gets a
// call, directories included; then every matched directory that is not a
// symbolic link is walked whole, recursively. Backslashes count as "/". An
// empty path, or one of 2048 characters or more, walks nothing; entries whose
// full path would not fit are passed over. False as soon as a callback
// returned false; true otherwise (also when nothing exists).
bool WalkFiles(const char* path, WalkFilesCallback callback, void* context);

struct QuotaTrimResult {
    u64 totalBefore;      // bytes of the files of the first walk
    u64 totalAfter;       // bytes left after the deletions
    u32 filesBefore;      // files of the first walk
    u32 filesAfter;       // filesBefore less the files deleted
    int deleteError;      // errno of the first file that could not be deleted, 0 for none
};

// Passes of TrimFilesToQuota: each collects the 8192 oldest files.
constexpr i32 kQuotaTrimBatch = 8192;
// Bit 31 of the count: pause between batches of work (the tool's "-slow").
constexpr u32 kQuotaTrimSlow = 0x80000000u;

// Formats the pattern (one of 1039 characters or more, which may have been
// cut, matches nothing), walks it and deletes the
// oldest regular files (by last-write time) until the bytes of the files
// left are below limit. count >= 0 allows count / 8192 + 1 passes; a count
// below -1 (bit 31 set) does the same with its low 31 bits and throttles the
// walk and the deletions; -1 allows 524288 passes. Only bytes of files that
// were really deleted count as freed; a pass that deletes nothing ends the
// run. Symbolic links, special files and paths of 260 characters or more are
// neither counted nor deleted. Fills *result when given; returns the number
// of files deleted.
i32 TrimFilesToQuota(u64 limit, i32 count, QuotaTrimResult* result, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// True for an entry that trimming and compression may take as a file of
// their own: not a directory, not a symbolic link, not a device, pipe or
// socket.
bool IsPlainFileEntry(const WIN32_FIND_DATAA* data);
