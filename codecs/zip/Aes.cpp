#include "codecs/zip/Aes.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace {

// The AES substitution box (SubBytes).
const u8 kSBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline u8 XTime(u8 a) {
    return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

u8 GfMul(u8 a, u8 b) {
    u8 r = 0;
    for (; b != 0; b >>= 1, a = XTime(a)) {
        if (b & 1) r ^= a;
    }
    return r;
}

inline u32 Rotl8(u32 v, int n) {
    n &= 3;
    return n == 0 ? v : (v << (8 * n)) | (v >> (32 - 8 * n));
}

inline u32 Byte(u32 v, int n) {
    return (v >> (8 * n)) & 0xff;
}

// Block bytes map to little-endian words: the first four bytes form the
// first word. Byte-wise so that no alignment is needed.
inline u32 GetUi32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

inline void SetUi32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

inline u64 GetUi64(const u8* p) { return static_cast<u64>(GetUi32(p)) | (static_cast<u64>(GetUi32(p + 4)) << 32); }

inline void SetUi64(u8* p, u64 v) {
    SetUi32(p, static_cast<u32>(v));
    SetUi32(p + 4, static_cast<u32>(v >> 32));
}

// A number in little-endian byte order, for a plain memory copy.
inline u64 LittleEndian64(u64 v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

// Byte r of the result is box[byte r of ar]: SubBytes of one column,
// with the (inverse) ShiftRows folded in by the choice of a0..a3.
inline u32 BoxWord(const u8* box, u32 a0, u32 a1, u32 a2, u32 a3) {
    return static_cast<u32>(box[Byte(a0, 0)]) | (static_cast<u32>(box[Byte(a1, 1)]) << 8) |
           (static_cast<u32>(box[Byte(a2, 2)]) << 16) | (static_cast<u32>(box[Byte(a3, 3)]) << 24);
}

inline u32 SubWord(u32 v) {
    return BoxWord(kSBox, v, v, v, v);
}

// Writes the FIPS-197 key expansion into key; keyLen is already checked.
void ExpandKey(CAesExpandedKey* key, const u8* k, u32 keyLen) {
    const u32 nk = keyLen / 4;
    const u32 total = keyLen + 28;
    key->NumRounds2 = (nk + 6) / 2;
    u32* w = key->W;
    for (u32 i = 0; i < nk; i++) w[i] = GetUi32(k + 4 * i);
    u8 rcon = 1;
    for (u32 i = nk; i < total; i++) {
        u32 t = w[i - 1];
        if (i % nk == 0) {
            // RotWord moves the first byte to the end: a right rotation of
            // the little-endian word.
            t = SubWord((t >> 8) | (t << 24)) ^ rcon;
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = SubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
}

bool ValidKeyLen(u32 keyLen) {
    return keyLen == 16 || keyLen == 24 || keyLen == 32;
}

// Drops counter-mode keystream made ahead: it belongs to the old key or
// counter.
void DropKeystream(CAesContext* ctx) {
    ctx->CtrUsed = 0;
    ctx->CtrFilled = 0;
}

}  // namespace

void AesInitTables(CAesContext* ctx) {
    for (u32 x = 0; x < 256; x++) ctx->InvSBox[kSBox[x]] = static_cast<u8>(x);
    for (u32 x = 0; x < 256; x++) {
        // Encryption: S-box then the MixColumns column (2, 1, 1, 3).
        const u8 s = kSBox[x];
        const u8 s2 = XTime(s);
        const u32 e = static_cast<u32>(s2) | (static_cast<u32>(s) << 8) | (static_cast<u32>(s) << 16) |
                      (static_cast<u32>(s2 ^ s) << 24);
        // Decryption: inverse S-box then the InvMixColumns column (14, 9, 13, 11).
        const u8 v = ctx->InvSBox[x];
        const u32 d = static_cast<u32>(GfMul(v, 14)) | (static_cast<u32>(GfMul(v, 9)) << 8) |
                      (static_cast<u32>(GfMul(v, 13)) << 16) | (static_cast<u32>(GfMul(v, 11)) << 24);
        for (int r = 0; r < 4; r++) {
            ctx->EncTable[r][x] = Rotl8(e, r);
            ctx->DecTable[r][x] = Rotl8(d, r);
        }
    }
    // Aligned is an array of u32, so its address is a multiple of 4 and a
    // whole number of words reaches the next 16-byte boundary. A context
    // copied elsewhere keeps working, with the same relative layout.
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(ctx->Aligned);
    ctx->AlignIndex = static_cast<u32>(((16 - (addr & 15)) & 15) / 4);
    std::memset(ctx->Aligned, 0, sizeof(ctx->Aligned));
    std::memset(ctx->CtrKeystream, 0, sizeof(ctx->CtrKeystream));
    DropKeystream(ctx);
    ctx->LibraryMode = 0;  // the key schedule is cleared; the library state waits for a key
}

CAesContext::~CAesContext() { EVP_CIPHER_CTX_free(AesLibrary(this)); }

namespace {

// Keys the library's state for ECB encryption or CBC decryption; on any
// failure the state is dropped and the table code takes over.
void SetLibrary(CAesContext* ctx, EVP_CIPHER_CTX* library) {
    std::memcpy(ctx->LibraryHandle, &library, sizeof(library));
}

void KeyLibrary(CAesContext* ctx, const u8* key, u32 keyLen, bool decrypt) {
    const EVP_CIPHER* cipher;
    if (decrypt)
        cipher = keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    else
        cipher = keyLen == 16 ? EVP_aes_128_ecb() : keyLen == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* library = AesLibrary(ctx);
    ctx->LibraryMode = 0;
    if (library == nullptr) {
        library = EVP_CIPHER_CTX_new();
        if (library == nullptr) return;
        SetLibrary(ctx, library);
    }
    const int ok = decrypt ? EVP_DecryptInit_ex(library, cipher, nullptr, key, AesChainBlock(ctx))
                           : EVP_EncryptInit_ex(library, cipher, nullptr, key, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(library, 0) != 1) {
        EVP_CIPHER_CTX_free(library);
        SetLibrary(ctx, nullptr);
        return;
    }
    ctx->LibraryMode = decrypt ? kAesLibraryDecrypt : kAesLibraryEncrypt;
}

}  // namespace

bool AesSetEncryptKey(CAesContext* ctx, const u8* key, u32 keyLen) {
    if (!ValidKeyLen(keyLen)) return false;
    ExpandKey(AesKey(ctx), key, keyLen);
    KeyLibrary(ctx, key, keyLen, false);
    DropKeystream(ctx);
    return true;
}

bool AesSetKey(CAesContext* ctx, const u8* key, u32 keyLen) {
    if (!ValidKeyLen(keyLen)) return false;
    CAesExpandedKey* k = AesKey(ctx);
    ExpandKey(k, key, keyLen);
    // InvMixColumns of a word: the decryption tables include the inverse
    // S-box, so feeding them S-box bytes leaves InvMixColumns alone.
    const u32 total = keyLen + 28;
    for (u32 i = 4; i < total - 4; i++) {
        const u32 w = k->W[i];
        k->W[i] = ctx->DecTable[0][kSBox[Byte(w, 0)]] ^ ctx->DecTable[1][kSBox[Byte(w, 1)]] ^
                  ctx->DecTable[2][kSBox[Byte(w, 2)]] ^ ctx->DecTable[3][kSBox[Byte(w, 3)]];
    }
    KeyLibrary(ctx, key, keyLen, true);
    DropKeystream(ctx);
    return true;
}

void AesSetIv(CAesContext* ctx, const u8* iv) {
    std::memcpy(AesChainBlock(ctx), iv, kAesBlockSize);
    DropKeystream(ctx);
}

void AesEncryptBlock(const CAesContext* ctx, const CAesExpandedKey* key, u8* out, const u8* in) {
    const u32(*T)[256] = ctx->EncTable;
    const u32* w = key->W;
    u32 s0 = GetUi32(in) ^ w[0], s1 = GetUi32(in + 4) ^ w[1];
    u32 s2 = GetUi32(in + 8) ^ w[2], s3 = GetUi32(in + 12) ^ w[3];
    u32 t0, t1, t2, t3;
    // One full round: ShiftRows picks row r of column c from column c + r.
#define VX_AES_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, k)                                     \
    b0 = T[0][Byte(a0, 0)] ^ T[1][Byte(a1, 1)] ^ T[2][Byte(a2, 2)] ^ T[3][Byte(a3, 3)] ^ (k)[0]; \
    b1 = T[0][Byte(a1, 0)] ^ T[1][Byte(a2, 1)] ^ T[2][Byte(a3, 2)] ^ T[3][Byte(a0, 3)] ^ (k)[1]; \
    b2 = T[0][Byte(a2, 0)] ^ T[1][Byte(a3, 1)] ^ T[2][Byte(a0, 2)] ^ T[3][Byte(a1, 3)] ^ (k)[2]; \
    b3 = T[0][Byte(a3, 0)] ^ T[1][Byte(a0, 1)] ^ T[2][Byte(a1, 2)] ^ T[3][Byte(a2, 3)] ^ (k)[3];
    // Two rounds per pass; the last pass stops after one so the final round
    // (no MixColumns) follows.
    for (u32 n = key->NumRounds2;;) {
        w += 4;
        VX_AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, w)
        w += 4;
        if (--n == 0) break;
        VX_AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, w)
    }
#undef VX_AES_ROUND
    // Final round: S-box bytes directly, no MixColumns.
    SetUi32(out, BoxWord(kSBox, t0, t1, t2, t3) ^ w[0]);
    SetUi32(out + 4, BoxWord(kSBox, t1, t2, t3, t0) ^ w[1]);
    SetUi32(out + 8, BoxWord(kSBox, t2, t3, t0, t1) ^ w[2]);
    SetUi32(out + 12, BoxWord(kSBox, t3, t0, t1, t2) ^ w[3]);
}

void AesDecryptBlock(const CAesContext* ctx, const CAesExpandedKey* key, u8* out, const u8* in) {
    const u32(*D)[256] = ctx->DecTable;
    // The equivalent inverse cipher walks the schedule from its end.
    const u32* w = key->W + 8 * key->NumRounds2;
    u32 s0 = GetUi32(in) ^ w[0], s1 = GetUi32(in + 4) ^ w[1];
    u32 s2 = GetUi32(in + 8) ^ w[2], s3 = GetUi32(in + 12) ^ w[3];
    u32 t0, t1, t2, t3;
    // InvShiftRows picks row r of column c from column c - r.
#define VX_AES_INV_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, k)                                 \
    b0 = D[0][Byte(a0, 0)] ^ D[1][Byte(a3, 1)] ^ D[2][Byte(a2, 2)] ^ D[3][Byte(a1, 3)] ^ (k)[0]; \
    b1 = D[0][Byte(a1, 0)] ^ D[1][Byte(a0, 1)] ^ D[2][Byte(a3, 2)] ^ D[3][Byte(a2, 3)] ^ (k)[1]; \
    b2 = D[0][Byte(a2, 0)] ^ D[1][Byte(a1, 1)] ^ D[2][Byte(a0, 2)] ^ D[3][Byte(a3, 3)] ^ (k)[2]; \
    b3 = D[0][Byte(a3, 0)] ^ D[1][Byte(a2, 1)] ^ D[2][Byte(a1, 2)] ^ D[3][Byte(a0, 3)] ^ (k)[3];
    for (u32 n = key->NumRounds2;;) {
        w -= 4;
        VX_AES_INV_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, w)
        w -= 4;
        if (--n == 0) break;
        VX_AES_INV_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, w)
    }
