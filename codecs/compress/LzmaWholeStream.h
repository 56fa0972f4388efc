#pragma once
// Whole-stream LZMA and LZMA2 decoding between streams, for sources that
// start with a 13-byte header: LZMA: 5 property bytes and the unpacked size
// (little-endian u64, all ones when unknown: the data then ends with an end
// marker); LZMA2: byte 0 is the dictionary property, bytes 1 to 4 are
// ignored, bytes 5 to 12 the unpacked size. The decoding runs on liblzma's
// raw LZMA1 and LZMA2 decoders. Results use the LZMA SDK's codes.

#include "core/winport/WinTypes.h"

class CMyStream;

constexpr i32 kLzmaOk = 0;
constexpr i32 kLzmaErrorData = 1;
constexpr i32 kLzmaErrorMemory = 2;
constexpr i32 kLzmaErrorUnsupported = 4;
constexpr i32 kLzmaErrorInputEnd = 6;   // the source ended before the data did
constexpr i32 kLzmaErrorOutputEnd = 7;  // the output would pass the caller's limit
constexpr i32 kLzmaErrorWrite = 9;      // the target took fewer bytes than offered
constexpr u64 kLzmaNoLimit = ~0ull;

// Decode the source from its current position into the target, writing at
// most outputLimit bytes. kLzmaOk when the unpacked size has been produced
// (or, for an unknown size, the end marker reached); otherwise an error code
// above. Output written before a failure stays in the target.
i32 LzmaDecompressStream(CMyStream* source, CMyStream* target, u64 outputLimit = kLzmaNoLimit);
i32 Lzma2DecompressStream(CMyStream* source, CMyStream* target, u64 outputLimit = kLzmaNoLimit);
