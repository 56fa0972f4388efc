#pragma once
// CUnGz: a gzip file (type 13) as an archive of one item, its first member.
// The member is decoded as a ZIP deflate entry; CRC and size come from the
// last 8 bytes of the file.

#include "unpack/zip/CUnZipVar.h"

class CUnGz : public CUnZipVar {
public:
    explicit CUnGz(CMyStream* input) : CUnZipVar(input) {}
    // 0 with one item; -2 for a short or broken header, -26 for an
    // encrypted one (flag bit 5). *count is always written.
    i32 Open(u64* count) override;
};
