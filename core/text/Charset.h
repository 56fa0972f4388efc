#pragma once
// Conversions between the locale's multibyte encoding, UTF-8, UCS-4 wide
// strings (wchar_t), UTF-16LE and ISO 8859-1. None of them allocates: the
// caller supplies the output, sized with the matching length function.
//
// UTF-8 input may come from the network or from archives: the decoders take
// only well-formed UTF-8 and drop everything else (overlong forms, encoded
// surrogates, values above U+10FFFF, stray or missing continuation bytes).

#include <cstddef>

#include "core/winport/WinTypes.h"

// Converts the multibyte text in (C library mbrtowc, per-call state) to wide
// characters; an invalid or incomplete sequence skips one byte. Stores at most
// capacity - 1 characters and a terminator. With out null or capacity 0 the
// characters are only counted. Returns the number of characters converted.
size_t MbsToWcs(wchar_t* out, const char* in, size_t capacity);

// Converts the wide text in to multibyte text (wcrtomb); characters without a
// multibyte form are skipped. With out null or capacity 0 returns the bytes
// needed (terminator not counted); otherwise writes at most capacity - 1
// bytes (a character cut at that limit keeps its leading bytes), ends the
// output with 0 and returns the bytes written.
size_t WcsToMbs(char* out, const wchar_t* in, size_t capacity);

// Encodes in as UTF-8 into out (WcsUtf8Length(in) + 1 bytes) and ends it with
// 0. Values above U+10FFFF and surrogate code points are left out. Returns out.
char* WcsToUtf8(char* out, const wchar_t* in);
size_t WcsUtf8Length(const wchar_t* in);

// Decodes the UTF-8 text in into out (Utf8CharCount(in) + 1 characters) and
// ends it with 0. Returns out.
wchar_t* Utf8ToWcs(wchar_t* out, const char* in);
size_t Utf8CharCount(const char* in);

// Decodes one well-formed UTF-8 sequence at p, which must lie in text ended
// by a zero byte (no read goes past it). Returns its length (1-4) and stores
// the code point, or returns 0 when the byte at p starts no well-formed
// sequence (overlong forms, surrogates, values above U+10FFFF, stray or
// missing continuation bytes).
size_t DecodeUtf8Char(const u8* p, u32* cp);

// ISO 8859-1 to UTF-8; out holds Latin1Utf8Length(in) + 1 bytes. Returns out.
char* Latin1ToUtf8(char* out, const char* in);
size_t Latin1Utf8Length(const char* in);

// UTF-8 to ISO 8859-1: U+0000-U+00FF become one byte, every other character
// and every malformed byte is dropped. out may be the same area as in.
// Returns out.
char* Utf8ToLatin1(char* out, const char* in);
size_t Utf8Latin1Length(const char* in);

// Reads len / 2 little-endian UTF-16 units from in into out (len / 2
// characters; no terminator is added). A surrogate pair becomes one
// character; any other surrogate unit becomes 0. Returns null when out or in
// is null or len is 0; a length of 1 returns out untouched.
wchar_t* Utf16ToWcs(wchar_t* out, const void* in, size_t len);
