#pragma once
// The working directory and path text: folding a path to an absolute one,
// and splitting and joining path parts. "/" separates path components;
// backslashes are ordinary characters except where said.

#include "core/winport/WinTypes.h"

// The working directory into buffer; its length, or 0 when it does not fit
// in size bytes (zero included).
u32 GetCurrentDirectoryA(u32 size, char* buffer);
u32 GetCurrentDirectoryW(u32 size, wchar_t* buffer);
BOOL SetCurrentDirectoryA(const char* path);
BOOL SetCurrentDirectoryW(const wchar_t* path);

// Writes "/etc" and returns 4; with a size of 4 or less returns 5 and writes
// nothing.
u32 GetWindowsDirectoryA(char* buffer, u32 size);
u32 GetWindowsDirectoryW(wchar_t* buffer, u32 size);

// Folds path into an absolute path: a relative path starts from the working
// directory; "." is dropped, ".." removes the last component (above the top:
// 0), runs of "/" count as one, a trailing "/" stays. *filePart (when given)
// points at the last remaining component, or is null when there is none.
// Returns the length, or 0 when the result would not fit in size - 1
// characters.
u32 GetFullPathNameA(const char* path, u32 size, char* buffer, char** filePart);
u32 GetFullPathNameW(const wchar_t* path, u32 size, wchar_t* buffer, wchar_t** filePart);

// Splits at the last "/" or "\\" and the last dot after it: drive empty,
// directory before the separator, file name up to the dot, extension from
// the dot on. Each out buffer may be null and must hold the part.
void _splitpath(const char* path, char* drive, char* directory, char* name, char* extension);
// Concatenates the given parts (each may be null) without adding separators.
void _makepath(char* out, const char* drive, const char* directory, const char* name, const char* extension);
