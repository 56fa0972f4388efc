#pragma once
// Windows file calls on POSIX descriptors. A file handle is the descriptor
// widened to 64 bits; 0 and all-ones (INVALID_HANDLE_VALUE) mean no handle,
// so descriptor 0 cannot be used through these functions. CloseHandle
// (core/sync/WinportStore.h) closes them. Failures leave the failing system
// call's error number in place (GetLastError).

#include "core/winport/WinTypes.h"

constexpr u32 GENERIC_READ = 0x80000000u;
constexpr u32 GENERIC_WRITE = 0x40000000u;

constexpr u32 CREATE_NEW = 1;
constexpr u32 CREATE_ALWAYS = 2;
constexpr u32 OPEN_EXISTING = 3;
constexpr u32 OPEN_ALWAYS = 4;
constexpr u32 TRUNCATE_EXISTING = 5;

// Flag of CreateFileA: a temporary file, created with mode 0600 and opened
// without following a symbolic link.
constexpr u32 FILE_ATTRIBUTE_TEMPORARY = 0x100;

constexpr u32 FILE_BEGIN = 0;
constexpr u32 FILE_CURRENT = 1;
constexpr u32 FILE_END = 2;

constexpr u32 INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr u32 INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens path: read-only, write-only or read-write by the access bits (neither
// bit: INVALID_HANDLE_VALUE at once), with the disposition's open flags.
// Created files get mode 0666 (0600 with FILE_ATTRIBUTE_TEMPORARY in flags)
// less the process's file-creation mask. A
// directory opened without write access is refused with ENOENT. The
// descriptor is close-on-exec. Share mode, security and template are
// ignored, and of the flags only FILE_ATTRIBUTE_TEMPORARY counts.
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* path, u32 access, u32 share, void* security, u32 disposition, u32 flags,
                   HANDLE templateFile);
// As CreateFileA for a UCS-4 path, converted to UTF-8.
HANDLE CreateFileW(const wchar_t* path, u32 access, u32 share, void* security, u32 disposition, u32 flags,
                   HANDLE templateFile);

// One read(): true with the count (0 at the end of the file); false with
// *read 0 when read() fails. A bad handle gives false and leaves *read alone.
BOOL ReadFile(HANDLE file, void* buffer, u32 count, u32* read, void* overlapped);
// One write(): true with the count, or false with *written 0.
BOOL WriteFile(HANDLE file, const void* data, u32 count, u32* written, void* overlapped);

// Without high: moves by the signed low distance and returns the new
// position's low 32 bits. With high: the distance is *high * 2^32 + low (low
// unsigned), the new position's high half goes back to *high and the low half
// is returned. Failure: INVALID_SET_FILE_POINTER (EBADF for a bad handle).
u32 SetFilePointer(HANDLE file, i32 low, i32* high, u32 origin);
// True with the new position in *newPosition (when given); false on failure.
BOOL SetFilePointerEx(HANDLE file, i64 distance, u64* newPosition, u32 origin);
// Switches appending on or off: with it on, every write lands at the file's
// end of that moment, whatever the position and whoever else writes (the
// position is then ignored by writes, also by positioned ones). False on
// failure (EBADF for a bad handle).
BOOL SetAppendMode(HANDLE file, bool append);
// Truncates the file at the current position.
BOOL SetEndOfFile(HANDLE file);
// The size's low 32 bits (and the high half in *high when given); the file
// position is kept. INVALID_FILE_SIZE with EBADF for a bad handle.
u32 GetFileSize(HANDLE file, u32* high);
BOOL GetFileSizeEx(HANDLE file, u64* size);

// Creation = write = modification time (the status-change time when the
// modification time is 0); access = access time (the modification time when
// it is 0). Each out argument may be null.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
// Does nothing on this platform and reports success; SetFileTimesByName
// (FileNames.h) sets the times of a named file.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
// Does nothing; true.
BOOL FlushFileBuffers(HANDLE file);

// The thread's error number (errno).
DWORD GetLastError();
void SetLastError(DWORD error);

// Rewinds source, seeks target to targetOrigin (FILE_BEGIN, FILE_CURRENT or
// FILE_END) and copies in blocks of 262144 bytes; when everything is written
// truncates target at its position and returns true. A failed read or write,
// or a short write, gives false.
BOOL CopyHandleContents(HANDLE source, HANDLE target, u32 targetOrigin);

// Converts a file's status times to FILETIME as GetFileTime reports them.
struct stat;
void StatToFileTimes(const struct stat& st, FILETIME* creation, FILETIME* access, FILETIME* write);
