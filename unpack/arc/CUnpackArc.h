#pragma once
// CUnpackArc: the entries of an ARC archive (type 10): stored, packed (run
// lengths), squeezed (Huffman tree and run lengths), crunched (12-bit LZW
// and run lengths) and squashed (13-bit LZW). Extraction gives out the
// CRC-16 of the bytes produced for the handle to compare.
//
// Reads untrusted archives: names stay within their 13-byte field, entries
// whose data runs past the stream are not listed, squeezed trees are read
// only inside their node table and LZW chains only inside their stack.

#include "unpack/frame/CUnpack.h"

class CUnpackArc : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackArc(CMyStream* input) : CUnpackT(input) {}
    // 0 at the end marker or where the next entry would start past the
    // stream; -2 for a short header or a failed seek (the entries listed
    // before stay).
    i32 Open(u64* count) override;
    // -2 for a bad index or a failed seek; then the decoding's result (see
    // Decode). *crc gets the CRC-16 (squeezed file: the byte sum) of the
    // bytes produced, also after a failure.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Decodes packedSize bytes from the input's current position with the
    // decoding kind (0 stored, 1 packed, 2 squeezed, 6 crunched, 7
    // squashed) into the output. 0; -1 squeezed tree of more than 256
    // nodes or damaged; -3 crunched data not made with 12 bits; -10 short
    // write; -18 past the output limit; -25 bad LZW code; -34 other kinds.
    i32 Decode(u32 kind, u64 packedSize);

protected:
    // Squeezed single file: the squeezed decoding with a 16-bit byte sum.
    i32 UnsqueezeFile(u64 packedSize);
    i32 Unsqueeze();

    bool m_squeezedFile = false;  // the item is a squeezed single file
    CMyStream* m_output = nullptr;
    u16 m_check = 0;  // CRC-16, or the byte sum of a squeezed file

private:
    static constexpr u32 kOutputSize = 8192;
    i32 ReadPackedByte();  // next packed byte, -1 at the end of the item's data
    i32 PutByte(u8 b);
    i32 PutRle(u8 b);
    i32 Flush();
    i32 Uncrunch();
    i32 Unsquash();
    i32 DecodeLzw(u32 maxBits, bool rle);

    u64 m_packedLeft = 0;
    bool m_inputFailed = false;
    bool m_sum = false;  // byte sum instead of the CRC-16
    u8 m_buffer[kOutputSize];
    u32 m_fill = 0;
    u64 m_written = 0;
    u64 m_sizeLeft = ~0ull;  // unpacked bytes the item may still give out
    // Run-length expansion state
    bool m_rleCount = false;
    u8 m_rleLast = 0;
};
