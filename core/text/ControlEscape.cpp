#include "core/text/ControlEscape.h"

#include <cstring>

#include "core/text/CodecChars.h"

u32 EscapeControls(const char* text, char* out, u32 max) {
    u32 n = 0;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p) {
        const u8 c = *p;
        char escape[4];
        u32 length = 0;
        if (c >= 0x20 && c != 0x7f) {
            escape[length++] = static_cast<char>(c);
        } else {
            escape[length++] = '\\';
            if (c == '\r') {
                escape[length++] = 'r';
            } else if (c == '\n') {
                escape[length++] = 'n';
            } else if (c == '\t') {
                escape[length++] = 't';
            } else {
                escape[length++] = 'x';
                escape[length++] = HexDigitUpper(c >> 4u);
                escape[length++] = HexDigitUpper(c);
            }
        }
        if (n + length > max)
            break;
        memcpy(out + n, escape, length);
        n += length;
    }
    out[n] = 0;
    return n;
}
