#pragma once
// HMAC-SHA1 (RFC 2104) on CMsgDigest and PBKDF2 with HMAC-SHA1 (RFC 2898)
// on the same: the key derivation and authentication code of WinZip AES
// entries.

#include "codecs/digest/CMsgDigest.h"
#include "core/winport/WinTypes.h"

constexpr u32 kHmacSha1Size = 20;

// Starts an HMAC: inner gets SHA-1 over the padded key XOR 0x36, outer over
// the padded key XOR 0x5C. A key longer than 64 bytes is first replaced by
// its SHA-1 digest. The message then goes to inner->Update.
void HmacSha1Init(CMsgDigest* inner, CMsgDigest* outer, const u8* key, u64 keyLength);

// Finishes both contexts and writes the first length bytes (at most 20) of
// the HMAC to out. The contexts are spent afterwards.
void HmacSha1Final(CMsgDigest* inner, CMsgDigest* outer, u8* out, u64 length);

// Derives outLength bytes into out from the password and the salt with the
// given number of iterations (1 or less counts as 1). outLength 0 writes
// nothing.
void Pbkdf2HmacSha1(const u8* password, u64 passwordLength, const u8* salt, u64 saltLength,
                    i32 iterations, u8* out, u64 outLength);