#undef VX_AES_INV_ROUND
    const u8* IS = ctx->InvSBox;
    SetUi32(out, BoxWord(IS, t0, t3, t2, t1) ^ w[0]);
    SetUi32(out + 4, BoxWord(IS, t1, t0, t3, t2) ^ w[1]);
    SetUi32(out + 8, BoxWord(IS, t2, t1, t0, t3) ^ w[2]);
    SetUi32(out + 12, BoxWord(IS, t3, t2, t1, t0) ^ w[3]);
}

void AesCbcDecrypt(CAesContext* ctx, u8* data, u64 numBlocks) {
    const CAesExpandedKey* key = AesKey(ctx);
    u8* chain = AesChainBlock(ctx);
    u8 cipher[kAesBlockSize];
    if (ctx->LibraryMode == kAesLibraryDecrypt && numBlocks != 0) {
        // The chaining block is set anew for each call (AesSetIv may have
        // changed it); pieces of at most 1 GiB keep the int lengths in range.
        bool ok = EVP_DecryptInit_ex(AesLibrary(ctx), nullptr, nullptr, nullptr, chain) == 1;
        while (ok && numBlocks != 0) {
            const u64 blocks = numBlocks < (u64(1) << 26) ? numBlocks : (u64(1) << 26);
            const int bytes = static_cast<int>(blocks * kAesBlockSize);
            std::memcpy(cipher, data + bytes - kAesBlockSize, kAesBlockSize);
            int written = 0;
            ok = EVP_DecryptUpdate(AesLibrary(ctx), data, &written, data, bytes) == 1 && written == bytes;
            if (!ok) break;  // nothing written on failure: the table code below redoes the piece
            std::memcpy(chain, cipher, kAesBlockSize);
            data += bytes;
            numBlocks -= blocks;
        }
    }
    for (; numBlocks != 0; numBlocks--, data += kAesBlockSize) {
        std::memcpy(cipher, data, kAesBlockSize);
        AesDecryptBlock(ctx, key, data, data);
        for (u32 i = 0; i < kAesBlockSize; i++) data[i] ^= chain[i];
        std::memcpy(chain, cipher, kAesBlockSize);
    }
}

