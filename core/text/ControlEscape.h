#pragma once
// Control bytes of outside text made visible, so that a value written into a
// log line, an alert or an export line never starts a line of its own.

#include "core/winport/WinTypes.h"

// Copies text into out (at most max characters) with every control byte
// written as an escape ("\r", "\n", "\t" or "\xHH"); an escape is never cut.
// Returns the characters written; out gets a terminating zero (so it holds
// max + 1 bytes).
u32 EscapeControls(const char* text, char* out, u32 max);
