#pragma once
// CUnDWC: a DWC archive (type 18), directory and trailer at the end of the
// file. Listed only: the type's flags lack the extraction bit.

#include "unpack/zip/CUnZipVar.h"

class CUnDWC : public CUnZipVar {
public:
    explicit CUnDWC(CMyStream* input) : CUnZipVar(input) {}
    // 0 with the entries (none for a count of 0); -2 for a bad trailer, a
    // negative count, a directory before the start or a short entry (items
    // before it kept).
    i32 Open(u64* count) override;
};
