#pragma once
// Wildcard matching of a zero-terminated pattern against a counted text
// (texts from sessions need not end with a zero): "*" matches any run of
// bytes, "?" (when questionMark) any one byte, every other byte itself
// without regard to case. Iterative with one backtrack point, so at most
// pattern x text steps.

#include "core/winport/WinTypes.h"

bool MatchWildcardNoCase(const char* pattern, const u8* text, u32 length, bool questionMark);
