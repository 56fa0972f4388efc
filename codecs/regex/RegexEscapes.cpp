/*
 * Rewrites pattern text in one left-to-right pass, trying single-letter escapes first, then the
 * control, hex and octal forms, and copying whatever fits none of them.
 */
#include "codecs/regex/RegexEscapes.h"

namespace {

// The -1 result lets the caller check both hex digits before combining them.
int HexValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsOctal(u8 c) { return c >= '0' && c <= '7'; }

// Returns the byte a single-letter escape stands for, or -1.
int LetterEscape(u8 c) {
    switch (c) {
    case 'a': return 7;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case '@': return '@';
    default: return -1;
    }
}

}  // namespace

size_t RegexTranslateEscapes(const u8* in, size_t len, u8* out) {
    size_t i = 0;
    size_t o = 0;
    while (i < len) {
        u8 c = in[i];
        // A lone backslash at the end is copied as it is, which also keeps the read of in[i + 1]
        // within len.
        if (c != '\\' || i + 1 >= len) {
            out[o++] = c;
            ++i;
            continue;
        }
        u8 n = in[i + 1];
        int letter = LetterEscape(n);
        if (letter >= 0) {
            out[o++] = static_cast<u8>(letter);
            i += 2;
        } else if (n == 'c' && i + 2 < len && in[i + 2] == 'x') {
            out[o++] = 24;
            i += 3;
        } else if (n == 'x' && i + 3 < len && HexValue(in[i + 2]) >= 0 && HexValue(in[i + 3]) >= 0) {
            // \x41 gives 4 * 16 + 1 = 65; with fewer than two hex digits the pair is copied
            // instead.
            out[o++] = static_cast<u8>(HexValue(in[i + 2]) * 16 + HexValue(in[i + 3]));
            i += 4;
        } else if (i + 3 < len && IsOctal(n) && IsOctal(in[i + 2]) && IsOctal(in[i + 3])) {
            // \101 gives 64 + 0 + 1 = 65, while \400 is 256 and the cast wraps it to 0.
            out[o++] = static_cast<u8>(((n - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0'));
            i += 4;
        } else {
            // Not an escape: the pair is copied and its second byte cannot
            // start another escape.
            out[o++] = c;
            out[o++] = n;
            i += 2;
        }
    }
    return o;
}
