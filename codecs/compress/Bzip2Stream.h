#pragma once
// Whole-stream bzip2 compression and decompression between streams, through
// the bzip2 library (and, for the headerless NSIS variant, the decoder of
// CBzip2HeaderlessDecoder). Results are the bzip2 library's codes: 4 (stream
// end) is success, everything else is failure.

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

class CMyStream;

constexpr i32 kBzip2StreamEnd = 4;        // success
constexpr i32 kBzip2SequenceError = -1;   // no progress for many calls, or data after the stream end
constexpr i32 kBzip2WriteError = -6;      // the target took fewer bytes than offered
constexpr i32 kBzip2UnexpectedEnd = -7;   // the source ended inside the stream
constexpr i32 kBzip2OutputLimit = -8;     // decoding would pass the caller's output limit
constexpr u64 kBzip2NoLimit = ~0ull;

// Compresses the source from its current position to its end into the
// target (callers pass work factor 30, block size 9, verbosity 0). Returns
// kBzip2StreamEnd, kBzip2WriteError when the target refused bytes, -1 when
// the call limit was reached, or the library's error code.
i32 Bzip2CompressSeq(CSeqRead* source, CSeqWrite* target, i32 workFactor, i32 blockSize, i32 verbosity);
i32 Bzip2CompressStream(CMyStream* source, CMyStream* target, i32 workFactor, i32 blockSize, i32 verbosity);

// Decompresses a bzip2 stream (headerless: the NSIS variant) into the
// target, writing at most outputLimit bytes; streams that follow one another
// (as parallel compressors write them) decode as one, as bzip2 does. The
// third argument is not used. Returns kBzip2StreamEnd when the last stream
// ended and nothing follows it; kBzip2SequenceError when other data follows
// it or the library stops making progress; kBzip2UnexpectedEnd when the
// source ended first; kBzip2WriteError, kBzip2OutputLimit, or the library's
// data, magic and memory errors. Output written before a failure stays in
// the target.
i32 Bzip2DecompressSeq(CSeqRead* source, CSeqWrite* target, i32 unused, i32 verbosity, bool headerless,
                       u64 outputLimit = kBzip2NoLimit);
i32 Bzip2DecompressStream(CMyStream* source, CMyStream* target, i32 unused, i32 verbosity, bool headerless,
                          u64 outputLimit = kBzip2NoLimit);
