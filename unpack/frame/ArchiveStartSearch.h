#pragma once
// Where an archive begins inside other bytes, as the common unpackers find
// one: unzip and bsdtar read a ZIP behind any amount of leading bytes, and
// 7z searches the first 8 MiB of a file it does not know for the start of
// any archive it opens (gzip, bzip2, zstd, xz, tar, LHA, ARJ, 7-Zip, RAR,
// CAB, cpio, ZIP). A start counts only where such an unpacker would open
// it: short signatures stand in other data by chance, so their headers are
// checked further (a gzip member must inflate, a tar header must add up),
// and formats none of them opens behind leading bytes (.Z, ar) are left
// alone.

#include "core/winport/WinTypes.h"

// How far into a file 7z looks for the start of an archive; beyond it only
// a ZIP (found through its end record) is opened.
constexpr u64 kArchiveSearchReach = u64{8} << 20;

// Bytes a caller that searches a stream piece by piece keeps unjudged at a
// piece's end until more arrive: every header check fits in them, or says
// it needs more (kArchiveStartUndecided).
constexpr u32 kArchiveSearchCarry = 1024;

enum ArchiveStartResult {
    kArchiveStartNone = 0,       // no archive starts in the bytes
    kArchiveStartFound = 1,      // one starts at *at
    kArchiveStartUndecided = 2,  // what starts at *at is judged only with more bytes
};

// Searches bytes (which stand at offset in their file or stream) for the
// first archive start. complete: nothing follows the bytes, so a header cut
// short is no archive. A start past the last kArchiveSearchCarry bytes of
// an incomplete piece may still be missed: the caller judges those again
// with what follows.
ArchiveStartResult FindArchiveStart(const u8* bytes, u32 length, u64 offset, bool complete, u32* at);