void AesCtrReset(CAesContext* ctx) {
    std::memset(AesChainBlock(ctx), 0, kAesBlockSize);
    DropKeystream(ctx);
}

namespace {

// The loops beside the library's block cipher (counter blocks, XOR) are plain
// loops that the compiler vectorises. On x86-64 the counter mode is also built
// for the wider vector units, and the loader picks the widest the processor
// has (through an indirect function, which needs glibc). clang 14 names the
// dispatcher of such clones with an ".ifunc" suffix and leaves the plain
// symbol undefined, so only gcc builds the clones (clang builds serve the
// fuzz build, where the widest vector unit does not matter).
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute) && !defined(__clang__)
#if __has_attribute(target_clones)
#define VX_AES_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef VX_AES_VECTOR_CLONES
#define VX_AES_VECTOR_CLONES
#endif

// Writes count counter blocks: the first 8 bytes of block i hold first + i
// (little-endian, wrapping at 2^64), the last 8 bytes high as they are.
inline void FillCounters(u8* out, u64 first, u64 high, u64 count) {
    for (u64 i = 0; i < count; i++) {
        const u64 low = LittleEndian64(first + i);
        std::memcpy(out + i * kAesBlockSize, &low, 8);
        std::memcpy(out + i * kAesBlockSize + 8, &high, 8);
    }
}

