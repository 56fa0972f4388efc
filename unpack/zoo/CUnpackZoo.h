#pragma once
// CUnpackZoo: the members of a ZOO archive (type 9), found by following the
// chain of directory entries (tag 0xFDC4A7DC); members are stored,
// LZW-compressed (method 1) or LZH-compressed (method 2, the static
// Huffman blocks of LHA's -lh5- with an 8 KiB window). Extraction gives out
// the CRC-16 of the bytes written for the handle to compare.
//
// Reads untrusted archives: the entry chain must move forward, names stay
// within their fields, decoders stop at the end of the data and at the
// output limit.

#include "unpack/frame/CUnpack.h"

class CUnpackZoo : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackZoo(CMyStream* input) : CUnpackT(input) {}
    // 0 at the end of the directory; -2 for a failed seek, a short read, a
    // wrong tag or an entry chain that does not move forward (the members
    // listed before stay).
    i32 Open(u64* count) override;
    // -2 for a bad index or a failed seek; -34 for an unknown method; -10
    // for a short write; -18 past the output limit; 105 for a stored member
    // whose data ends early; else 0. *crc gets the CRC-16 of the output.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Decodes packedSize bytes from the archive's current position with
    // the method into m_output; *crc16 gets the CRC-16 of what was written.
    i32 Decode(u32 method, u64 packedSize, u16* crc16);

private:
    i32 WriteOutput(const u8* data, u32 length);
    i32 CopyStored(u64 packedSize);
    i32 DecodeLzw(u64 packedSize);
    i32 DecodeLzh(u64 packedSize);

    CMyStream* m_output = nullptr;
    u16 m_crc = 0;
    u64 m_written = 0;
};

// CRC-16 register (reflected polynomial 0xA001) after the bytes.
u16 Crc16ArcUpdate(const void* data, u64 length, u16 crc);
