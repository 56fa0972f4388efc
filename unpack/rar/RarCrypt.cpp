/*
 * Turns a password into the keys of the RAR ciphers and decrypts data in place with them. SetKeys
 * comes first: it fills either the state of the three older ciphers or the AES key and IV, and for
 * AES it looks in a small cache before paying for the slow hash. The decrypting methods then
 * advance that state with the bytes they process, so data must arrive in order, starting right
 * after a SetKeys call. The CRC and substitution tables set up by the constructor serve only the
 * older ciphers.
 */
#include "unpack/rar/RarCrypt.h"

#include <cstring>

#include "unpack/rar/RarSha1.h"

namespace {

// The initial substitution table of the RAR 2.0 cipher.
const u8 kInitSubst[256] = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,
    219, 25,  223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,
    217, 230, 86,  6,   71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250,
    75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,
    121, 228, 61,  130, 213, 194, 174, 251, 97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245,
    63,  11,  164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210,
    8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,   122, 38,  155, 170, 69,  172, 252, 238, 39,  134,
    59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,  118, 26,  102, 12,  50,  132,
    22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241,
    181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,  116, 184,
    160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84,
};

// Indexes up to 0x3FFFF fit the three counter bytes hashed in each round, and a sixteenth of the
// count, 0x4000, is the distance between two IV bytes.
constexpr u32 kHashRounds = 0x40000;

inline u32 Rol32(u32 v, int n) { return (v << n) | (v >> (32 - n)); }
inline u16 Ror16(u16 v) { return u16((v >> 1) | (v << 15)); }
inline u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline void PutLe32(u8* p, u32 v) { p[0] = u8(v), p[1] = u8(v >> 8), p[2] = u8(v >> 16), p[3] = u8(v >> 24); }

// The bound makes a longer password act as its first 127 bytes, which keeps the fixed buffers
// sized from kRarMaxPassword large enough.
size_t PasswordLength(const char* password) { return strnlen(password, kRarMaxPassword); }

}  // namespace

void RarDeriveAesKey(const char* password, const u8* salt, bool inputPreserving, u8 key[16], u8 iv[16]) {
    // Each password byte becomes one 16-bit unit, widened with its sign.
    u8 raw[2 * kRarMaxPassword + kRarSaltSize];
    size_t length = PasswordLength(password);
    u32 rawLength = 0;
    for (size_t i = 0; i < length; i++) {
        // Byte 0xE9 becomes 0xFFE9 and is stored as E9 FF, while 0x41 becomes 41 00. Widening
        // without the sign would give other keys for passwords with bytes above 0x7F.
        u16 unit = u16(i16(i8(password[i])));
        raw[rawLength++] = u8(unit);
        raw[rawLength++] = u8(unit >> 8);
    }
    if (salt != nullptr) {
        memcpy(raw + rawLength, salt, kRarSaltSize);
        rawLength += kRarSaltSize;
    }
    CRAR_Sha1 sha;
    sha.Init();
    u32 digest[5];
    for (u32 i = 0; i < kHashRounds; i++) {
        // raw is filled once, before the loop, and the same buffer goes into every round. Whatever
        // Update leaves in it is the input of the next round, so don't rebuild it here.
        sha.Update(raw, rawLength, inputPreserving);
        u8 number[3] = {u8(i), u8(i >> 8), u8(i >> 16)};
        sha.Update(number, 3, inputPreserving);
        if (i % (kHashRounds / 16) == 0) {
            // Finishing a copy leaves the running hash open for the rounds that follow. This
            // happens at i = 0, 0x4000, 0x8000 and so on, so round 0x4000 supplies iv[1] and the
            // last of the 16 bytes comes from round 0x3C000.
            CRAR_Sha1 copy = sha;
            copy.Final(digest, inputPreserving);
            iv[i / (kHashRounds / 16)] = u8(digest[4]);
        }
    }
    sha.Final(digest, inputPreserving);
    // The key is the first four digest words, low byte first: a digest[0] of 0x11223344 gives key
    // bytes 44 33 22 11. The fifth word serves only the IV.
    for (int m = 0; m < 4; m++)
        for (int n = 0; n < 4; n++) key[4 * m + n] = u8(digest[m] >> (8 * n));
    explicit_bzero(raw, sizeof(raw));
    explicit_bzero(&sha, sizeof(sha));
    explicit_bzero(digest, sizeof(digest));
}

CRAR_Crypt::CRAR_Crypt() {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        m_crc[i] = c;
    }
    memcpy(m_subst, kInitSubst, sizeof(m_subst));
    // Zeroing clears the used flag of the entries, so the search in SetKeys skips them until they
    // are filled.
    memset(m_cache, 0, sizeof(m_cache));
    AesInitTables(&m_aes);
}

