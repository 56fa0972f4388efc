#pragma once
// Binary patches in the BSDIFF40 layout: an optional magic text and extra
// header, three 8-byte integers (compressed control length, compressed diff
// length, new size), then the control, diff and extra blocks, each a bzip2
// stream. The control block holds triples (x, y, z): add x old bytes to x diff
// bytes, copy y extra bytes, move the old position by z.
//
// Patches arrive with updates from the network: untrusted input. BsPatch
// checks every header value against the patch length and the caller's output
// limit, and every control triple against the old size and the new size,
// before it reads the old data or allocates the new data.

#include "core/winport/WinTypes.h"

class CMyStream;

// Values handled are below 2^31 in magnitude; BsDecodeOffset returns this for
// anything larger (it is no valid value itself).
constexpr i32 kBsOffsetInvalid = static_cast<i32>(0x80000000u);

// BSDIFF40 integer: magnitude little-endian in bytes 0 to 3, bytes 4 to 6
// zero, byte 7 0x80 for a negative value, else 0.
void BsEncodeOffset(i32 value, u8 out[8]);
// Reads the 8 bytes back: sign from bit 7 of byte 7, magnitude from the low
// 63 bits; kBsOffsetInvalid when the magnitude does not fit in 31 bits.
i32 BsDecodeOffset(const u8 in[8]);

// Rebuilds the new data from the old stream (read from its current position
// to its end) and the patch (read from its current position), and writes it
// at the new stream's current position. magic (null counts as empty) is
// compared with the patch's first bytes; the extraLength bytes that follow it
// are copied to extraOut when it is not null. Returns 0, or -1 for any
// failure: short or wrong header, a new size above outputLimit, values that
// do not fit the patch, the old data or the new size, bzip2 errors. Nothing
// is written to the new stream on failure.
i32 BsPatch(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic,
            u8* extraOut, u32 extraLength, u64 outputLimit);
// BsPatch with "BSDIFF40" and no extra header.
i32 BsPatchStd(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, u64 outputLimit);
// BsPatch for the plain form of BsDiffPlain: no magic, blocks uncompressed.
i32 BsPatchPlain(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, u64 outputLimit);
