#pragma once
// Explode: the decoder of ZIP method 6 ("imploding"), Shannon-Fano coded
// literals, lengths and distances over a 4 KiB or 8 KiB dictionary, as the
// PKWARE APPNOTE defines it. General purpose flag bit 1 selects the 8 KiB
// dictionary, bit 2 the literal tree. It reads through
// ZipEntryReader::NextByte and writes 64 KiB at a time through
// ZipEntryReader::Flush, producing exactly the entry's uncompressed size.
// The data is untrusted: tree descriptions and codes are checked, and a
// distance that reaches before the entry's first output byte is an error.

#include "codecs/zip/ZipEntryReader.h"

constexpr i32 kExplodeBadCode = 1;    // invalid or incomplete code, or a distance before the start
constexpr i32 kExplodeBadTree = 4;    // bad tree description
constexpr i32 kExplodeInputLeft = 5;  // the compressed bytes were not used up exactly

// Returns 0, kExplodeBadCode, 2 or 3 (tree build failures of ZipHuftBuild),
// kExplodeBadTree, kExplodeInputLeft (with reader->usedBytes set to the
// compressed bytes actually used) or kZipWriteError.
i32 ZipExplode(ZipEntryReader* reader);

// Reads one tree description of n codes into lengths. Returns 0, or
// kExplodeBadTree when a run passes n codes, the total is not exactly n, or
// the data ends.
i32 ZipReadTree(ZipEntryReader* reader, u8* lengths, u32 n);
