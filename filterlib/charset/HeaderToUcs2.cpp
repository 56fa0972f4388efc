// DecodeHeaderToUcs2: header text with MIME encoded words (B and Q) and
// "=XX" escapes to UCS-2 code units.

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/text/Base64.h"
#include "core/text/CodecChars.h"
#include "filterlib/charset/CharsetRegistry.h"

namespace {

constexpr u32 kMaxCharsetName = 31;

int Hex(char c) { return HexDigitValue(static_cast<u8>(c)); }

// Decodes the encoded word whose charset starts at p (after "=?"); writes
// into out from *n (room: end). Returns the position after the word, or
// null when p does not start an encoded word.
const char* EncodedWord(const char* p, u16* out, u32* n, u32 end, u16 replacement, bool* last) {
    const char* q1 = std::strchr(p, '?');
    if (q1 == nullptr || q1 == p || (q1[1] != 'B' && q1[1] != 'b' && q1[1] != 'Q' && q1[1] != 'q') || q1[2] != '?')
        return nullptr;
    char charset[kMaxCharsetName + 1];
    u32 nameLength = static_cast<u32>(q1 - p);
    if (nameLength > kMaxCharsetName)
        nameLength = kMaxCharsetName;
    std::memcpy(charset, p, nameLength);
    charset[nameLength] = '\0';
    bool base64 = q1[1] == 'B' || q1[1] == 'b';
    const char* text = q1 + 3;
    const char* close = std::strstr(text, "?=");
    *last = close == nullptr;
    size_t length = close != nullptr ? static_cast<size_t>(close - text) : std::strlen(text);
    u8* bytes = static_cast<u8*>(std::malloc(length + 1));
    if (bytes == nullptr)
        return text + length;
    u32 count = 0;
    if (base64) {
        Base64ChunkState state{};
        count = DecodeBase64ChunkN(&state, text, length, bytes, static_cast<u32>(length));
    } else {
        for (size_t i = 0; i < length; ++i) {
            char c = text[i];
            if (c == '_') {
                bytes[count++] = ' ';
            } else if (c == '=' && i + 2 < length && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
                bytes[count++] = static_cast<u8>(Hex(text[i + 1]) << 4 | Hex(text[i + 2]));
                i += 2;
            } else {
                bytes[count++] = static_cast<u8>(c);
            }
        }
    }
    if (const CharsetConverter* c = FindCharset(charset)) {
        u32 written = 0;
        // The converter writes its terminator into the unit kept at the end.
        DecodeToUcs2(c, bytes, count, out + *n, end - *n + 1, &written, replacement);
        *n += written;
    }
    std::free(bytes);
    return close != nullptr ? close + 2 : text + length;
}

} // namespace

i32 DecodeHeaderToUcs2(const char* text, u16* out, u32 capacity, u16 replacement) {
    if (capacity == 0)
        return 1;
    u32 end = capacity - 1;
    u32 n = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        if (p[0] == '=' && p[1] == '?') {
            bool last = false;
            const char* after = EncodedWord(p + 2, out, &n, end, replacement, &last);
            if (after != nullptr) {
                if (last)
                    break;
                p = after;
                continue;
            }
        }
        if (p[0] == '=' && Hex(p[1]) >= 0 && Hex(p[2]) >= 0) {
            if (n >= end) {
                out[n] = 0;
                return 1;
            }
            out[n++] = static_cast<u16>(Hex(p[1]) << 4 | Hex(p[2]));
            p += 3;
            continue;
        }
        if (n >= end) {
            out[n] = 0;
            return 1;
        }
        out[n++] = static_cast<u8>(*p++);
    }
    out[n] = 0;
    return 0;
}
