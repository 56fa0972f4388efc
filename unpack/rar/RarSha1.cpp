/*
 * Computes SHA-1 over data that arrives in pieces. Update gathers bytes in a 64-byte buffer and
 * passes full blocks to Transform, which folds them into the five state words; Final feeds the
 * padding through Update and copies those words out. Init has to run before the first Update, and
 * again before a finished context is reused, because Final leaves the padded state behind.
 */
#include "unpack/rar/RarSha1.h"

#include <cstring>

namespace {

inline u32 Rol(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

// The rounds have no branch worth covering; in the fuzz build the tracing of
// their comparisons made the 262,144-round key derivation of every encrypted
// item several times slower.
#if defined(__clang__)
#define RAR_SHA1_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define RAR_SHA1_NO_COVERAGE
#endif

// Compresses one block. With writeBack the block receives W[64..79].
RAR_SHA1_NO_COVERAGE void Transform(u32 state[5], u8* block, bool writeBack) {
    u32 w[80];
    for (int i = 0; i < 16; i++)
        w[i] = u32(block[4 * i]) << 24 | u32(block[4 * i + 1]) << 16 | u32(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        u32 t = Rol(a, 5) + f + e + k + w[i];
        e = d, d = c, c = Rol(b, 30), b = a, a = t;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
    if (writeBack)
        for (int i = 0; i < 16; i++) {
            u32 v = w[64 + i];
            block[4 * i] = u8(v), block[4 * i + 1] = u8(v >> 8), block[4 * i + 2] = u8(v >> 16),
                      block[4 * i + 3] = u8(v >> 24);
        }
}

}  // namespace

void CRAR_Sha1::Init() {
    state[0] = 0x67452301, state[1] = 0xEFCDAB89, state[2] = 0x98BADCFE, state[3] = 0x10325476;
    state[4] = 0xC3D2E1F0;
    bitCount = 0;
    memset(buffer, 0, sizeof(buffer));
}

void CRAR_Sha1::Update(u8* data, u32 length, bool inputPreserving) {
    u32 used = u32(bitCount >> 3) & 63;
    bitCount += u64(length) << 3;
    u32 i = 0;
    if (used + length > 63) {
        // The first block goes through the buffer even when used is 0, so these leading bytes of
        // data are not overwritten in either mode. With used 0 and length 200, bytes 0 to 63 take
        // this way, 64 to 191 are compressed from data directly, and 8 wait for the next call.
        i = 64 - used;
        memcpy(buffer + used, data, i);
        Transform(state, buffer, false);
        for (; i + 63 < length; i += 64) {
            if (inputPreserving) {
                u8 copy[64];
                memcpy(copy, data + i, 64);
                Transform(state, copy, false);
            } else {
                Transform(state, data + i, true);
            }
        }
        used = 0;
    }
    if (length > i) memcpy(buffer + used, data + i, length - i);
}

void CRAR_Sha1::Final(u32 digest[5], bool inputPreserving) {
    u8 count[8];
    // The length is taken before the padding, since each Update below adds to bitCount.
    for (int i = 0; i < 8; i++) count[i] = u8(bitCount >> (56 - 8 * i));
    u8 pad = 0x80;
    Update(&pad, 1, inputPreserving);
    // Zeros run up to byte 56 of a block, so the 8 length bytes fill it exactly and trigger the
    // last Transform.
    u8 zero = 0;
    while ((bitCount >> 3) % 64 != 56) Update(&zero, 1, inputPreserving);
    Update(count, 8, inputPreserving);
    memcpy(digest, state, sizeof(state));
}
