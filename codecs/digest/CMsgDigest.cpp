#include "codecs/digest/CMsgDigest.h"

#include <cstring>

namespace {

struct AlgorithmInfo {
    const char* name;
    u32 digestBytes;
    u32 blockBytes;
    u32 lengthBytes;  // size of the length field in the padding
};

const AlgorithmInfo kAlgorithms[5] = {
    {"md5", 16, 64, 8}, {"sha1", 20, 64, 8}, {"sha256", 32, 64, 8}, {"sha384", 48, 128, 16}, {"sha512", 64, 128, 16},
};

inline u32 Rol32(u32 x, int n) { return (x << n) | (x >> (32 - n)); }
inline u32 Ror32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u64 Ror64(u64 x, int n) { return (x >> n) | (x << (64 - n)); }

inline u32 LoadLe32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
inline u32 LoadBe32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }
inline u64 LoadBe64(const u8* p) { return (u64(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreLe32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void StoreBe32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
inline void StoreBe64(u8* p, u64 v) {
    StoreBe32(p, static_cast<u32>(v >> 32));
    StoreBe32(p + 4, static_cast<u32>(v));
}

// ---- MD5 (RFC 1321) ----

#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = Rol32(a, s) + b;
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Md5Blocks(u32* st, const u8* p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        u32 x[16];
        for (int i = 0; i < 16; i++) x[i] = LoadLe32(p + 4 * i);
        u32 a = st[0], b = st[1], c = st[2], d = st[3];
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7) MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17) MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7) MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17) MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7) MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17) MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7) MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17) MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5) MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14) MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5) MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14) MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5) MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14) MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5) MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14) MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4) MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16) MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4) MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16) MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4) MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16) MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4) MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16) MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6) MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15) MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6) MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15) MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6) MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15) MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6) MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15) MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
    }
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// ---- SHA-1 ----

// One SHA-1 round; the round function and constant are fixed per group of
// 20, so each group is its own loop without a branch per round.
#define SHA1_ROUND(f, k)                              \
    {                                                 \
        u32 t = Rol32(a, 5) + (f) + e + (k) + x;      \
        e = d;                                        \
        d = c;                                        \
        c = Rol32(b, 30);                             \
        b = a;                                        \
        a = t;                                        \
    }

inline u32 Sha1Schedule(u32* w, int i) {
    u32 x = Rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = x;
    return x;
}

void Sha1Blocks(u32* st, const u8* p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        u32 w[16];
        for (int i = 0; i < 16; i++) w[i] = LoadBe32(p + 4 * i);
        u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        for (int i = 0; i < 16; i++) {
            u32 x = w[i];
            SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999u)
        }
        for (int i = 16; i < 20; i++) {
            u32 x = Sha1Schedule(w, i);
            SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999u)
        }
        for (int i = 20; i < 40; i++) {
            u32 x = Sha1Schedule(w, i);
            SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1u)
        }
        for (int i = 40; i < 60; i++) {
            u32 x = Sha1Schedule(w, i);
            SHA1_ROUND((b & c) | (d & (b | c)), 0x8F1BBCDCu)
        }
        for (int i = 60; i < 80; i++) {
            u32 x = Sha1Schedule(w, i);
            SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6u)
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

#undef SHA1_ROUND

// ---- SHA-256 ----