CRAR_Crypt::~CRAR_Crypt() {
    explicit_bzero(m_cache, sizeof(m_cache));
    explicit_bzero(m_key13, sizeof(m_key13));
    explicit_bzero(m_key15, sizeof(m_key15));
    explicit_bzero(m_key20, sizeof(m_key20));
    explicit_bzero(m_subst, sizeof(m_subst));
    explicit_bzero(AesChainBlock(&m_aes), 16);
    explicit_bzero(AesKey(&m_aes), sizeof(CAesExpandedKey));
}

// An empty password returns before anything is touched, so earlier keys stay in place. An AES
// lookup matches on password, salt, presence of a salt and hashing variant together, since each of
// them changes the derived key.
void CRAR_Crypt::SetKeys(const char* password, const u8* salt, bool inputPreserving, bool olderCiphers) {
    if (password == nullptr || password[0] == 0) return;
    if (olderCiphers) {
        SetOldKeys(password);
        SetKey20(password);
        return;
    }
    size_t length = PasswordLength(password);
    u8 key[16], iv[16];
    CacheEntry* hit = nullptr;
    for (CacheEntry& e : m_cache) {
        if (!e.used || e.hasSalt != (salt != nullptr) || e.inputPreserving != inputPreserving) continue;
        if (strlen(e.password) != length || memcmp(e.password, password, length) != 0) continue;
        if (salt != nullptr && memcmp(e.salt, salt, kRarSaltSize) != 0) continue;
        hit = &e;
        break;
    }
    if (hit == nullptr) {
        DeriveAes(password, salt, inputPreserving, key, iv);
        // Entries are replaced in turn, 0 to 3 and round again; a hit does not postpone an entry's
        // replacement.
        hit = &m_cache[m_cacheNext];
        m_cacheNext = (m_cacheNext + 1) % 4;
        // Beyond removing the old password, this provides the terminating zero that the memcpy
        // below does not copy and that strlen in the search relies on.
        explicit_bzero(hit, sizeof(*hit));
        memcpy(hit->password, password, length);
        hit->used = true;
        hit->hasSalt = salt != nullptr;
        if (salt != nullptr) memcpy(hit->salt, salt, kRarSaltSize);
        hit->inputPreserving = inputPreserving;
        memcpy(hit->key, key, 16);
        memcpy(hit->iv, iv, 16);
        explicit_bzero(key, sizeof(key));
        explicit_bzero(iv, sizeof(iv));
    }
    AesSetKey(&m_aes, hit->key, 16);
    AesSetIv(&m_aes, hit->iv);
}

void CRAR_Crypt::DeriveAes(const char* password, const u8* salt, bool inputPreserving, u8 key[16], u8 iv[16]) {
    m_derivations++;
    RarDeriveAesKey(password, salt, inputPreserving, key, iv);
}

// Fills the keys of both byte-wise ciphers, because the choice between them is made only later, by
// the mode passed to DecryptOld.
void CRAR_Crypt::SetOldKeys(const char* password) {
    size_t length = PasswordLength(password);
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) c = m_crc[(c ^ u8(password[i])) & 0xFF] ^ (c >> 8);
    // c is the CRC-32 of the password without the usual final inversion, split into its low and
    // high halves.
    m_key15[0] = u16(c), m_key15[1] = u16(c >> 16), m_key15[2] = m_key15[3] = 0;
    m_key13[0] = m_key13[1] = m_key13[2] = 0;
    for (size_t i = 0; i < length; i++) {
        u8 ch = u8(password[i]);
        m_key13[0] = u8(m_key13[0] + ch);
        m_key13[1] ^= ch;
        m_key13[2] = u8(m_key13[2] + ch);
        // An 8-bit rotate left. For the password "ab" (0x61, 0x62) the byte goes 0x61, rotated to
        // 0xC2, plus 0x62 is 0x24 after the carry is dropped, rotated to 0x48.
        m_key13[2] = u8((m_key13[2] << 1) | (m_key13[2] >> 7));
        m_key15[2] = u16(m_key15[2] ^ ch ^ m_crc[ch]);
        m_key15[3] = u16(m_key15[3] + ch + (m_crc[ch] >> 16));
    }
}

