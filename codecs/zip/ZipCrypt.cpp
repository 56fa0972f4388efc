/*
 * Implements the three-key stream cipher and its random header. The keys advance with every
 * plaintext byte, so header and data must pass through the same keys once, in stream order.
 */
#include "codecs/zip/ZipCrypt.h"

#include <sys/random.h>

#include <cerrno>

#include "core/text/Checksum.h"

namespace {

inline void UpdateKeys(CZipCryptKeys* keys, u8 b) {
    keys->k[0] = Crc32Update(&b, 1, keys->k[0]);
    keys->k[1] = (keys->k[1] + (keys->k[0] & 0xFF)) * 134775813u + 1;
    u8 top = u8(keys->k[1] >> 24);
    keys->k[2] = Crc32Update(&top, 1, keys->k[2]);
}

inline u8 KeystreamByte(const CZipCryptKeys* keys) {
    // temp is at most 65535, so the product below stays within 32 bits.
    u32 temp = (keys->k[2] & 0xFFFF) | 2;
    return u8((temp * (temp ^ 1)) >> 8);
}

}  // namespace

void ZipCryptInitKeys(CZipCryptKeys* keys, const u8* password, u64 length) {
    keys->k[0] = 0x12345678;
    keys->k[1] = 0x23456789;
    keys->k[2] = 0x34567890;
    for (u64 i = 0; i < length; i++) UpdateKeys(keys, password[i]);
}

void ZipCryptDecrypt(CZipCryptKeys* keys, u8* bytes, u64 length) {
    for (u64 i = 0; i < length; i++) {
        u8 plain = bytes[i] ^ KeystreamByte(keys);
        UpdateKeys(keys, plain);
        bytes[i] = plain;
    }
}

void ZipCryptEncrypt(CZipCryptKeys* keys, u8* bytes, u64 length) {
    for (u64 i = 0; i < length; i++) {
        // The keystream byte is taken before the update, and the update runs before the XOR
        // overwrites the plaintext it needs.
        u8 ks = KeystreamByte(keys);
        UpdateKeys(keys, bytes[i]);
        bytes[i] ^= ks;
    }
}

bool ZipRandomBytes(u8* out, u32 length) {
    while (length != 0) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal; both cases go
        // round again.
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        length -= u32(n);
    }
    return true;
}

bool ZipCryptMakeHeader(u8* out, u32 crc) {
    if (!ZipRandomBytes(out, kZipCryptHeaderSize)) return false;
    if (crc != 0) {
        // A crc of 0x12345678 puts 0x34 in byte 10 and 0x12 in byte 11.
        out[10] = u8(crc >> 16);
        out[11] = u8(crc >> 24);
    }
    return true;
}