// data[i] ^= keystream[i] for len bytes, a word at a time.
inline void XorKeystream(u8* data, const u8* keystream, u64 len) {
    u64 i = 0;
    for (; i + 8 <= len; i += 8) {
        u64 a, b;  // byte order does not matter for XOR
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, keystream + i, 8);
        a ^= b;
        std::memcpy(data + i, &a, 8);
    }
    for (; i < len; i++) data[i] ^= keystream[i];
}

// Encrypts kAesCtrBatchBlocks counter blocks into ks: the first 8 bytes
// count on from first, the last 8 are high. The batch goes through the
// library in one call; without it (or should the call fail) the table code
// encrypts the blocks one by one.
inline void MakeKeystream(const CAesContext* ctx, u8* ks, u64 first, u64 high) {
    constexpr int kBytes = static_cast<int>(kAesCtrBatchBlocks * kAesBlockSize);
    FillCounters(ks, first, high, kAesCtrBatchBlocks);
    int written = 0;
    if (ctx->LibraryMode == kAesLibraryEncrypt && EVP_EncryptUpdate(AesLibrary(ctx), ks, &written, ks, kBytes) == 1 &&
        written == kBytes)
        return;
    FillCounters(ks, first, high, kAesCtrBatchBlocks);
    for (u32 i = 0; i < kAesCtrBatchBlocks; i++)
        AesEncryptBlock(ctx, AesKey(ctx), ks + i * kAesBlockSize, ks + i * kAesBlockSize);
}

// The number of blocks that bytes [0, n) of a keystream buffer touch.
inline u64 BlocksOf(u64 n) {
    return (n + kAesBlockSize - 1) / kAesBlockSize;
}

}  // namespace

VX_AES_VECTOR_CLONES
void AesCtrCrypt(CAesContext* ctx, u8* data, u64 len) {
    constexpr u32 kBatchBytes = kAesCtrBatchBlocks * kAesBlockSize;
    u8* ctr = AesChainBlock(ctx);
    u64 counter = GetUi64(ctr), high;  // the last block used; the high half stays
    std::memcpy(&high, ctr + 8, 8);
    // 1. Keystream left from the last call.
    if (ctx->CtrUsed != ctx->CtrFilled && len != 0) {
        const u32 used = ctx->CtrUsed;
        const u32 n = len < ctx->CtrFilled - used ? static_cast<u32>(len) : ctx->CtrFilled - used;
        XorKeystream(data, ctx->CtrKeystream + used, n);
        data += n;
        len -= n;
        ctx->CtrUsed = used + n;
        counter += BlocksOf(used + n) - BlocksOf(used);
    }
    // 2. Whole batches straight into the data, through a buffer on the stack
    // that stays in the L1 cache.
    if (len >= kBatchBytes) {
        alignas(64) u8 ks[kBatchBytes];
        do {
            MakeKeystream(ctx, ks, counter + 1, high);
            XorKeystream(data, ks, kBatchBytes);
            counter += kAesCtrBatchBlocks;
            data += kBatchBytes;
            len -= kBatchBytes;
        } while (len >= kBatchBytes);
    }
    // 3. The rest takes one more batch, kept in the context for the next call.
    if (len != 0) {
        MakeKeystream(ctx, ctx->CtrKeystream, counter + 1, high);
        XorKeystream(data, ctx->CtrKeystream, len);
        ctx->CtrUsed = static_cast<u32>(len);
        ctx->CtrFilled = kBatchBytes;
        counter += BlocksOf(len);
    }
    SetUi64(ctr, counter);
}