const u32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void Sha256Blocks(u32* st, const u8* p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        u32 w[64];
        for (int i = 0; i < 16; i++) w[i] = LoadBe32(p + 4 * i);
        for (int i = 16; i < 64; i++) {
            u32 s0 = Ror32(w[i - 15], 7) ^ Ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            u32 s1 = Ror32(w[i - 2], 17) ^ Ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 64; i++) {
            u32 t1 = h + (Ror32(e, 6) ^ Ror32(e, 11) ^ Ror32(e, 25)) + (g ^ (e & (f ^ g))) + kSha256K[i] + w[i];
            u32 t2 = (Ror32(a, 2) ^ Ror32(a, 13) ^ Ror32(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

// ---- SHA-384 / SHA-512 (one core, different initial values) ----

const u64 kSha512K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

void Sha512Blocks(u64* st, const u8* p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 128) {
        u64 w[80];
        for (int i = 0; i < 16; i++) w[i] = LoadBe64(p + 8 * i);
        for (int i = 16; i < 80; i++) {
            u64 s0 = Ror64(w[i - 15], 1) ^ Ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
            u64 s1 = Ror64(w[i - 2], 19) ^ Ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u64 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 80; i++) {
            u64 t1 = h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + (g ^ (e & (f ^ g))) + kSha512K[i] + w[i];
            u64 t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

const u32 kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
const u32 kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
const u32 kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const u64 kSha384Init[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
                            0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
const u64 kSha512Init[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
                            0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

}  // namespace

void CMsgDigest::Init(i32 algorithm) {
    m_algorithm = (algorithm >= 1 && algorithm <= 4) ? static_cast<u32>(algorithm) : kMd5;
    m_count[0] = 0;
    m_count[1] = 0;
    memset(&m_state, 0, sizeof m_state);
    switch (m_algorithm) {
    case kMd5: memcpy(m_state.w32, kMd5Init, sizeof kMd5Init); break;
    case kSha1: memcpy(m_state.w32, kSha1Init, sizeof kSha1Init); break;
    case kSha256: memcpy(m_state.w32, kSha256Init, sizeof kSha256Init); break;
    case kSha384: memcpy(m_state.w64, kSha384Init, sizeof kSha384Init); break;
    default: memcpy(m_state.w64, kSha512Init, sizeof kSha512Init); break;
    }
}

static void CompressBlocks(CMsgDigest* d, const u8* p, size_t blocks) {
    switch (d->m_algorithm) {
    case CMsgDigest::kMd5: Md5Blocks(d->m_state.w32, p, blocks); break;
    case CMsgDigest::kSha1: Sha1Blocks(d->m_state.w32, p, blocks); break;
    case CMsgDigest::kSha256: Sha256Blocks(d->m_state.w32, p, blocks); break;
    default: Sha512Blocks(d->m_state.w64, p, blocks); break;
    }
}

void CMsgDigest::Update(const void* data, size_t length) {
    if (length == 0) return;
    const u8* p = static_cast<const u8*>(data);
    const size_t blockBytes = kAlgorithms[m_algorithm].blockBytes;
    size_t used = static_cast<size_t>(m_count[0] % blockBytes);
    u64 before = m_count[0];
    m_count[0] += length;
    if (m_count[0] < before) m_count[1]++;
    if (used > 0) {
        size_t k = blockBytes - used < length ? blockBytes - used : length;
        memcpy(m_block + used, p, k);
        p += k;
        length -= k;
        if (used + k < blockBytes) return;
        CompressBlocks(this, m_block, 1);
    }
    // Whole blocks are compressed straight from the caller's memory.
    size_t whole = length / blockBytes;
    if (whole > 0) CompressBlocks(this, p, whole);
    p += whole * blockBytes;
    length -= whole * blockBytes;
    if (length > 0) memcpy(m_block, p, length);
}

void CMsgDigest::Final() {
    const AlgorithmInfo& info = kAlgorithms[m_algorithm];
    const size_t blockBytes = info.blockBytes;
    size_t used = static_cast<size_t>(m_count[0] % blockBytes);
    u64 bitsLow = m_count[0] << 3;
    u64 bitsHigh = (m_count[1] << 3) | (m_count[0] >> 61);

    m_block[used++] = 0x80;
    if (used > blockBytes - info.lengthBytes) {
        memset(m_block + used, 0, blockBytes - used);
        CompressBlocks(this, m_block, 1);
        used = 0;
    }
    memset(m_block + used, 0, blockBytes - used);
    u8* len = m_block + blockBytes - info.lengthBytes;
    if (m_algorithm == kMd5) {
        StoreLe32(len, static_cast<u32>(bitsLow));
        StoreLe32(len + 4, static_cast<u32>(bitsLow >> 32));
    } else if (info.lengthBytes == 8) {
        StoreBe64(len, bitsLow);
    } else {
        StoreBe64(len, bitsHigh);
        StoreBe64(len + 8, bitsLow);
    }
    CompressBlocks(this, m_block, 1);

    if (m_algorithm == kMd5) {
        for (int i = 0; i < 4; i++) StoreLe32(m_digest + 4 * i, m_state.w32[i]);
    } else if (m_algorithm == kSha1 || m_algorithm == kSha256) {
        for (u32 i = 0; i < info.digestBytes / 4; i++) StoreBe32(m_digest + 4 * i, m_state.w32[i]);
    } else {
        u8 full[64];
        for (int i = 0; i < 8; i++) StoreBe64(full + 8 * i, m_state.w64[i]);
        memcpy(m_digest, full, info.digestBytes);
    }
}

char* CMsgDigest::ToHex(char* out) const {
    static const char kDigits[] = "0123456789abcdef";
    u32 n = kAlgorithms[m_algorithm].digestBytes;
    for (u32 i = 0; i < n; i++) {
        out[2 * i] = kDigits[m_digest[i] >> 4];
        out[2 * i + 1] = kDigits[m_digest[i] & 15];
    }
    out[2 * n] = 0;
    return out;
}

const char* CMsgDigest::GetName() const { return kAlgorithms[m_algorithm].name; }

char* DigestStringToHex(const char* text, char* out, i32 algorithm) {
    CMsgDigest d;
    d.Init(algorithm);
    if (text != nullptr) d.Update(text, strlen(text));
    d.Final();
    return d.ToHex(out);
}
