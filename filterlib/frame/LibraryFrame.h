#pragma once
// Conventions shared by the exported families of the filter library: its
// own version number and directory, size-first structures and buffers that
// callers free with AntiSpam_FreeBuffer.

#include "core/winport/FileHandles.h"
#include "core/winport/WinTypes.h"

// Operating-system code that every family reports beside the version.
constexpr u32 kLibraryOsType = 4099;

// a * 1000000 + b * 1000 + c of the version text in this library's own
// version record.
u32 GetLibraryVersionNumber();

// The directory of the library's file with its trailing "/" (the file that
// holds this code: the shared library, or the program it is linked into),
// followed by name; a heap text the caller frees, or null when the file
// cannot be found or the heap fails.
char* LibraryFilePath(const char* name);

// Copies a size-first structure: min(first u32 of source, ownSize) bytes;
// the rest of target becomes zero and its size field the bytes taken.
// Returns the bytes taken (0 for a null source, target then all zero).
u32 CopySizeFirst(void* target, u32 ownSize, const void* source);

// Opens a database file for reading. Only a regular file counts; anything
// else is as if it were missing (INVALID_HANDLE_VALUE).
HANDLE OpenDatabaseFile(const char* path);
