#pragma once
// Turns a stream that holds a gzip member or a bzip2 stream into one that
// holds the unpacked bytes; any other stream is left as it is.

#include "streams/stream/CMyStream.h"

constexpr u64 kUnpackNoLimit = ~0ull;

// Returns the stream that now holds the data: the target (truncated to the
// unpacked size and positioned at 0) when something was unpacked, the source
// (positioned at 0) when it is not compressed, and null when compressed data
// fails to decode or passes outputLimit bytes, so a damaged archive is never
// taken for plain data. Data after a complete gzip member is left out: the
// members before it are kept, as gzip keeps them. Neither stream is closed; after a failure the
// target's content is undefined.
CMyStream* UnpackIfCompressed(CMyStream* source, CMyStream* target, u64 outputLimit = kUnpackNoLimit);
