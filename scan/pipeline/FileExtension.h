#pragma once
// FileExtensionUpper: the extension of a URL or file name, upper-cased.

#include "core/winport/WinTypes.h"

// Writes into out (at least limit + 1 bytes) the characters after the last
// '.' of text, upper-cased and cut to limit characters; a '/', ':' or '\'
// after that '.' means there is no extension. out is "" when there is none.
// Returns the length written.
u32 FileExtensionUpper(const char* text, char* out, u32 limit);
