#pragma once
// First volumes of two multi-volume formats that carry ZIP central headers:
// EllTech (type 2, "ETCP" header and a table of 46-byte central headers) and
// Inner Media (type 4, one central header at the start). Listed only: the
// handle never extracts multi-volume types.

#include "unpack/zip/CUnZipVar.h"

class CUnETMV : public CUnZipVar {
public:
    explicit CUnETMV(CMyStream* input) : CUnZipVar(input) {}
    // 0 with the members of volume 1; -2 for a bad header or volume number.
    i32 Open(u64* count) override;
};

class CUnIMMV : public CUnZipVar {
public:
    explicit CUnIMMV(CMyStream* input) : CUnZipVar(input) {}
    // 0 with the one member; -2 otherwise.
    i32 Open(u64* count) override;
};
