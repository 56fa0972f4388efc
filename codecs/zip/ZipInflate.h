#pragma once
// Inflate of ZIP entries: deflate (RFC 1951, method 8) and PKWARE's
// Deflate64 (method 9), over the reader's 64 KiB window. Compressed bytes
// come through ZipEntryReader::NextByte, which ends at the entry's
// compressed size; output goes through ZipEntryReader::Flush. The data is
// untrusted: every code, length and distance is checked, and a distance
// that reaches before the entry's first output byte is a data error.

#include "codecs/zip/ZipEntryReader.h"

// Decodes blocks until the final one and flushes the window. Returns 0,
// kZipDataError (damaged or truncated data; the bytes decoded before the
// fault except the last one have been written) or kZipWriteError.
i32 ZipInflate(ZipEntryReader* reader, bool deflate64);

// Looks up the code in the low bits of bits, of which held are valid (the
// rest must read as zero, or as one for inverted lookups). Returns true with
// *out once the whole code is held; out->bits is then the code's full
// length. False when more bits are needed. Taking an entry only when its
// code is complete means a stream that ends right after its last code needs
// no byte beyond it.
inline bool ZipHuftLookup(const CHuft* t, u32 width, u32 bits, u32 held, CHuft* out) {
    CHuft e = t[bits & ((1u << width) - 1)];
    if (e.op > kHuftLink && e.op < kHuftInvalid) {
        CHuft s = t[e.val + ((bits >> width) & ((1u << (e.op - kHuftLink)) - 1))];
        if (width + s.bits > held) return false;
        *out = s;
        out->bits = u8(width + s.bits);
        return true;
    }
    if (e.bits > held) return false;
    *out = e;
    return true;
}
