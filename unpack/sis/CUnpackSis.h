#pragma once
// CUnpackSis: the files of a Symbian installation file (type 30). File
// records are read where the header points; a record in several languages
// gives one item per language ("name_0", "name_1", ...). Data is stored or
// zlib-compressed.
//
// Reads untrusted files: every record, name and data range is checked
// against the file size before it is read.

#include "unpack/frame/CUnpack.h"

class CUnpackSis : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    static constexpr u32 kMaxNameBytes = 65536;

    explicit CUnpackSis(CMyStream* input) : CUnpackT(input) {}
    // 0 after the last record; -2 for a file of 67 bytes or less or any
    // structural fault (the items appended before it stay).
    i32 Open(u64* count) override;
    // *crc = 0. -2 for a bad index, an empty item, damaged data or a short
    // copy; -18 when the item is larger than the output limit; -10 for a
    // short write.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

private:
    bool ReadAt(u64 position, void* buffer, u32 length);
    i32 ListRecords(u64* count);
};
