#pragma once
// The wildcard directory search behind every directory listing: a pattern is
// a directory part (up to its last "/") and a name part with "*" and "?",
// matched without regard to case. Entries that cannot be examined (a
// dangling symbolic link, an entry removed meanwhile) are passed over.

#include <cstdarg>

#include "core/winport/WinTypes.h"

constexpr u32 FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr u32 FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr u32 FILE_ATTRIBUTE_REPARSE_POINT = 0x400; // a symbolic link
constexpr u32 FILE_ATTRIBUTE_FIFO = 0x8000000;
constexpr u32 FILE_ATTRIBUTE_CHARDEV = 0x10000000;
constexpr u32 FILE_ATTRIBUTE_BLOCKDEV = 0x20000000;
constexpr u32 FILE_ATTRIBUTE_SOCKET = 0x40000000;

constexpr u32 MAX_PATH = 260;

struct WIN32_FIND_DATAA {
    u32 dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    u32 nFileSizeHigh;
    u32 nFileSizeLow;
    u32 dwReserved0;
    u32 dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};

struct WIN32_FIND_DATAW {
    u32 dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    u32 nFileSizeHigh;
    u32 nFileSizeLow;
    u32 dwReserved0;
    u32 dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];
};

// INVALID_HANDLE_VALUE when the pattern has 512 characters or more, its
// directory cannot be opened or nothing matches; otherwise a find handle
// (FindClose frees it) with the first match in *data. A name longer than the
// record's field is cut (and still ends with a zero).
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
// True with the next match; false at the end.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
// Closes the directory and frees the handle; false for 0 and all-ones.
BOOL FindClose(HANDLE find);

// As above with a UCS-4 pattern; the name is converted to UCS-4.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);

// The last-write time of directory + "/" + name (no slash added when the
// directory ends in "/" or "\\"; directory may be null) as local time; false
// when no such file is found.
BOOL GetFileLocalTime(const char* name, const char* directory, SYSTEMTIME* local);

// Formats the path (260 bytes) and searches it: true, with the first match's
// last-write time in *lastWrite (when given), when anything matches.
BOOL FileExistsF(FILETIME* lastWrite, const char* format, ...) __attribute__((format(printf, 2, 3)));
BOOL FileExistsV(FILETIME* lastWrite, const char* format, va_list args);
