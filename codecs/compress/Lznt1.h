#pragma once
// LZNT1 decompression: the chunked LZ77 format of NTFS compression
// (MS-XCA). Reads untrusted data; never writes past the output buffer.

#include "core/winport/WinTypes.h"

constexpr i32 kLznt1Ok = 0;
constexpr i32 kLznt1OutputFull = -1;
constexpr i32 kLznt1Malformed = -2;

// Decodes input into output (outputSize bytes, which is also the caller's
// limit on the output). kLznt1Ok when the input ended at a chunk boundary
// (fewer than 2 bytes left), kLznt1OutputFull when the output buffer is too
// small, kLznt1Malformed for malformed input. *produced gets the bytes
// written in every case.
i32 Lznt1Decompress(u8* output, u32 outputSize, const u8* input, u32 inputSize, u32* produced);
