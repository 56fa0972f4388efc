#pragma once
// LZMA and LZMA2 decoder streams of 7z folders.
// - CMyStreamUnpackLzma: LZMA on the resumable decoder of the codecs layer.
// - CMyStreamUnpackLzma1 / CMyStreamUnpackLzma2: LZMA and LZMA2 on
//   liblzma's raw decoders.
// The dictionary a stream asks for is cut to its output limit (no match can
// reach further back than the bytes produced) and refused above
// kMaxDictionary, so a small member cannot make the reader allocate a huge
// window.

#include <lzma.h>

#include "codecs/compress/LzmaStreamDecoder.h"
#include "unpack/sevenzip/CMyStreamUnpack.h"

constexpr u32 kSevenZipMaxDictionary = 1u << 30;

// The dictionary size a decoder needs for the given declared size and
// output limit; 0 when the declared size is above kSevenZipMaxDictionary
// and the limit does not bring it down.
u32 SevenZipEffectiveDictionary(u64 declared, u64 outputLimit);

class CMyStreamUnpackLzma : public CMyStreamUnpack {
public:
    // props: the coder's 5 property bytes (fewer: the stream delivers nothing).
    CMyStreamUnpackLzma(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props, u32 propCount);

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    LzmaStreamDecoder m_decoder;
    u8 m_props[5] = {};
    bool m_propsOk = false;
};

// liblzma raw decoding of one LZMA1 or LZMA2 filter.
class CMyStreamUnpackLzmaBase : public CMyStreamUnpack {
public:
    ~CMyStreamUnpackLzmaBase() override;

protected:
    CMyStreamUnpackLzmaBase(CMyStream* source, u64 sourceStart, u64 outputLimit, lzma_vli filter, const u8* props,
                            u32 propCount);
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    lzma_vli m_filter;
    u8 m_props[5] = {};
    u32 m_propCount = 0;
    lzma_stream m_stream = LZMA_STREAM_INIT;
    bool m_finished = false;
};

class CMyStreamUnpackLzma1 : public CMyStreamUnpackLzmaBase {
public:
    CMyStreamUnpackLzma1(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props, u32 propCount);
};

class CMyStreamUnpackLzma2 : public CMyStreamUnpackLzmaBase {
public:
    CMyStreamUnpackLzma2(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props, u32 propCount);
};
