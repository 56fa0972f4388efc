// yEnc line decoder.

#include "core/text/Yenc.h"

#include <cstring>

u32 DecodeYencLine(const char* line, u8* out, u32 outSize) {
    size_t length = strlen(line);
    // Every character gives at most one byte, so a line shorter than the
    // output always fits.
    if (length == 0 || length >= outSize) return 0;
    const char* p = line;
    if (p[0] == '.' && p[1] == '.') ++p;
    u32 written = 0;
    while (*p != 0) {
        u8 c = static_cast<u8>(*p++);
        if (c == '=') {
            if (*p == 0) break;
            out[written++] = static_cast<u8>(static_cast<u8>(*p++) - 106);
        } else {
            out[written++] = static_cast<u8>(c - 42);
        }
    }
    return written;
}
