#pragma once
// Removing and creating names, and setting a named file's times. True on
// success; otherwise false with the system call's error number.

#include "core/winport/WinTypes.h"

BOOL DeleteFileA(const char* path);
BOOL DeleteFileW(const wchar_t* path);
// mkdir with mode 0777 less the process's file-creation mask.
BOOL CreateDirectoryA(const char* path, void* security);
BOOL CreateDirectoryW(const wchar_t* path, void* security);
BOOL RemoveDirectoryA(const char* path);
BOOL RemoveDirectoryW(const wchar_t* path);

// Sets the access and modification times; a time not given (null) keeps its
// current value. The creation time is ignored.
BOOL SetFileTimesByName(const char* path, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
BOOL SetFileTimesByNameW(const wchar_t* path, const FILETIME* creation, const FILETIME* access,
                         const FILETIME* write);
