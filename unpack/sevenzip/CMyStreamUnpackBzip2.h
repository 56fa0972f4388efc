#pragma once
// bzip2 decoder stream of 7z folders, through libbz2. Streams that follow
// one another in the input decode as one, as bzip2 does.

#include <bzlib.h>

#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackBzip2 : public CMyStreamUnpack {
public:
    CMyStreamUnpackBzip2(CMyStream* source, u64 sourceStart, u64 outputLimit);
    ~CMyStreamUnpackBzip2() override;

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    bool StartStream();

    bz_stream m_stream{};
    bool m_live = false;      // m_stream holds library state
    bool m_finished = false;  // a stream ended and no input follows, or an error
};
