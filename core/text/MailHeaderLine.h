#pragma once
// Tests on raw mail header lines, as read from the network: untrusted text,
// zero-terminated.

#include "core/winport/WinTypes.h"

// TRUE when a ":" comes before any blank, tab or the end of the line (a
// line starting with ":" counts).
BOOL IsHeaderLine(const char* line);

// The header name runs up to the first ":", blank, tab or the end. TRUE when
// it is followed by ":", possibly after blanks and tabs, which are then
// removed by moving the rest of the line down; FALSE (line unchanged)
// otherwise.
BOOL NormalizeHeaderColon(char* line);
