#pragma once
// Unshrink: the decoder of ZIP method 1 ("shrinking"), dynamic LZW with 9- to
// 13-bit codes and partial clearing, as the PKWARE APPNOTE defines it. It
// reads through ZipEntryReader::NextByte and writes 128 KiB at a time through
// ZipEntryReader::Flush. The data is untrusted: codes are checked against the
// 8192-entry table and strings against the decoding stack.

#include "codecs/zip/ZipEntryReader.h"

// Decodes until the compressed bytes end (the method has no end code).
// Returns 0, kZipDataError (no free code left, a code size past 13 bits or a
// code that names no string) or kZipWriteError.
i32 ZipUnshrink(ZipEntryReader* reader);

// Frees every code from 257 to 8191 that is no other code's parent.
void ZipPartialClear(ZipEntryReader* reader);
