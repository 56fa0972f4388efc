#pragma once
// Search for a byte pattern in a byte buffer (vectorised candidate filter,
// linear-time fallback); the name stays from its first, Boyer-Moore-Horspool
// form.

#include "core/winport/WinTypes.h"

extern "C" {
// Offset, from the haystack's start, of the first occurrence of the pattern
// at or after start. -1 when there is none (also for a negative start or
// length); -2 when the pattern is shorter than 2 bytes.
i64 BMBinSearch(i64 start, const void* haystack, i64 haystackLength, const void* pattern, i64 patternLength);
}
