#pragma once
// CUnZipVar: base of the small formats read on the ZIP frame (gzip, LBR,
// DWC and two multi-volume formats). Each replaces only the listing: its
// items carry ZIP-style method, sizes and CRC, and a data offset that points
// at the member data itself (no local header), so the ZIP entry codec
// decodes them. They neither add nor remove items (-32).

#include "unpack/zip/CUnZip.h"

class CUnZipVar : public CUnZip {
public:
    explicit CUnZipVar(CMyStream* input) : CUnZip(input, 0) {}

    // -33 for an index without an item (the current item becomes none);
    // else the member data at the item's offset through the entry codec.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
    i32 DeleteItem(u64, u64*) override { return kUnpackNotSupported; }
    i32 AddItem(CMyStream*, const wchar_t*, const u64*, const char*, u64*, u32) override {
        return kUnpackNotSupported;
    }

protected:
    // Appends a stored-style record (no private or attached data).
    bool AppendMember(const char* name, u32 method, u32 crc, u64 packedSize, u64 size, u64 dataOffset,
                      u32 attributes, u32 internalAttributes);
};
