#pragma once
// 7zAES decoder stream: the source decrypted with AES-256-CBC. Each stream
// has its own state (a folder may encrypt several pack streams, each with
// its own chaining), keyed by the 7z reader. Input is taken in whole
// 16-byte blocks; a tail shorter than a block ends the stream.

#include "unpack/sevenzip/CMyStreamUnpack.h"

class SevenZipAes;

class CMyStreamUnpackAes : public CMyStreamUnpack {
public:
    // Takes ownership of aes, keyed for this coder (a restart rewinds it to
    // the coder's vector); it is wiped and freed with the stream.
    CMyStreamUnpackAes(CMyStream* source, u64 sourceStart, u64 outputLimit, SevenZipAes* aes);
    ~CMyStreamUnpackAes() override;

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    SevenZipAes* m_aes;
    u8 m_block[16];  // a decrypted block not yet delivered
    u32 m_blockFill = 0;
    u32 m_blockIndex = 0;
};
