#pragma once
// CUnLBR: a CP/M library file of the Novosielski format (type 17): a
// directory of 32-byte entries in 128-byte sectors, members stored. Each
// item's CRC field holds the member's 16-bit CRC (CRC-16/XMODEM); Extract
// hands out that CRC of the bytes copied, so the handle's check compares
// like with like.

#include "unpack/zip/CUnZipVar.h"

class CUnLBR : public CUnZipVar {
public:
    explicit CUnLBR(CMyStream* input) : CUnZipVar(input) {}
    // 0 with the active members; -2 when the first entry is not the
    // directory's own or the directory is cut short (items kept).
    i32 Open(u64* count) override;
    // Copies the stored member; *crc gets its CRC-16 when the entry carries
    // one (a zero CRC field means none: 0, no check).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
};

// Removes from the end of text every character that is in set, stopping at
// the first that is not.
void TrimTrailingChars(char* text, const char* set);
