#pragma once
// CUnpackBzip2: a single bzip2 stream (type 23) shown as one item named
// "unnamed". Its real size is known only after decompression; the listing
// gives an estimate of twice the packed size.

#include "unpack/frame/CUnpack.h"

class CUnpackBzip2 : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    explicit CUnpackBzip2(CMyStream* input) : CUnpackT(input) {}
    // Always 0 with one item.
    i32 Open(u64* count) override;
    // -7 for a bad index; -33 when the data position cannot be reached or
    // the stream is damaged or cut short; -10 for a short write; -18 when
    // the output would pass the limit. No CRC is given out.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;
};
