#pragma once
// Digest bytes as lower-case hex text.

#include "core/winport/WinTypes.h"

// Writes each byte of digest as two lower-case hex digits into text, ended
// by a zero (text holds 2 * length + 1 bytes). The length follows from the
// algorithm: 0 MD5 (16 bytes), 1 SHA-1 (20), 2 SHA-256 (32), 3 SHA-384 (48),
// 4 SHA-512 (64); for any other algorithm nothing is written. Returns text.
char* DigestToHex(const u8* digest, char* text, i32 algorithm);
