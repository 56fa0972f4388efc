#pragma once
// CUnpackTar: the members of a tar archive (type 12), found by walking the
// 512-byte headers; member data is stored and copied out as it is. Every
// header is a member: link entries, long-name and extended-header records
// of the tar dialects are listed under their own header names.
//
// Reads untrusted archives: sizes are parsed from bounded octal fields and
// the walk stops when a header position would wrap.

#include "unpack/frame/CUnpack.h"

class CUnpackTar : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    explicit CUnpackTar(CMyStream* input) : CUnpackT(input) {}
    // 0 at the end-of-archive header; -2 when a header cannot be read, a
    // name is empty or the next header position would wrap (the members
    // listed before stay).
    i32 Open(u64* count) override;
    // -7 for a bad index; else the result of CopyStoredItem (no CRC).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
};

// The octal number at the start of a header field of length bytes:
// leading white space and a sign are allowed, the digits stop at the first
// byte that is not one. 0 when there are none.
u64 TarParseOctalField(const u8* field, u32 length);