// Shuffles the substitution table with the password first, then encrypts the password itself to
// stir the key words. The order matters, because the encryption already uses the shuffled table.
void CRAR_Crypt::SetKey20(const char* password) {
    m_key20[0] = 0xD3A3B879u, m_key20[1] = 0x3F6D12F7u, m_key20[2] = 0x7515A235u, m_key20[3] = 0xA4E7F123u;
    // The zero fill supplies the partner byte of an odd-length password and pads its last block.
    // At 127 bytes the last block starts at 112 and ends exactly at the buffer's 128.
    u8 p[kRarMaxPassword + 1] = {};
    size_t length = PasswordLength(password);
    memcpy(p, password, length);
    // The previous password left its own shuffle in the table, so each setup restarts from the
    // initial one.
    memcpy(m_subst, kInitSubst, sizeof(m_subst));
    for (u32 j = 0; j < 256; j++)
        for (size_t i = 0; i < length; i += 2) {
            u32 n1 = u8(m_crc[(p[i] - j) & 0xFF]);
            u32 n2 = u8(m_crc[(p[i + 1] + j) & 0xFF]);
            // n1 climbs to n2, wrapping from 255 to 0, and swaps one pair per step. Since entries
            // are only swapped, the table remains a permutation; equal n1 and n2 swap nothing.
            for (u32 k = 1; n1 != n2; n1 = (n1 + 1) & 0xFF, k++) {
                u8 t = m_subst[n1];
                m_subst[n1] = m_subst[(n1 + i + k) & 0xFF];
                m_subst[(n1 + i + k) & 0xFF] = t;
            }
        }
    // The encrypted text is thrown away; the wanted effect is the change EncryptBlock20 makes to
    // m_key20 after each block.
    for (size_t i = 0; i < length; i += 16) EncryptBlock20(p + i);
    explicit_bzero(p, sizeof(p));
}

// The key state moves on with each byte, so splitting data over several calls gives the same
// result as one call, provided the pieces come in order.
void CRAR_Crypt::DecryptOld(u8* data, u32 count, u32 mode) {
    if (mode == 2) {
        for (u32 i = 0; i < count; i++) {
            m_key15[0] = u16(m_key15[0] + 0x1234);
            // Bits 1 to 8 of the key word select the entry: 0x1234 gives 0x34 >> 1 = 0x1A. The
            // entry's low half goes into m_key15[1], its high half is taken from m_key15[2].
            u32 t = m_crc[(m_key15[0] & 0x1FE) >> 1];
            m_key15[1] = u16(m_key15[1] ^ t);
            m_key15[2] = u16(m_key15[2] - (t >> 16));
            m_key15[0] ^= m_key15[2];
            m_key15[3] = u16(Ror16(m_key15[3]) ^ m_key15[1]);
            m_key15[3] = Ror16(m_key15[3]);
            m_key15[0] ^= m_key15[3];
            data[i] ^= u8(m_key15[0] >> 8);
        }
        return;
    }
    for (u32 i = 0; i < count; i++) {
        m_key13[1] = u8(m_key13[1] + m_key13[2]);
        m_key13[0] = u8(m_key13[0] + m_key13[1]);
        data[i] = u8(data[i] - m_key13[0]);
    }
}

namespace {
inline u32 Subst(const u8* s, u32 t) {
    return u32(s[t & 0xFF]) | u32(s[(t >> 8) & 0xFF]) << 8 | u32(s[(t >> 16) & 0xFF]) << 16 | u32(s[t >> 24]) << 24;
}
}  // namespace

void CRAR_Crypt::UpdateKeys20(const u8* block) {
    // Each key word absorbs four block bytes; word 0 takes bytes 0, 4, 8 and 12.
    for (int i = 0; i < 16; i++) m_key20[i & 3] ^= m_crc[block[i]];
}

// Both directions share this code: decryption only takes the key words in reverse order, beginning
// with word 3.
void CRAR_Crypt::Rounds20(u8* block, bool decrypt) {
    u32 a = Le32(block) ^ m_key20[0], b = Le32(block + 4) ^ m_key20[1];
    u32 c = Le32(block + 8) ^ m_key20[2], d = Le32(block + 12) ^ m_key20[3];
    for (int i = 0; i < 32; i++) {
        int r = decrypt ? 31 - i : i;
        u32 t = (c + Rol32(d, 11)) ^ m_key20[r & 3];
        u32 ta = a ^ Subst(m_subst, t);
        t = (d ^ Rol32(c, 17)) + m_key20[r & 3];
        u32 tb = b ^ Subst(m_subst, t);
        // The halves trade places after both new words are computed from the old c and d. Writing
        // c and d first below undoes the last trade, which is what lets the same rounds run
        // backwards.
        a = c, b = d, c = ta, d = tb;
    }
    PutLe32(block, c ^ m_key20[0]);
    PutLe32(block + 4, d ^ m_key20[1]);
    PutLe32(block + 8, a ^ m_key20[2]);
    PutLe32(block + 12, b ^ m_key20[3]);
}

// The key words follow the ciphertext: the output when encrypting.
void CRAR_Crypt::EncryptBlock20(u8* block) {
    Rounds20(block, false);
    UpdateKeys20(block);
}

// ... and the input when decrypting.
void CRAR_Crypt::DecipherBlock20(u8* block) {
    // Rounds20 overwrites the block, and the key update needs the ciphertext that was in it.
    u8 in[16];
    memcpy(in, block, 16);
    Rounds20(block, true);
    UpdateKeys20(in);
}

void CRAR_Crypt::DecryptCbc(u8* data, u32 count) {
    // A count of 40 decrypts 32 bytes and leaves the last 8 as they were.
    if (count >= 16) AesCbcDecrypt(&m_aes, data, count / 16);
}
