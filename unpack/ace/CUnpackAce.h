#pragma once
// CUnpackAce: the items of an ACE archive (format versions 1.0 and 2.0),
// found behind a stub when "**ACE**" starts within the first 2048 bytes,
// and their extraction: stored, LZ77 (1.0) and the blocked coder of 2.0
// with its delta and x86 filters, sound and picture modes, decrypting items
// stored with a password. Extraction gives out the CRC-32 register of the
// bytes written (no final inversion, as the header stores it) for the
// handle to compare.
//
// Reads untrusted archives: headers are capped at 32779 bytes and must pass
// their CRC, reads never pass an item's packed size, tables and buffers are
// never left, and a later item that needs a larger dictionary grows the
// window (or is refused when it continues a solid run).

#include "unpack/frame/CUnpack.h"

struct AceState;

class CUnpackAce : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    explicit CUnpackAce(CMyStream* input);
    // Frees the window and the state, wiping the key block.
    ~CUnpackAce() override;

    // 0 when the main header was found (the listing ends quietly at the
    // first header that cannot be read or fails its CRC); -2 without it.
    i32 Open(u64* count) override;
    // 0 with *crc the CRC-32 register of the bytes written; -2 bad index,
    // failed seek, a dictionary that cannot be had or a damaged stream; -10
    // short write; -18 past the output limit; -24 an encrypted item without
    // a password.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // The decoding engine, used by the extraction loop: fills dest with at
    // most room bytes of the current item; 0 ends the item.
    u32 DecodeChunk(u8* dest, u32 room);

private:
    bool ReadHeader(u8* header);
    bool FindMainHeader(u8* header);
    i32 ExtractItem(CMyStream* output);
    i32 StartItem();
    // At most count packed bytes of the current item, decrypted.
    u32 ReadPacked(u8* dest, u32 count);

    AceState* m_state;
};
