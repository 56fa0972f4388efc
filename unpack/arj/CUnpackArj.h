#pragma once
// CUnpackArj: the entries of an ARJ archive, plain or behind an executable
// stub (archive at offset 21476), and extraction of files stored with
// method 0 (stored), 1 to 3 (static Huffman blocks over a 26624-byte
// window) and 4 (fastest). Extraction gives out the CRC-32 of the bytes
// written; the handle compares it with the header's.
//
// Reads untrusted archives: names are cut at 16383 bytes, entries whose
// data would end past the stream are not listed, decoders read no further
// than an entry's packed size and write no more than the output limit.

#include "unpack/frame/CUnpack.h"

class CUnpackArj : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackArj(CMyStream* input) : CUnpackT(input) {}

    // 0 at the end header; -2 for a file that is no ARJ archive, a short or
    // wrong header or a failed seek (the entries listed before stay, but no
    // count is given out).
    i32 Open(u64* count) override;
    // 0; -2 bad index or seek; -10 short write; -18 past the output limit;
    // -33 damaged Huffman data or a read failure; 105 stored data that ends
    // early. *crc gets the CRC-32 of the bytes written.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

private:
    i32 DecodeItem(const ZIPLIBITEM32& item);
    i32 CopyStored(u64 size);
    void DecodeHuffman(u64 packedSize, u64 size);
    void DecodeFastest(u64 packedSize, u64 size);
    void WriteOutput(const u8* data, u32 count);

    CMyStream* m_output = nullptr;
    u32 m_crc = 0;
    u64 m_written = 0;
};
