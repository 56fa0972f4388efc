#pragma once
// The converter record of one registered character set (internal to the
// registry and its decoders).

#include "core/winport/WinTypes.h"

enum CharsetKind : u32 {
    kCharsetTable,
    kCharsetUcs1,
    kCharsetUcs2Internal,
    kCharsetUcs4Internal,
    kCharsetUtf8,
    kCharsetUtf16,
    kCharsetUcs2,
    kCharsetUcs4,
    kCharsetUtf7,
    kCharsetGb18030,
    kCharsetEuc,
    kCharsetIso2022Jp,
    kCharsetIso2022Jp2,
    kCharsetIso2022Kr,
    kCharsetIso2022Cn,
};

struct CharsetConverter {
    const char* name;
    u32 kind;
    u32 width;             // table sets: 7, 8, 14 or 16
    const u8* entries;     // width 7/8: 128/256 little-endian u16
    const u8* rows[256];   // width 14/16: the row of each first byte, or null
    // EUC composites: sets 0 to 3 and the bytes that precede sets 2 and 3.
    const CharsetConverter* sets[4];
    u8 prefix[4][2];
    u8 prefixLength[4];
};

// Entry of a table set (width 7/8: by byte; 14/16: by row and second byte).
inline u16 TableEntry(const u8* p, u32 index) { return static_cast<u16>(p[2 * index] | p[2 * index + 1] << 8); }

// Decoders of the non-table kinds (CharsetDecoders.cpp).
i32 DecodeAlgorithmic(const CharsetConverter* c, const u8* bytes, u32 count, u16* out, u32 capacity, u32* written,
                      u16 replacement);
i32 DecodeTableSet(const CharsetConverter* c, const u8* bytes, u32 count, u16* out, u32 capacity, u32* written,
                   u16 replacement);
// The registry's set of a canonical name, or null (CharsetRegistry.cpp).
const CharsetConverter* FindCanonicalCharset(const char* name);

// Start and end of the generated table file embedded in the library.
extern "C" const u8 kCharsetTableBlob[];
extern "C" const u8 kCharsetTableBlobEnd[];
