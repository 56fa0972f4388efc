#pragma once
// ASCII case folding as the C library's "C" locale does it: only A-Z and a-z
// change; every other byte, 0x80-0xff included, stays as it is. The system
// never selects another locale, so this is what tolower/toupper give it.

#include "core/winport/WinTypes.h"

inline u8 AsciiToLower(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c; }
inline u8 AsciiToUpper(u8 c) { return (c >= 'a' && c <= 'z') ? static_cast<u8>(c - 32) : c; }
inline bool AsciiEqualNoCase(u8 a, u8 b) { return AsciiToLower(a) == AsciiToLower(b); }
