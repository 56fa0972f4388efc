#pragma once
// Two-level Huffman decoding tables for deflate (RFC 1951): a primary table
// indexed by the next N input bits (least significant first) and subtables
// for longer codes. Built from untrusted code lengths; every bad set is a
// result code, never a crash.

#include "core/winport/WinTypes.h"

// One table entry.
struct CHuft {
    u8 op;     // kHuftLiteral, kHuftEnd, 0-16 extra bits of a base, 33-48 link
               // to a subtable of (op - 32) bits, or kHuftInvalid
    u8 bits;   // bits this entry consumes (in a subtable: beyond the primary)
    u16 val;   // symbol, base, or subtable index within the same block
};

constexpr u8 kHuftEnd = 31;
constexpr u8 kHuftLiteral = 32;
constexpr u8 kHuftLink = 32;  // op > kHuftLink and < kHuftInvalid: subtable
constexpr u8 kHuftInvalid = 99;

// Builds the table for n code lengths (each 0-16: deflate uses up to 15,
// explode up to 16). Symbols below s are
// simple: a literal below 256, end of block at 256; the others take
// base[i - s] and extra[i - s]. *width is the requested primary width on
// entry and the one used on return (clamped between the shortest and the
// longest code). Unused entries of an incomplete code decode as invalid.
// Returns 0 for a complete code (or a single code of length 1), 1 for an
// incomplete one (the table is still built), 2 for an over-subscribed code
// or bad input, 3 when memory runs out. All lengths zero: result 0, *table
// null and *width 0. The caller frees *table with ZipHuftFree.
i32 ZipHuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, CHuft** table,
                 u32* width);

// Frees a table made by ZipHuftBuild; null is allowed.
void ZipHuftFree(CHuft* table);
