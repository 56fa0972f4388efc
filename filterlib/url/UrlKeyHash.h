#pragma once
// The key of a URL text: the 64-bit table-driven checksum of the system
// (Checksum.h) from all ones, without a final complement. Keys grow one byte
// at a time, so the lookup hashes each path byte once and builds no texts.

#include "core/text/Checksum.h"
#include "core/winport/WinTypes.h"

constexpr u64 kUrlKeyStart = ~0ull;

// One more byte on a key.
inline u64 UrlKeyStep(const u64* table, u64 key, u8 byte) { return (key >> 8) ^ table[(key ^ byte) & 0xFF]; }

// The key of length bytes; the start value for length 0.
inline u64 UrlKeyCrc64(const void* text, u64 length) { return Crc64Update(text, length, kUrlKeyStart); }
