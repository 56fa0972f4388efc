#pragma once
// Bounded formatted printing with the Windows "_s" contracts.

#include <cwchar>

#include "core/winport/WinTypes.h"

// MyVsnprintf into buffer (size bytes including the terminator); its result.
// A null buffer or size 0: errno EINVAL and -1. A null format: the buffer is
// emptied, errno EINVAL, -1.
int sprintf_s(char* buffer, u64 size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same with wide text; size counts wide characters.
int swprintf_s(wchar_t* buffer, u64 size, const wchar_t* fmt, ...);
// Reads standard input by the C library's scanf rules; its result.
int scanf_s(const char* fmt, ...) __attribute__((format(scanf, 1, 2)));
