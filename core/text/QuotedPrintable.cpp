// Quoted-printable line decoder of the mail parser.

#include "core/text/QuotedPrintable.h"

#include "core/text/CodecChars.h"

#include <cstring>

u32 DecodeQuotedPrintable(const char* line, char* out, BodyDecodeState* state) {
    u32 flags = kQpHardBreak;
    u32 w = 0;
    const char* p = line;
    while (*p != 0) {
        if (*p != '=') {
            out[w++] = *p++;
            continue;
        }
        if (p[1] == 0) {
            flags &= ~kQpHardBreak;  // soft line break
            break;
        }
        int v = HexPairValue(p);
        // The test runs from the byte after "=", so "a= " sets the flag and "a= b" does not.
        // Either way the "=" is copied below and the blanks follow it as ordinary characters.
        if (v < 0 && p[1 + strspn(p + 1, " \t")] == 0) flags |= kQpBlankBreak;
        if (v < 0) {
            out[w++] = *p++;
            continue;
        }
        // A decoded zero cuts the output short for string functions; the returned count still
        // covers the bytes after it.
        if (v == 0) flags |= kQpZeroByte;
        out[w++] = static_cast<char>(v);
        p += 3;
    }
    out[w] = 0;
    if (state != nullptr) state->state = flags;
    return w;
}
