#pragma once
// CUnpackZ: a file in the Unix compress format (".Z", magic 1F 9D) as an
// archive of one item named "unnamed", decoded with the format's LZW (code
// widths 9 up to the header's maximum of at most 16 bits, block mode with
// the clear code 256). The listed size is an estimate.
//
// Reads untrusted files: codes beyond the table and strings longer than
// the table end the decoding with -25; output stops at the output limit.

#include "unpack/frame/CUnpack.h"

class CUnpackZ : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    explicit CUnpackZ(CMyStream* input);
    ~CUnpackZ() override;
    // 0 with one item; -2 when fewer than 3 bytes can be read.
    i32 Open(u64* count) override;
    // -7 for a bad index; else Decode's result. No CRC is given out.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Decodes the whole stream into output: 0; -1 without the magic or for
    // a maximum width above 16; -11 when reading fails; -25 for a code
    // beyond the next free one; -10 for a short write; -18 past the output
    // limit; 108 when the tables cannot be allocated.
    i32 Decode(CMyStream* output);

private:
    u8* m_input8 = nullptr;   // 8192-byte input buffer
    u8* m_output8 = nullptr;  // 8192-byte output buffer
    u8* m_suffix = nullptr;   // 65536 suffixes, then the decode stack
    u16* m_prefix = nullptr;  // 65536 prefixes
};
