#pragma once
// Makes binary patches in the BSDIFF40 layout (see BsPatch.h) with the bsdiff
// 4 algorithm: suffix-sorted old data, approximate matches extended forwards
// and backwards, differences and unmatched bytes in separate blocks.

#include "core/winport/WinTypes.h"

class CMyStream;

// Writes a patch that turns the old data into the new data (both read from
// their current positions to their ends) at the patch stream's current
// position: magic (null counts as empty), extraLength bytes of extraHeader,
// the three lengths, then the bzip2 blocks. Returns 0, or -1 when an input is
// 2^31 bytes or more, memory runs out, or compressing or writing fails.
// Works in memory: old and new data plus two 32-bit integers per old byte.
i32 BsDiff(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic,
           const u8* extraHeader, u32 extraLength);
// BsDiff with "BSDIFF40" and no extra header.
i32 BsDiffStd(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch);
// The same patch without magic and with the three blocks stored plain
// (uncompressed): the form the database containers carry inside their own
// packed sections.
i32 BsDiffPlain(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch);
