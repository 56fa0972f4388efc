#pragma once
// Pattern search in raw byte buffers (signatures, MIME boundaries) and two
// small bit and memory helpers. Patterns may contain any byte value.

#include "core/winport/WinTypes.h"

// Data length times pattern length above which MemFind hands the search to
// the vectorised search routine BMBinSearch.
constexpr u64 kMemFindNaiveLimit = 1500;

// The first occurrence of pattern in data, or null. An empty pattern and a
// pattern longer than the data are never found.
const u8* MemFind(const void* data, u64 dataLength, const void* pattern, u64 patternLength);
// The last occurrence, with the same rules.
const u8* MemFindLast(const void* data, u64 dataLength, const void* pattern, u64 patternLength);

// Exchanges the contents of two areas of length bytes that must not overlap.
void MemSwap(void* a, void* b, u64 length);

// Index 0-31 of the lowest set bit; 0 for the value 0.
u32 LowestSetBit(u32 value);
