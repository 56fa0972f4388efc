/*
 * Keys a pair of SHA-1 contexts for HMAC, finishes them, and stretches a password into key bytes
 * with PBKDF2. The message goes into the inner context alone; the outer one holds just its key pad
 * until HmacSha1Final feeds it the inner digest. A pair must therefore be keyed first, then fed,
 * and finished once.
 */
#include "codecs/zip/ZipHmac.h"

#include <cstring>

namespace {

constexpr u32 kShaBlock = 64;

}  // namespace

void HmacSha1Init(CMsgDigest* inner, CMsgDigest* outer, const u8* key, u64 keyLength) {
    u8 pad[kShaBlock];
    // The zeros pad a short key to the 64-byte block; a hashed key fills 20 bytes and leaves 44
    // zero.
    memset(pad, 0, sizeof(pad));
    if (keyLength > kShaBlock) {
        CMsgDigest d;
        d.Init(CMsgDigest::kSha1);
        d.Update(key, keyLength);
        d.Final();
        memcpy(pad, d.m_digest, kHmacSha1Size);
    } else if (keyLength != 0) {
        memcpy(pad, key, keyLength);
    }
    for (u32 i = 0; i < kShaBlock; i++) pad[i] ^= 0x36;
    inner->Init(CMsgDigest::kSha1);
    inner->Update(pad, kShaBlock);
    // 0x36 ^ 0x5C turns the inner pad into the outer one.
    for (u32 i = 0; i < kShaBlock; i++) pad[i] ^= 0x36 ^ 0x5C;
    outer->Init(CMsgDigest::kSha1);
    outer->Update(pad, kShaBlock);
    memset(pad, 0, sizeof(pad));
}

void HmacSha1Final(CMsgDigest* inner, CMsgDigest* outer, u8* out, u64 length) {
    inner->Final();
    outer->Update(inner->m_digest, kHmacSha1Size);
    outer->Final();
    if (length > kHmacSha1Size) length = kHmacSha1Size;
    memcpy(out, outer->m_digest, length);
}

void Pbkdf2HmacSha1(const u8* password, u64 passwordLength, const u8* salt, u64 saltLength,
                    i32 iterations, u8* out, u64 outLength) {
    if (outLength == 0) return;
    if (iterations < 1) iterations = 1;
    // The keyed state is made once; each HMAC starts from a copy of it, a
    // plain value: nothing is allocated per round (libcrypto's PBKDF2
    // duplicates its HMAC context on the heap twice a round).
    CMsgDigest keyedInner, keyedOuter;
    HmacSha1Init(&keyedInner, &keyedOuter, password, passwordLength);
    u32 blockIndex = 1;
    while (outLength != 0) {
        // The block number goes in big-endian and starts at 1, so the first block hashes the salt,
        // then 0, 0, 0, 1.
        u8 counter[4] = {u8(blockIndex >> 24), u8(blockIndex >> 16), u8(blockIndex >> 8),
                         u8(blockIndex)};
        CMsgDigest inner = keyedInner, outer = keyedOuter;
        inner.Update(salt, saltLength);
        inner.Update(counter, 4);
        u8 u[kHmacSha1Size], block[kHmacSha1Size];
        HmacSha1Final(&inner, &outer, u, kHmacSha1Size);
        memcpy(block, u, kHmacSha1Size);
        // The HMAC over the salt counts as the first iteration, so 1000 iterations run this loop
        // 999 times.
        for (i32 i = 1; i < iterations; i++) {
            inner = keyedInner;
            outer = keyedOuter;
            inner.Update(u, kHmacSha1Size);
            HmacSha1Final(&inner, &outer, u, kHmacSha1Size);
            for (u32 j = 0; j < kHmacSha1Size; j++) block[j] ^= u[j];
        }
        // The last block may be cut short: 66 bytes come out as 20, 20, 20 and 6.
        u64 take = outLength < kHmacSha1Size ? outLength : kHmacSha1Size;
        memcpy(out, block, take);
        out += take;
        outLength -= take;
        blockIndex++;
    }
}
