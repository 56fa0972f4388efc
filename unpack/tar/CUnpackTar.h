#pragma once
// CUnpackTar: the members of a tar archive (type 12), found by walking the
// 512-byte headers; member data is stored and copied out as it is. Every
// header is a member: link entries, long-name and extended-header records
// of the tar dialects are listed under their own header names.
//
// The archive is read through a window of large blocks: the headers of small
// members come from the block that holds them, and members extracted in
// order are read straight on, without a seek per member.
//
// Reads untrusted archives: sizes are parsed from bounded octal fields and
// the walk stops when a header position would wrap.

#include "unpack/frame/CUnpack.h"

class CUnpackTar : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    explicit CUnpackTar(CMyStream* input) : CUnpackT(input) {}
    ~CUnpackTar() override;
    // 0 at the end-of-archive header; -2 when a header cannot be read, a
    // name is empty or the next header position would wrap (the members
    // listed before stay).
    i32 Open(u64* count) override;
    // -7 for a bad index, -18 when the member is larger than the output
    // limit, -33 when the archive ends inside the member (what was there is
    // written), -10 for a short write.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

private:
    // The bytes of the archive from offset on that the window holds: when it
    // holds fewer than need of them, it is refilled from offset with at most
    // want bytes (fewer at the end; 0 on failure). *data points at them.
    u32 WindowAt(u64 offset, u32 need, u32 want, const u8** data);

    u8* m_window = nullptr;
    u64 m_windowStart = 0;
    u32 m_windowLength = 0;
};

// The octal number at the start of a header field of length bytes:
// leading white space and a sign are allowed, the digits stop at the first
// byte that is not one. 0 when there are none.
u64 TarParseOctalField(const u8* field, u32 length);
