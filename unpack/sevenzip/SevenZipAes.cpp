/*
 * Turns a password, a salt and a cycle count into an AES-256 key and decrypts CBC data in place
 * with it. SetPassword and SetProperties gather the inputs; DeriveKey hashes them and loads key
 * and vector into m_aes, which Decrypt works from. SetPassword clears the properties, so it has to
 * come before SetProperties, while SetPasswordAndDerive keeps them and comes after.
 */
#include "unpack/sevenzip/SevenZipAes.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "codecs/digest/CMsgDigest.h"
#include "core/text/TextCopy.h"

namespace {

// A pointer to the shared g_EmptyWideString is dropped without writing to it or freeing it.
void FreeWide(wchar_t** text) {
    if (*text != nullptr && *text != g_EmptyWideString) {
        explicit_bzero(*text, wcslen(*text) * sizeof(wchar_t));
        free(*text);
    }
    *text = nullptr;
}

}  // namespace

SevenZipAes::SevenZipAes() { AesInitTables(&m_aes); }

SevenZipAes::~SevenZipAes() {
    Wipe();
    // The key schedule and chaining block live inside the context.
    explicit_bzero(m_aes.Aligned, sizeof(m_aes.Aligned));
}

void SevenZipAes::Wipe() {
    explicit_bzero(m_password, sizeof(m_password));
    explicit_bzero(m_key, sizeof(m_key));
    explicit_bzero(m_keySource, sizeof(m_keySource));
    explicit_bzero(m_salt, sizeof(m_salt));
    explicit_bzero(m_iv, sizeof(m_iv));
    m_passwordLength = m_saltLength = m_ivLength = m_cyclesPower = m_keySourceLength = 0;
    m_keyValid = false;
    FreeWide(&m_widePassword);
}

void SevenZipAes::StorePassword(const char* password) {
    FreeWide(&m_widePassword);
    AssignWideString(&m_widePassword, password);
    explicit_bzero(m_password, sizeof(m_password));
    m_passwordLength = 0;
    // The low 16 bits of each character, low byte first.
    for (const wchar_t* p = m_widePassword; p != nullptr && *p != 0 && m_passwordLength < sizeof(m_password); p++) {
        // Two bytes go in per pass and the buffer size is even, so one length test per character
        // is enough. U+20AC is stored as AC 20.
        m_password[m_passwordLength++] = u8(u32(*p));
        m_password[m_passwordLength++] = u8(u32(*p) >> 8);
    }
}

void SevenZipAes::SetPassword(const char* password) {
    Wipe();
    StorePassword(password);
}

void SevenZipAes::SetPasswordAndDerive(const char* password) {
    StorePassword(password);
    DeriveKey();
}

bool SevenZipAes::SetProperties(const u8* props, u32 count) {
    if (count == 0) return false;
    u32 power = props[0] & 0x3F;
    u32 saltLength = 0, ivLength = 0;
    if (props[0] >= 64) {
        if (count < 2) return false;
        // Each length is a flag bit plus a nibble, so at most 16, the size of m_salt and m_iv.
        // Bytes D3 07 give power 19, a salt of 1 + 0 = 1 byte and a vector of 1 + 7 = 8, so count
        // must be at least 11.
        saltLength = ((props[0] >> 7) & 1) + (props[1] >> 4);
        ivLength = ((props[0] >> 6) & 1) + (props[1] & 0x0F);
        if (count < 2 + saltLength + ivLength) return false;
    }
    if (power > kMaxCyclesPower) return false;
    m_cyclesPower = power;
    m_saltLength = saltLength;
    m_ivLength = ivLength;
    memset(m_salt, 0, sizeof(m_salt));
    memset(m_iv, 0, sizeof(m_iv));
    if (saltLength != 0) memcpy(m_salt, props + 2, saltLength);
    if (ivLength != 0) memcpy(m_iv, props + 2 + saltLength, ivLength);
    return true;
}

void SevenZipAes::DeriveKey() {
    // The inputs of this key: power, salt, password.
    u8 source[sizeof(m_keySource)];
    u32 n = 0;
    source[n++] = u8(m_cyclesPower);
    // Salt and password follow without a gap, so without this length a byte moved from one to the
    // other would pass for the same inputs.
    source[n++] = u8(m_saltLength);
    memcpy(source + n, m_salt, m_saltLength);
    n += m_saltLength;
    memcpy(source + n, m_password, m_passwordLength);
    n += m_passwordLength;
    if (!m_keyValid || n != m_keySourceLength || memcmp(source, m_keySource, n) != 0) {
        CMsgDigest sha;
        sha.Init(CMsgDigest::kSha256);
        u8 counter[8] = {};
        for (u64 round = 0; round < (1ull << m_cyclesPower); round++) {
            sha.Update(m_salt, m_saltLength);
            sha.Update(m_password, m_passwordLength);
            sha.Update(counter, 8);
            // Little-endian increment: the carry goes on only when a byte wraps to 0, so FF 00
            // becomes 00 01 after round 255.
            for (u8& c : counter)
                if (++c != 0) break;
        }
        sha.Final();
        memcpy(m_key, sha.m_digest, 32);
        memcpy(m_keySource, source, n);
        m_keySourceLength = n;
        m_keyValid = true;
    }
    explicit_bzero(source, sizeof(source));
    // Needed for a reused key too, since earlier decryption has moved the chaining block on from
    // the vector.
    SetKey();
    SetIv();
}

void SevenZipAes::UseKey(const u8* key) {
    memcpy(m_key, key, 32);
    m_keyValid = false;  // not derived from this state's inputs
    SetKey();
    SetIv();
}

void SevenZipAes::SetKey() { AesSetKey(&m_aes, m_key, 32); }

void SevenZipAes::SetIv() { AesSetIv(&m_aes, m_iv); }

// With count 40, two blocks are decrypted and 32 is returned; the caller has to pass the last 8
// bytes again, followed by the next ones.
u32 SevenZipAes::Decrypt(u8* buffer, u32 count) {
    u32 whole = count / kAesBlockSize;
    if (whole != 0) AesCbcDecrypt(&m_aes, buffer, whole);
    return whole * kAesBlockSize;
}
