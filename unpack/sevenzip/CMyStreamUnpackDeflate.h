#pragma once
// Deflate decoder stream of 7z folders: raw deflate data through zlib.

#include <zlib.h>

#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackDeflate : public CMyStreamUnpack {
public:
    CMyStreamUnpackDeflate(CMyStream* source, u64 sourceStart, u64 outputLimit);
    ~CMyStreamUnpackDeflate() override;

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    z_stream m_stream{};
    bool m_live = false;
    bool m_finished = false;
};
