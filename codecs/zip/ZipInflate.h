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
