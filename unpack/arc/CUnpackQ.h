#pragma once
// CUnpackQ: a single squeezed file (type 19: the bytes 0x76 0xFF, a 16-bit
// sum of the unpacked bytes, the zero-terminated name, then squeezed data
// to the end). One item; extraction gives out the byte sum.

#include "unpack/arc/CUnpackArc.h"

class CUnpackQ : public CUnpackArc {
public:
    explicit CUnpackQ(CMyStream* input) : CUnpackArc(input) { m_squeezedFile = true; }
    // 0 with one item; -2 when the sum or the name cannot be read or the
    // name has no zero byte within 260 bytes.
    i32 Open(u64* count) override;
};
