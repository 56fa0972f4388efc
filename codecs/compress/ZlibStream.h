#pragma once
// zlib-format (RFC 1950) compression and decompression between streams,
// through the zlib library with its default window and memory settings.
// Both read the source from its current position and write the target at
// its current position; neither seeks the target.

#include "core/winport/WinTypes.h"

class CMyStream;

constexpr i32 kZlibWriteFailed = -10;  // the target took fewer bytes than offered
constexpr u32 kZlibNoLimit = 0xFFFFFFFFu;

// Unpacks one zlib stream, writing at most outputLimit bytes. 0 when the
// stream ended; -3 when the data is damaged, a preset dictionary is asked
// for, the source ended first, or the limit was reached first (exactly
// outputLimit bytes are then written); -2 or -4 when zlib's state or memory
// failed; kZlibWriteFailed; or inflateInit's error code. Bytes after the
// stream's end are left unread or ignored.
i32 InflateStream(CMyStream* source, CMyStream* target, u32 outputLimit);

// Compresses the rest of the source into one zlib stream (level as zlib
// takes it, -1 for its default). 0 when all of the source was compressed;
// -1 when the source gave no data (nothing is written, not even a header);
// -2 when compression failed; kZlibWriteFailed; or deflateInit's error code.
i32 DeflateStream(CMyStream* source, CMyStream* target, i32 level);
