#pragma once
// PKWARE traditional ZIP encryption: a stream cipher of three 32-bit keys
// driven by the password, with a 12-byte encryption header in front of the
// entry data. It is weak by design and kept for compatibility only.

#include "core/winport/WinTypes.h"

struct CZipCryptKeys {
    u32 k[3];
};

constexpr u32 kZipCryptHeaderSize = 12;

// Sets the keys to their start values and updates them with each password
// byte (the bytes as they are, no character-set conversion).
void ZipCryptInitKeys(CZipCryptKeys* keys, const u8* password, u64 length);

// Decrypt / encrypt length bytes in place.
void ZipCryptDecrypt(CZipCryptKeys* keys, u8* bytes, u64 length);
void ZipCryptEncrypt(CZipCryptKeys* keys, u8* bytes, u64 length);

// Fills out with a fresh 12-byte encryption header from the system's random
// source. When crc (of the plain data) is not 0, bytes 10 and 11 carry its
// upper 16 bits, low byte first, as decrypters check them. The header is not
// encrypted yet. Returns false when the random source fails.
bool ZipCryptMakeHeader(u8* out, u32 crc);

// Fills length bytes from the system's random source (getrandom). Returns
// false when it cannot.
bool ZipRandomBytes(u8* out, u32 length);
