/*
 * Turns a password and salt into an AES key, an HMAC key and a short check value, then runs entry
 * data through cipher and HMAC. Reading and writing each start with their Begin function, which
 * sets up the state, then pass the data in stream order, and finish the HMAC once at the end. The
 * HMAC covers ciphertext in both directions, so reading feeds it before decrypting and writing
 * feeds it after encrypting.
 */
#include "codecs/zip/ZipAes.h"

#include <cstring>

#include "codecs/zip/ZipCrypt.h"
#include "codecs/zip/ZipHmac.h"

namespace {

constexpr u32 kMaxKeyLength = 32;
// The largest derivation, with 32-byte keys, takes 32 + 32 + 2 = 66 bytes.
constexpr u32 kMaxDerived = 2 * kMaxKeyLength + kZipAesVerifierSize;

// Derives AES key, HMAC key and verifier; starts the HMAC and the counter.
// The password goes to PBKDF2 as it is, whatever its length.
void DeriveKeys(CZipAesState* state, const char* password, const u8* salt, u32 saltLength,
                u32 keyLength, u8* verifier) {
    u8 derived[kMaxDerived];
    // The output is cut into AES key, HMAC key and verifier, in that order: 16-byte keys take
    // bytes 0-15 and 16-31, the verifier 32-33.
    u32 derivedLength = 2 * keyLength + kZipAesVerifierSize;
    Pbkdf2HmacSha1(reinterpret_cast<const u8*>(password), strlen(password), salt, saltLength,
                   kZipAesIterations, derived, derivedLength);
    HmacSha1Init(&state->HmacInner, &state->HmacOuter, derived + keyLength, keyLength);
    AesCtrReset(&state->Aes);
    AesSetEncryptKey(&state->Aes, derived, keyLength);
    memcpy(verifier, derived + 2 * keyLength, kZipAesVerifierSize);
    memset(derived, 0, sizeof(derived));
}

// Read may deliver fewer bytes than asked, so this loops until len is met; a read of 0 means
// failure.
bool ReadFull(CSeqRead* input, u8* buf, u32 len) {
    while (len != 0) {
        u32 n = input->Read(buf, len);
        if (n == 0) return false;
        buf += n;
        len -= n;
    }
    return true;
}

}  // namespace

u32 ZipAesSaltLength(u32 strength) {
    return (strength >= 1 && strength <= 3) ? 4 + 4 * strength : 0;
}

bool ZipAesBeginRead(CZipAesState* state, CSeqRead* input, const u8* extraField,
                     const char* password, u64* remaining) {
    // Byte 8 is the strength, after the 4-byte field header, 2-byte version and 2-byte vendor ID.
    // A nonzero salt length is at most 16, the size of the salt buffer.
    u32 saltLength = ZipAesSaltLength(extraField[8]);
    if (saltLength == 0 || password == nullptr) return false;
    u8 salt[16], stored[kZipAesVerifierSize], derived[kZipAesVerifierSize];
    if (!ReadFull(input, salt, saltLength) || !ReadFull(input, stored, kZipAesVerifierSize))
        return false;
    // The key is twice as long as the salt: salts of 8, 12 and 16 bytes give AES-128, AES-192 and
    // AES-256.
    DeriveKeys(state, password, salt, saltLength, 2 * saltLength, derived);
    // Two bytes let about one wrong password in 65536 through, so a match here is provisional
    // until ZipAesCheckCode.
    if (memcmp(stored, derived, kZipAesVerifierSize) != 0) return false;
    u64 used = saltLength + kZipAesVerifierSize;
    if (remaining != nullptr && *remaining > used) *remaining -= used;
    return true;
}

void ZipAesDecrypt(CZipAesState* state, u8* data, u64 len) {
    state->HmacInner.Update(data, len);
    AesCtrCrypt(&state->Aes, data, len);
}

bool ZipAesCheckCode(CZipAesState* state, const u8* storedCode) {
    u8 code[kZipAesCodeSize];
    ZipAesFinishCode(state, code);
    u8 diff = 0;  // no early exit: the comparison takes the same time for any mismatch
    for (u32 i = 0; i < kZipAesCodeSize; i++) diff |= u8(code[i] ^ storedCode[i]);
    return diff == 0;
}

bool ZipAesBeginWrite(CZipAesState* state, CSeqWrite* sink, u16 realMethod,
                      const char* password, CSeqWrite* centralExtra) {
    constexpr u32 kSaltLength = 16;
    u8 salt[kSaltLength], verifier[kZipAesVerifierSize];
    if (!ZipRandomBytes(salt, kSaltLength)) return false;
    DeriveKeys(state, password, salt, kSaltLength, 2 * kSaltLength, verifier);
    const u8 extra[kZipAesExtraSize] = {0x01, 0x99, 7,   0, 2, 0, 'A', 'E', 3,
                                        u8(realMethod), u8(realMethod >> 8)};
    if (centralExtra != nullptr) {
        u8 ntfs[36];
        memset(ntfs, 0, sizeof(ntfs));
        ntfs[0] = 0x0A;  // header ID 0x000A, data size 32
        ntfs[2] = 32;
        ntfs[8] = 1;  // attribute tag 1, size 24, three zero times
        ntfs[10] = 24;
        if (centralExtra->Write(ntfs, sizeof(ntfs)) != sizeof(ntfs) ||
            centralExtra->Write(extra, sizeof(extra)) != sizeof(extra))
            return false;
    }
    // ZipAesBeginRead expects this order after the extra field: salt, then verifier.
    return sink->Write(extra, sizeof(extra)) == sizeof(extra) &&
           sink->Write(salt, kSaltLength) == kSaltLength &&
           sink->Write(verifier, kZipAesVerifierSize) == kZipAesVerifierSize;
}

void ZipAesEncrypt(CZipAesState* state, u8* data, u64 len) {
    AesCtrCrypt(&state->Aes, data, len);
    state->HmacInner.Update(data, len);
}

void ZipAesFinishCode(CZipAesState* state, u8* code) {
    HmacSha1Final(&state->HmacInner, &state->HmacOuter, code, kZipAesCodeSize);
}
