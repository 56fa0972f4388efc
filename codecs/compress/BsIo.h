#pragma once
// Stream helpers of the binary diff and patch: whole bzip2 streams from the
// source's current position to its end, and whole contents read into memory.

#include "core/winport/WinTypes.h"

class CMyStream;

// Compresses the rest of source (block size 9, work factor 30) into target.
// Returns 0, or -1 when the library or a target write fails.
i32 BsBzip2Compress(CMyStream* source, CMyStream* target);

// Decompresses one bzip2 stream that fills the rest of source exactly into
// target. Returns 0 when the stream ended with the source; -1 for bad data,
// a source that ends early or continues after the stream, or a target that
// takes fewer bytes than offered (a size-capped target is the output limit).
i32 BsBzip2Decompress(CMyStream* source, CMyStream* target);

// Reads the source from its current position to its end into a malloc block
// (at least one byte long, so it is never null on success) that the caller
// frees; its length goes to *length. Null when the rest is larger than
// maxLength, the size is unknown, or reading or allocating fails.
u8* BsReadRest(CMyStream* source, u64 maxLength, u32* length);
