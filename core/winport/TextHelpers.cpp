/*
 * Small text and memory routines under Windows names, plus a path comparison with selectable
 * rules. Apart from the comparison and the character-class test, the text functions work byte by
 * byte or character by character without changing the length. The case, slash and reversing
 * functions edit the caller's text in place and return it, while the two code-page functions write
 * to a separate output pointer using the tables below.
 */
#include "core/winport/TextHelpers.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>

namespace {

// Windows code page 1252 to OEM code page 850 for the bytes 0x80-0xFF;
// characters missing in 850 map to their base letter or "?".
const unsigned char kAnsiToOem[128] = {
    0x3F, 0x3F, 0x3F, 0x9F, 0x3F, 0x2E, 0x3F, 0x3F, 0x3F, 0x3F, 0x53, 0x3F, 0x3F, 0x3F, 0x5A, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x20, 0x54, 0x73, 0x3F, 0x3F, 0x3F, 0x7A, 0x59,
    0xFF, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xDD, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0, 0xA9, 0xEE,
    0xF8, 0xF1, 0xFD, 0xFC, 0xEF, 0xE6, 0xF4, 0xFA, 0xF7, 0xFB, 0xA7, 0xAF, 0xAC, 0xAB, 0xF3, 0xA8,
    0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
    0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E, 0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1,
    0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xD0, 0xA4, 0x95, 0xA2, 0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE7, 0x98,
};

// OEM code page 850 to Windows code page 1252 for the bytes 0x80-0xFF; the
// box-drawing characters have no counterpart and map to "?".
const unsigned char kOemToAnsi[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xC1, 0xC2, 0xC0, 0xA9, 0x3F, 0x3F, 0x3F, 0x3F, 0xA2, 0xA5, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xE3, 0xC3, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x3F, 0xCD, 0xCE, 0xCF, 0x3F, 0x3F, 0x3F, 0x3F, 0xA6, 0xCC, 0x3F,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x20, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x3F, 0xA0,
};

// The two flags act independently. Only ASCII letters are folded, so bytes from 0x80 up keep their
// case and the result does not depend on the locale.
inline unsigned char Fold(unsigned char c, u32 flags) {
    if ((flags & kCompareNoCase) && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if ((flags & kCompareSlashes) && c == '\\') c = '/';
    return c;
}

} // namespace

int ComparePathText(const char* a, const char* b, u32 flags) {
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    // Differences are taken of the folded bytes, so that sorting by the
    // result agrees with the equality of the chosen mode.
    for (; *pa; pa++, pb++) {
        // When b ends first, its zero differs from the byte of a, so the loop returns here and
        // never reads past the end of b.
        unsigned char ca = Fold(*pa, flags), cb = Fold(*pb, flags);
        if (ca == cb) continue;
        if ((flags & kCompareBPrefixOfA) && *pb == 0) return 0;
        // Bytes count as signed, so those from 0x80 up sort before ASCII: 0xE9 is -23, and against
        // 'a' (97) the result is -120.
        return static_cast<signed char>(ca) - static_cast<signed char>(cb);
    }
    // The loop ran out of a without a difference, so a equals b or is a prefix of it.
    if (flags & kCompareAPrefixOfB) return 0;
    if ((flags & kCompareBPrefixOfA) && *pb == 0) return 0;
    // The next byte of b is compared with the terminator of a: "ab" against "abc" gives -99, or
    // -67 when case is ignored. Equal texts give 0, since b is at its terminator too.
    return -static_cast<signed char>(Fold(*pb, flags));
}

// Collects every class of c and then masks them, so the result is the matching bits and not simply
// 1. A tab is both space and control here, while 'A' is both upper case and hex.
int isctype_l(i32 c, i32 mask, void* /*locale*/) {
    if (c < 0 || c > 127) return 0;
    i32 classes = 0;
    if (c >= 'A' && c <= 'Z') classes |= kCtypeUpper;
    if (c >= 'a' && c <= 'z') classes |= kCtypeLower;
    if (c >= '0' && c <= '9') classes |= kCtypeDigit;
    if (c == ' ' || (c >= '\t' && c <= '\r')) classes |= kCtypeSpace;
    // Punctuation is whatever printable character the letter and digit tests above left over, so
    // this test has to follow them.
    if (c > ' ' && c < 127 && !(classes & (kCtypeUpper | kCtypeLower | kCtypeDigit)))
        classes |= kCtypePunct;
    if (c < ' ' || c == 127) classes |= kCtypeControl;
    if (c == ' ') classes |= kCtypeBlank;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        classes |= kCtypeHex;
    return classes & mask;
}

// The cast to unsigned char matters: a negative char other than EOF is outside what tolower and
// toupper accept. Which bytes above 0x7F change depends on the C locale.
char* strlwr(char* text) {
    for (char* p = text; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

char* strupr(char* text) {
    for (char* p = text; *p; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

wchar_t* wcslwr(wchar_t* text) {
    for (wchar_t* p = text; *p; p++)
        *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
    return text;
}

wchar_t* wcsupr(wchar_t* text) {
    for (wchar_t* p = text; *p; p++)
        *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    return text;
}

char* BackslashesToSlashes(char* text) {
    for (char* p = text; *p; p++)
        if (*p == '\\') *p = '/';
    return text;
}

char* strrev(char* text) {
    u64 n = strlen(text);
    // Half the length is enough, as each step swaps a pair. An odd length leaves the middle byte
    // in place, and an empty text skips the loop.
    for (u64 i = 0; i < n / 2; i++) {
        char t = text[i];
        text[i] = text[n - 1 - i];
        text[n - 1 - i] = t;
    }
    return text;
}

char* itoa(i32 value, char* out, int /*radix*/) {
    // Twelve bytes hold the longest value, "-2147483648", with its terminator.
    snprintf(out, 12, "%d", value);
    return out;
}

bool CharToOemA(const char* source, char* out) {
    for (;; source++, out++) {
        unsigned char c = static_cast<unsigned char>(*source);
        *out = static_cast<char>(c < 0x80 ? c : kAnsiToOem[c - 0x80]);
        // The test follows the store, so the terminator is copied as well. One byte is read before
        // one is written, so source and out may be the same buffer.
        if (c == 0) return true;
    }
}

bool OemToCharA(const char* source, char* out) {
    for (;; source++, out++) {
        unsigned char c = static_cast<unsigned char>(*source);
        // Bytes below 0x80 pass unchanged except for three control codes, which CharToOemA does
        // not produce from their replacements' table in this special way but handles through its
        // own table.
        if (c >= 0x80)
            c = kOemToAnsi[c - 0x80];
        else if (c == 0x0F)
            c = 0xA4;
        else if (c == 0x14)
            c = 0xB6;
        else if (c == 0x15)
            c = 0xA7;
        *out = static_cast<char>(c);
        if (c == 0) return true;
    }
}

// Only a null pointer counts as bad; the memory is not probed and the size has no influence.
bool IsBadReadPtr(const void* p, u64 /*size*/) {
    return p == nullptr;
}

bool IsBadWritePtr(void* p, u64 /*size*/) {
    return p == nullptr;
}

void MoveMemory(void* destination, const void* source, u64 count) {
    // memmove allows the two ranges to overlap.
    memmove(destination, source, count);
}
