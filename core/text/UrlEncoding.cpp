// Percent decoding and encoding of URLs and form values.

#include "core/text/UrlEncoding.h"

#include <cstddef>

#include "core/text/CodecChars.h"

namespace {

// Bytes written as they are; every other byte takes the percent form.
bool IsKeptInUrl(u8 c) {
    // The range from 0x2D to 0x39 takes in "-", ".", "/" and the digits, and 0x40 to 0x5A takes in
    // "@" and the capitals. "+" is outside, so it becomes %2B and UrlDecode does not turn it into
    // a blank.
    return c == 0x2A || (c >= 0x2D && c <= 0x39) || (c >= 0x40 && c <= 0x5A) || c == 0x5F ||
           (c >= 0x61 && c <= 0x7A);
}

const char* Encode(char* out, const char* text, u32 outSize, bool form) {
    if (outSize == 0) return text;
    u32 w = 0;
    const u32 last = outSize - 1;  // room for the terminating 0
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p) {
        u8 c = *p;
        if (IsKeptInUrl(c) || (form && c == ' ')) {
            if (w + 1 > last) break;
            // A blank gets here only in form mode, since IsKeptInUrl refuses it.
            out[w++] = c == ' ' ? '+' : static_cast<char>(c);
        } else {
            // An escape is written whole or not at all: with outSize 5, last is 4, so a second
            // escape would need 6 and the loop ends after the first.
            if (w + 3 > last) break;
            out[w++] = '%';
            out[w++] = HexDigitUpper(c >> 4);
            out[w++] = HexDigitUpper(c);
        }
    }
    out[w] = 0;
    return out;
}

}  // namespace

char* UrlDecode(char* out, const char* text) {
    size_t w = 0;
    const char* p = text;
    while (*p != 0) {
        if (*p == '+') {
            out[w++] = ' ';
            ++p;
        } else if (*p == '%' && HexPairValue(p) >= 0) {
            out[w++] = static_cast<char>(HexPairValue(p));
            p += 3;
        } else {
            // Takes a "%" without two hexadecimal digits as well, so "100%" comes out unchanged.
            out[w++] = *p++;
        }
    }
    out[w] = 0;
    return out;
}

char* UrlEncode(char* out, const char* text, u32 outSize) {
    return const_cast<char*>(Encode(out, text, outSize, false));
}

char* UrlEncodeForm(char* out, const char* text, u32 outSize) {
    return const_cast<char*>(Encode(out, text, outSize, true));
}
