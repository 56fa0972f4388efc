#pragma once
// Character-class and case helpers, the path-aware text comparison, and a few
// C-runtime helpers of the Windows world.

#include <cwchar>

#include "core/winport/WinTypes.h"

// Byte comparison modes of ComparePathText (bits 0-1) and its prefix flags.
constexpr u32 kCompareNoCase = 1;     // both bytes raised with toupper
constexpr u32 kCompareSlashes = 2;    // "/" and "\\" count as equal
constexpr u32 kCompareAPrefixOfB = 4; // 0 when a is a prefix of b
constexpr u32 kCompareBPrefixOfA = 8; // 0 when b is a prefix of a

// 0 when the texts are equal under the flags, else the difference of the
// first differing bytes as signed chars (a minus b); when a ends first and no
// prefix flag applies, 0 minus b's next byte.
int ComparePathText(const char* a, const char* b, u32 flags);

// Windows character-class bits of isctype_l (ASCII only; bytes from 128 up
// belong to no class).
constexpr i32 kCtypeUpper = 0x1;
constexpr i32 kCtypeLower = 0x2;
constexpr i32 kCtypeDigit = 0x4;
constexpr i32 kCtypeSpace = 0x8;
constexpr i32 kCtypePunct = 0x10;
constexpr i32 kCtypeControl = 0x20;
constexpr i32 kCtypeBlank = 0x40;
constexpr i32 kCtypeHex = 0x80;

// Non-zero when c is in one of the classes of mask; the locale is ignored.
int isctype_l(i32 c, i32 mask, void* locale);

// Case changes in place through the C library's tables; return the text.
char* strlwr(char* text);
char* strupr(char* text);
wchar_t* wcslwr(wchar_t* text);
wchar_t* wcsupr(wchar_t* text);
// Turns every "\\" into "/" in place; returns the text.
char* BackslashesToSlashes(char* text);
// Reverses the bytes in place; returns the text.
char* strrev(char* text);
// Decimal text of value ("-" for negatives) into out (12 bytes suffice);
// the radix is ignored. Returns out.
char* itoa(i32 value, char* out, int radix);

// Bytes below 0x80 are copied; the others map from Windows code page 1252 to
// OEM code page 850 (CharToOemA) or back (OemToCharA), with a best-fit
// choice for characters the target lacks. OemToCharA also maps 0x0F to 0xA4,
// 0x14 to 0xB6 and 0x15 to 0xA7. source and out may be the same buffer.
// Return true.
bool CharToOemA(const char* source, char* out);
bool OemToCharA(const char* source, char* out);

// True exactly when the pointer is null; the size is ignored.
bool IsBadReadPtr(const void* p, u64 size);
bool IsBadWritePtr(void* p, u64 size);

// Copies count bytes; the areas may overlap.
void MoveMemory(void* destination, const void* source, u64 count);
