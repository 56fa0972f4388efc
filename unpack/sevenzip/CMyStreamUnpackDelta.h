#pragma once
// Delta filter of 7z folders, decoding direction: each byte is stored as its
// difference to the byte a fixed distance (1 to 256) before it.

#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackDelta : public CMyStreamUnpack {
public:
    // props: one byte, the distance minus 1 (none: distance 1).
    CMyStreamUnpackDelta(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props, u32 propCount);

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    u32 m_distance;
    u8 m_history[256] = {};  // the last m_distance bytes delivered, as a ring
    u32 m_position = 0;      // ring index of the next byte
};
