#pragma once
// Character tables shared by the mail and web text codecs: hexadecimal
// digits and the Base64 alphabet.

#include "core/winport/WinTypes.h"

// Value of a hexadecimal digit (either case), -1 for any other byte.
inline int HexDigitValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Upper-case hexadecimal digit of the low four bits of v.
inline char HexDigitUpper(u32 v) { return "0123456789ABCDEF"[v & 15]; }

// Byte value of "=XX" or "%XX" at p (p[0] is the marker): -1 unless both
// following bytes are hexadecimal digits. Reads p[2] only when p[1] is a
// digit, so a zero after the marker ends the look-ahead.
inline int HexPairValue(const char* p) {
    int hi = HexDigitValue(static_cast<u8>(p[1]));
    if (hi < 0) return -1;
    int lo = HexDigitValue(static_cast<u8>(p[2]));
    return lo < 0 ? -1 : hi << 4 | lo;
}

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, -1 for any other byte ("=" included).
inline int Base64Value(u8 c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
