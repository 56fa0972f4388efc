#pragma once
// The refusals of targets that a client, a name or a server named: each
// with its reason, in a log that is on by default (WARN), at most
// kRefusalLinesPerMinute lines a minute across the process, so that a client
// repeating a refused request cannot flood the log; the first line after a
// full minute tells how many were left out.

#include "core/winport/WinTypes.h"

class FZvLogD;

constexpr u32 kRefusalLinesPerMinute = 60;

// Writes the line (format and arguments, no line end) to log as a warning
// while the minute's budget lasts.
void LogTargetRefusal(FZvLogD& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
