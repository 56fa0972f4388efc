#pragma once
// yEnc data lines found in mail and news bodies (untrusted input). The
// "=ybegin", "=ypart" and "=yend" lines are the caller's business.

#include "core/winport/WinTypes.h"

// Decodes one line (without its line break) into out (outSize bytes). A line
// starting with ".." loses one "." (dot-stuffing); then "=" and a character
// give (character - 106) mod 256, "=" at the end ends the line, and every
// other character gives (character - 42) mod 256.
// Returns the number of bytes written; 0 (nothing written) when the line is
// empty or not shorter than outSize.
u32 DecodeYencLine(const char* line, u8* out, u32 outSize);
