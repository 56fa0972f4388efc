/*
 * Copies stretches of plain bytes whole and builds a short escape for each control byte, both
 * counted against one output length that stays within max.
 */
#include "core/text/ControlEscape.h"

#include <cstring>

#include "core/text/CodecChars.h"

namespace {

// The zero byte is not plain, so the run scan below stops at the terminator by itself; bytes from
// 0x80 up pass unchanged.
bool Plain(u8 c) { return c >= 0x20 && c != 0x7f; }

}  // namespace

u32 EscapeControls(const char* text, char* out, u32 max) {
    u32 n = 0;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p) {
        const u8 c = *p;
        if (Plain(c)) {
            // A run of plain bytes goes over in one copy, up to the limit.
            const u8* end = p + 1;
            while (Plain(*end)) ++end;
            u32 run = static_cast<u32>(end - p);
            if (run > max - n) run = max - n;
            memcpy(out + n, p, run);
            n += run;
            if (n == max) break;
            p += run - 1;
            continue;
        }
        char escape[4];
        u32 length = 0;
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
        // With max 5, "ab" followed by the byte 0x1B gives just "ab": 2 + 4 exceeds 5, and nothing
        // behind it is tried.
        if (n + length > max)
            break;
        memcpy(out + n, escape, length);
        n += length;
    }
    out[n] = 0;
    return n;
}
