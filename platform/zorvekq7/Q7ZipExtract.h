#pragma once
// Extraction of one ZIP member's data for the object scan.

#include "core/winport/WinTypes.h"

class CMyStream;

struct Q7ZipMember {
    u16 flags;
    u16 method;
    u32 crc;
    u64 compressedSize;
    u64 uncompressedSize;
    u8* extra;  // the local header's extra field (may be null)
    u32 extraLength;
};

// Decodes the member whose data starts at input's position into output with
// the ZIP entry reader (every method it knows; output capped at limit
// bytes). True when the whole member was decoded and its CRC-32 matches.
bool Q7ExtractZipMember(CMyStream* input, const Q7ZipMember* member, u64 limit, CMyStream* output);
