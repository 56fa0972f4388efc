// uuencode line decoder and encoder.

#include "core/text/UuEncode.h"

#include <cstring>

namespace {

inline char UuChar(u32 v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

}  // namespace

u32 DecodeUuLine(const char* line, u8* out, u32 outSize) {
    size_t length = strlen(line);
    if (length <= 1 || line[0] == ' ') return 0;
    i64 n = static_cast<i64>(static_cast<u8>(line[0])) - 32;
    i64 c = (static_cast<i64>(length) * 3 - 3) / 4;
    if (n + 4 < c || n <= 0) return 0;
    // No count character of a data line says more than 63 bytes.
    if (n > c && n > 63) return 0;
    u32 want = static_cast<u32>(n) < outSize ? static_cast<u32>(n) : outSize;
    u32 written = 0;
    u32 bits = 0;
    u32 nbits = 0;
    // A line shorter than its count lost trailing blanks in transit: the
    // missing characters are blanks, that is zero bits.
    const char* p = line + 1;
    while (written < want) {
        u32 v = 0;
        if (*p != 0) v = (static_cast<u8>(*p++) - 32u) & 0x3F;
        bits = (bits << 6 | v) & 0xFFF;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out[written++] = static_cast<u8>(bits >> nbits);
        }
    }
    return written;
}

char* EncodeUuLine(const void* data, u32 length, char* out) {
    const u8* in = static_cast<const u8*>(data);
    char* w = out;
    *w++ = static_cast<char>(length + 32);
    u32 total = length + length % 3;  // data, then length % 3 zero bytes
    u32 bits = 0;
    u32 nbits = 0;
    for (u32 i = 0; i < total; ++i) {
        bits = (bits << 8 | (i < length ? in[i] : 0)) & 0xFFFF;
        nbits += 8;
        while (nbits >= 6) {
            nbits -= 6;
            *w++ = UuChar((bits >> nbits) & 0x3F);
        }
    }
    if (nbits > 0) *w++ = UuChar((bits << (6 - nbits)) & 0x3F);
    *w = 0;
    return out;
}
