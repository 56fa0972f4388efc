// Blowfish's low-level interface is deprecated in OpenSSL 3 but stays the
// only way to run it on blocks without a cipher context per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "unpack/ace/AceCrypt.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>

namespace {

// With 56 bytes the 0x80 end mark lands at index 56, still ahead of the length stored at 60 in the
// 64-byte block.
constexpr u32 kPasswordMax = 56;

u32 Rol(u32 v, u32 n) { return (v << n) | (v >> (32 - n)); }
u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void PutLe32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}

}  // namespace

struct AceCipher::Key {
    BF_KEY schedule;
    u32 chain[2];
};

// The schedule is all zeros until SetPassword fills it, so that call must come before Decrypt.
AceCipher::AceCipher() : m_key(new Key) { memset(m_key, 0, sizeof(*m_key)); }

AceCipher::~AceCipher() {
    // Unlike a plain memset just before delete, this wipe isn't dropped by the optimizer.
    OPENSSL_cleanse(m_key, sizeof(*m_key));
    delete m_key;
}

void AceCipher::HashPassword(const char* password, u32 out[5]) {
    u8 block[64] = {};
    size_t length = strnlen(password, kPasswordMax);
    memcpy(block, password, length);
    block[length] = 0x80;
    // The length is stored in bits: 8 characters give 64.
    PutLe32(block + 60, u32(length * 8));
    u32 w[80];
    for (int i = 0; i < 16; i++) w[i] = Le32(block + 4 * i);
    // SHA-1 rotates each of these words by one bit; here they stay unrotated, and adding the
    // rotation would change every key.
    for (int i = 16; i < 80; i++) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    const u32 a = 0x67452301, b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476, e = 0xC3D2E1F0;
    // Four rounds replace SHA-1's eighty, one from each group of twenty, taking w[19], w[39],
    // w[59] and w[79].
    u32 f = Rol(a, 5) + ((b & c) | (~b & d)) + e + w[19] + 0x5A827999;
    u32 g = Rol(f, 5) + (a ^ Rol(b, 30) ^ c) + d + w[39] + 0x6ED9EBA1;
    u32 h = Rol(g, 5) + ((f & (Rol(a, 30) | Rol(b, 30))) | (Rol(a, 30) & Rol(b, 30))) + c + w[59] + 0x8F1BBCDC;
    out[0] = a + Rol(h, 5) + (g ^ Rol(f, 30) ^ Rol(a, 30)) + Rol(b, 30) + w[79] + 0xCA62C1D6;
    out[1] = b + h;
    out[2] = c + Rol(g, 30);
    out[3] = d + Rol(f, 30);
    out[4] = e + Rol(a, 30);
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(w, sizeof(w));
}

void AceCipher::SetPassword(const char* password) {
    u32 words[5];
    HashPassword(password, words);
    // Blowfish's key schedule XORs its P-array with the key taken as
    // big-endian words, cycling: 20 bytes give the five words in turn.
    u8 key[20];
    for (int i = 0; i < 5; i++) {
        key[4 * i] = u8(words[i] >> 24);
        key[4 * i + 1] = u8(words[i] >> 16);
        key[4 * i + 2] = u8(words[i] >> 8);
        key[4 * i + 3] = u8(words[i]);
    }
    BF_set_key(&m_key->schedule, sizeof(key), key);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(words, sizeof(words));
    ResetChain();
}

void AceCipher::ResetChain() { m_key->chain[0] = m_key->chain[1] = 0; }

void AceCipher::Decrypt(u8* data, u32 count) {
    // A tail shorter than 8 bytes is left as it is: a count of 20 decrypts 16.
    for (u32 at = 0; at + 8 <= count; at += 8) {
        BF_LONG block[2] = {Le32(data + at), Le32(data + at + 4)};
        // The ciphertext must be saved before the in-place write, as it is XORed into the next
        // block, possibly in the next call.
        u32 cipher0 = block[0], cipher1 = block[1];
        BF_decrypt(block, &m_key->schedule);
        PutLe32(data + at, u32(block[0]) ^ m_key->chain[0]);
        PutLe32(data + at + 4, u32(block[1]) ^ m_key->chain[1]);
        m_key->chain[0] = cipher0;
        m_key->chain[1] = cipher1;
    }
}
