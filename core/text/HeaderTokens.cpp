/*
 * Works on zero-terminated strings without allocating: results go to the caller's buffer, back
 * into the same buffer, or out as a pointer into the input. Both quoting functions share one
 * template, and the unescaper asks a helper about each backslash it meets.
 */
#include "core/text/HeaderTokens.h"

#include <cstring>

void CopyHeaderToken(const char* source, char* out) {
    if (*source == '"') {
        source++;
        while (*source && *source != '"')
            *out++ = *source++;
    } else {
        while (*source && *source != ';' && *source != '\t' && *source != ' ')
            *out++ = *source++;
    }
    *out = 0;
}

const char* FindFileNamePart(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; p++) {
        // Later separators replace earlier ones, so "C:\tmp\a.txt" ends with name at "a.txt".
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    }
    return name;
}

namespace {

template <typename C> C* QuoteInPlace(C* text, bool force, u64 length) {
    if (length == 0 || text[0] == C('"')) return text;
    bool needed = force;
    for (u64 i = 0; i < length && !needed; i++) {
        needed = text[i] == C(' ') || text[i] == C('\t') || text[i] == C('"');
    }
    if (!needed) return text;
    // The terminator is not moved along and is written anew: "a b" then fills indexes 0 to 4, with
    // the zero at index 5.
    memmove(text + 1, text, length * sizeof(C));
    text[0] = C('"');
    text[length + 1] = C('"');
    text[length + 2] = 0;
    return text;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// The byte of the escape at s (just after the backslash) and its length in
// source bytes; 0 when s starts no escape.
u64 DecodeEscape(const char* s, char* byte) {
    static const char kSimple[] = "abfnrtv'\"\\";
    static const char kValue[] = "\a\b\f\n\r\t\v'\"\\";
    // strchr also finds the terminating zero of its string, so without this test a backslash at
    // the end of the text would count as an escape and the caller would step past the terminator.
    if (*s == 0) return 0;
    if (const char* hit = strchr(kSimple, *s)) {
        *byte = kValue[hit - kSimple];
        return 1;
    }
    if (*s == 'x' && HexValue(s[1]) >= 0 && HexValue(s[2]) >= 0) {
        *byte = static_cast<char>(HexValue(s[1]) * 16 + HexValue(s[2]));
        return 3;
    }
    // A first digit of at most 3 keeps the value within a byte: \377 is 3 * 64 + 7 * 8 + 7 = 255.
    if (s[0] >= '0' && s[0] <= '3' && IsOctal(s[1]) && IsOctal(s[2])) {
        *byte = static_cast<char>((s[0] - '0') * 64 + (s[1] - '0') * 8 + (s[2] - '0'));
        return 3;
    }
    return 0;
}

} // namespace

char* QuoteIfNeeded(char* text, bool force) {
    return QuoteInPlace(text, force, strlen(text));
}

wchar_t* QuoteIfNeededW(wchar_t* text, bool force) {
    return QuoteInPlace(text, force, wcslen(text));
}

u64 UnescapeC(char* out, const char* source, u64 outSize) {
    if (outSize == 0) return 0;
    u64 n = 0;
    const char* s = source;
    while (*s && n < outSize - 1) {
        char byte = *s;
        u64 used = 1;
        if (*s == '\\') {
            u64 escape = DecodeEscape(s + 1, &byte);
            if (escape)
                used += escape;
            else
                byte = '\\';
        }
        // The byte may be zero, as from \x00, so the returned count and not strlen tells how much
        // was written.
        out[n++] = byte;
        s += used;
    }
    out[n] = 0;
    return n;
}
