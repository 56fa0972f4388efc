#pragma once
// PPMd decoder stream of 7z folders: the variant H model that RAR's PPMd
// blocks use, behind 7z's range decoder. Properties: the model order (one
// byte) and its memory (4 bytes); the stream ends after the coder's unpack
// size, as 7z writes no end marker of its own.

#include "unpack/rar/RarPpmModel.h"
#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackPpmd : public CMyStreamUnpack, private CPpmByteSource {
public:
    // props: order and memory as 7z writes them (5 bytes).
    CMyStreamUnpackPpmd(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props, u32 propCount);

    // True when 7z's properties name a model this decoder makes.
    static bool PropertiesUsable(const u8* props, u32 propCount);

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    u8 NextByte() override;

    CRAR_PPMModel m_model;
    u32 m_order = 0;
    u32 m_memory = 0;
    bool m_failed = false;  // the model went wrong: the data ends here
};
