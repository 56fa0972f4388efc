#pragma once
// A dated line appended to a small log file.

#include "core/winport/WinTypes.h"

// Appends "[dd.mm.yyyy hh:mm:ss] <message>\n" (local time, message cut at
// 4096 bytes) to the file, created when missing. A name without "/" or "\\"
// is placed in the program file's directory. Returns the bytes written, or 0
// when the file cannot be opened.
u32 AppendLogLineF(const char* fileName, const char* format, ...) __attribute__((format(printf, 2, 3)));
