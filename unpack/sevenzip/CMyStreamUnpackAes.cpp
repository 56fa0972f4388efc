/*
 * Decrypts in whole 16-byte blocks. Produce first hands out what is left in m_block, then decrypts
 * full blocks in place in the caller's buffer, and sends a remainder under 16 bytes through
 * m_block, which keeps the rest for the next call.
 */
#include "unpack/sevenzip/CMyStreamUnpackAes.h"

#include <cstring>

#include "unpack/sevenzip/SevenZipAes.h"

CMyStreamUnpackAes::CMyStreamUnpackAes(CMyStream* source, u64 sourceStart, u64 outputLimit, SevenZipAes* aes)
    : CMyStreamUnpack(source, sourceStart, outputLimit), m_aes(aes) {
    Restart();
}

CMyStreamUnpackAes::~CMyStreamUnpackAes() {
    delete m_aes;
    explicit_bzero(m_block, sizeof(m_block));
}

bool CMyStreamUnpackAes::ResetState() {
    m_blockFill = m_blockIndex = 0;
    m_aes->SetKey();
    m_aes->SetIv();
    return true;
}

u32 CMyStreamUnpackAes::Produce(u8* dst, u32 count) {
    u32 out = 0;
    while (out < count) {
        if (m_blockIndex < m_blockFill) {
            u32 n = m_blockFill - m_blockIndex;
            if (n > count - out) n = count - out;
            memcpy(dst + out, m_block + m_blockIndex, n);
            m_blockIndex += n;
            out += n;
            continue;
        }
        // Rounded down to whole blocks: with 40 bytes still wanted, 32 are decrypted in place,
        // then one block in m_block gives 8 and keeps 8.
        u32 want = (count - out) & ~15u;
        if (want != 0) {
            // Whole blocks straight into the caller's buffer.
            u32 got = ReadSource(dst + out, want) & ~15u;
            m_aes->Decrypt(dst + out, got);
            out += got;
            // A short read means the source has ended, so an incomplete block is dropped.
            if (got < want) break;
        } else {
            if (ReadSource(m_block, 16) != 16) break;
            m_aes->Decrypt(m_block, 16);
            m_blockFill = 16;
            m_blockIndex = 0;
        }
    }
    return out;
}
