#pragma once
// Multi-line texts (the configuration manager's messages) as log entries:
// one entry per line, so that no entry holds a line feed.
#include "core/winport/WinTypes.h"

class CZvLogFile;

// Writes each non-empty line of text as one entry of type type: the first
// with firstPrefix before it, the others with nextPrefix.
void PrintLines(CZvLogFile& log, u32 type, const char* firstPrefix, const char* nextPrefix, const char* text);
