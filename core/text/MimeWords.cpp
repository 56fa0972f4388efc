// Encoding and decoding of RFC 2047 encoded words in header texts.

#include "core/text/MimeWords.h"

#include <cstring>

#include "core/text/Base64.h"
#include "core/text/CodecChars.h"

namespace {

constexpr u32 kPieceBytes = 75;
constexpr char kDefaultCharset[] = "iso-8859-1";

// Bytes that Q form writes as "=XX".
bool InQSet(u8 c) {
    return c <= 0x1F || (c >= 0x21 && c <= 0x24) || c == 0x29 || c == 0x3D || c == 0x3F || c == 0x40 ||
           (c >= 0x5B && c <= 0x60) || c >= 0x7B;
}

bool NeedsEncoding(const u8* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        u8 c = text[i];
        if (c == '\'' || c == '"' || c < 31 || c >= 0x80) return true;
    }
    return false;
}

// Writes one word for the piece at out + pos; false (nothing written) when
// it does not fit in the room left.
bool WriteWord(char* out, size_t* pos, size_t outSize, const char* charset, size_t csLength, const u8* piece,
               u32 n) {
    u32 q = 0;
    for (u32 i = 0; i < n; ++i) q += InQSet(piece[i]);
    size_t room = outSize - *pos;
    char* w = out + *pos;
    u32 b64Length = (n + 2) / 3 * 4;
    if (b64Length < n + 2 * q) {
        if (csLength + 2 * size_t{n} + 8 > room || csLength + b64Length + 8 > room) return false;
        memcpy(w, "=?", 2);
        memcpy(w + 2, charset, csLength);
        memcpy(w + 2 + csLength, "?B?", 3);
        EncodeBase64(piece, n, w + 5 + csLength);
        w += 5 + csLength + b64Length;
    } else {
        if (csLength + n + 2 * size_t{q} + 8 > room) return false;
        memcpy(w, "=?", 2);
        memcpy(w + 2, charset, csLength);
        memcpy(w + 2 + csLength, "?Q?", 3);
        w += 5 + csLength;
        for (u32 i = 0; i < n; ++i) {
            u8 c = piece[i];
            if (InQSet(c)) {
                *w++ = '=';
                *w++ = HexDigitUpper(c >> 4);
                *w++ = HexDigitUpper(c);
            } else {
                *w++ = c == ' ' ? '_' : static_cast<char>(c);
            }
        }
    }
    *w++ = '?';
    *w++ = '=';
    *w = 0;
    *pos = static_cast<size_t>(w - out);
    return true;
}

// Length of the charset of a word starting at p ("=?" already seen at p - 2)
// when the word's head "charset?X?" is well formed, else 0. *encoding gets
// the upper-cased encoding letter.
size_t ParseWordHead(const char* p, char* encoding) {
    size_t n = 0;
    while (p[n] != 0 && p[n] != '?' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') ++n;
    if (n == 0 || p[n] != '?') return 0;
    char e = p[n + 1];
    if (e == 'b') e = 'B';
    if (e == 'q') e = 'Q';
    if ((e != 'B' && e != 'Q') || p[n + 2] != '?') return 0;
    *encoding = e;
    return n;
}

inline bool IsDroppedControl(u8 c) { return c == 0 || c == '\r' || c == '\n'; }

// Decodes Q text [p, end) to out; returns the bytes written. out lies at or
// before p.
size_t DecodeQText(const char* p, const char* end, char* out) {
    size_t w = 0;
    while (p < end) {
        u8 c = static_cast<u8>(*p);
        if (c == '_') {
            c = ' ';
            ++p;
        } else if (c == '=' && end - p >= 3 && HexPairValue(p) >= 0) {
            c = static_cast<u8>(HexPairValue(p));
            p += 3;
        } else {
            ++p;
        }
        if (!IsDroppedControl(c)) out[w++] = static_cast<char>(c);
    }
    return w;
}

// Decodes B text [p, end) to out; returns the bytes written. out lies at or
// before p.
size_t DecodeBText(const char* p, const char* end, char* out) {
    Base64ChunkState st = {0, 0};
    size_t length = static_cast<size_t>(end - p);
    u32 n = DecodeBase64ChunkN(&st, p, length, reinterpret_cast<u8*>(out), static_cast<u32>(length));
    size_t w = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!IsDroppedControl(static_cast<u8>(out[i]))) out[w++] = out[i];
    }
    return w;
}

}  // namespace

char* EncodeMimeWord(char* out, const char* text, u32 outSize, const char* charset) {
    if (outSize == 0) return out;
    out[0] = 0;
    const u8* in = reinterpret_cast<const u8*>(text != nullptr ? text : "");
    size_t length = strlen(reinterpret_cast<const char*>(in));
    if (charset == nullptr) {
        if (!NeedsEncoding(in, length)) {
            size_t n = length < outSize - 1 ? length : outSize - 1;
            memcpy(out, in, n);
            out[n] = 0;
            return out;
        }
        charset = kDefaultCharset;
    }
    size_t csLength = strlen(charset);
    size_t pos = 0;
    for (size_t start = 0; start < length; start += kPieceBytes) {
        u32 n = static_cast<u32>(length - start < kPieceBytes ? length - start : kPieceBytes);
        if (!WriteWord(out, &pos, outSize, charset, csLength, in + start, n)) break;
    }
    return out;
}

char* DecodeMimeWords(char* text, char* charset) {
    if (charset != nullptr) charset[0] = 0;
    bool charsetTaken = false;
    char* r = text;
    char* w = text;
    while (*r != 0) {
        char encoding = 0;
        size_t csLength = r[0] == '=' && r[1] == '?' ? ParseWordHead(r + 2, &encoding) : 0;
        if (csLength == 0) {
            *w++ = *r++;
            continue;
        }
        if (!charsetTaken) {
            charsetTaken = true;
            if (charset != nullptr && csLength < kMimeCharsetSize) {
                memcpy(charset, r + 2, csLength);
                charset[csLength] = 0;
            }
        }
        const char* body = r + 2 + csLength + 3;
        const char* close = strstr(body, "?=");
        const char* end = close != nullptr ? close : body + strlen(body);
        w += encoding == 'B' ? DecodeBText(body, end, w) : DecodeQText(body, end, w);
        if (close == nullptr) break;
        r = const_cast<char*>(close) + 2;
    }
    *w = 0;
    return text;
}
