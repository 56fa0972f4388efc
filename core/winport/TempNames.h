#pragma once
// Temporary directories and numbered temporary files.

#include "core/winport/WinTypes.h"

// The first of "/tmp/", "/var/tmp/", "/usr/tmp/" that opens as a directory,
// with its trailing slash; its length. When size < length + 1 nothing is
// written and length + 1 is returned. None exists: 0.
u32 GetTempPathA(u32 size, char* buffer);
u32 GetTempPathW(u32 size, wchar_t* buffer);

// Creates directory path and every missing parent; an existing directory
// counts as success.
BOOL CreateDirectoryTree(const char* path);
BOOL CreateDirectoryTreeW(const wchar_t* path);

// Creates a new file (create-new, read-write, mode 0600, never through a
// symbolic link) named directory, "/" (unless
// the directory is empty or ends in "/" or "\\"), the counter's previous
// value as "%.8X" and "." extension (when given). The counter is advanced
// atomically for every try, so concurrent callers never share a name; a
// name that exists moves on to the next number, and a missing directory is
// created once. The path goes to pathOut (at least 260 bytes) when given.
// Returns the handle, or INVALID_HANDLE_VALUE.
HANDLE CreateNumberedFile(volatile i32* counter, const char* directory, const char* extension, char* pathOut);
HANDLE CreateNumberedFileW(volatile i32* counter, const wchar_t* directory, const wchar_t* extension,
                           wchar_t* pathOut);

// Gives a finished temporary file (made by CreateTemporaryBeside in
// directory) a new numbered name as CreateNumberedFile would choose it: fd
// is flushed to disk and closed, the file is linked under the first free
// number (never over an existing file) and the temporary name removed, and
// the directory is flushed. The numbered name thus appears only with the
// whole content. On failure temp is removed and false returned. fd is
// closed in every case; the path goes to pathOut (260 bytes) when given.
bool CommitNumberedFile(volatile i32* counter, const char* directory, const char* extension, int fd,
                        const char* temp, char* pathOut);

// A null extension means "tmp"; a null directory gives 0. Number 0: creates
// a new numbered file (process-wide counter), closes it and returns the
// number used (0 on failure), with its path in buffer. Another number:
// formats the name only and returns the number. buffer holds 260 bytes.
u32 GetTempFileNameA(const char* directory, const char* extension, u32 number, char* buffer);
