#include "core/text/Charset.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace {

// Decodes one well-formed UTF-8 sequence at p. Returns the number of bytes
// it takes and stores the code point, or returns 0 when the byte at p does
// not start a well-formed sequence (the caller drops that one byte and looks
// at the following bytes afresh). Stops at a zero byte, which is never a
// continuation byte, so it never reads past the terminator.
size_t DecodeUtf8(const u8* p, u32* cp) {
    u8 b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Second-byte ranges follow the Unicode table of well-formed sequences;
    // they exclude overlong forms, surrogates and values above U+10FFFF.
    u8 lo = 0x80, hi = 0xBF;
    size_t n;
    u32 v;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        v = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        v = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        u8 c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
        v = (v << 6) | (c & 0x3F);
    }
    *cp = v;
    return n;
}

// Bytes of the UTF-8 form of c; 0 for values that are left out.
size_t Utf8Size(wchar_t wc) {
    u32 c = static_cast<u32>(wc);
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return (c >= 0xD800 && c <= 0xDFFF) ? 0 : 3;
    if (c <= 0x10FFFF) return 4;
    return 0;
}

}  // namespace

size_t DecodeUtf8Char(const u8* p, u32* cp) { return DecodeUtf8(p, cp); }

size_t MbsToWcs(wchar_t* out, const char* in, size_t capacity) {
    size_t len = strlen(in);
    size_t pos = 0;
    size_t count = 0;
    bool store = out != nullptr && capacity > 0;
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    while (pos < len && capacity != 1) {
        wchar_t wc;
        size_t r = mbrtowc(&wc, in + pos, len - pos, &state);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            // The state is undefined after an error: start afresh one byte on.
            memset(&state, 0, sizeof(state));
            pos++;
            continue;
        }
        if (r == 0) break;
        pos += r;
        count++;
        if (store) {
            *out++ = wc;
            capacity--;
        }
    }
    if (store) *out = 0;
    return count;
}

size_t WcsToMbs(char* out, const wchar_t* in, size_t capacity) {
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    char scratch[MB_LEN_MAX];
    size_t total = 0;
    if (out == nullptr || capacity == 0) {
        for (; *in != 0; in++) {
            size_t r = wcrtomb(scratch, *in, &state);
            if (r == static_cast<size_t>(-1)) {
                memset(&state, 0, sizeof(state));
                continue;
            }
            total += r;
        }
        return total;
    }
    for (; *in != 0; in++) {
        size_t r = wcrtomb(scratch, *in, &state);
        if (r == static_cast<size_t>(-1)) {
            memset(&state, 0, sizeof(state));
            continue;
        }
        // Bytes are copied while room for the terminator remains; a character
        // cut there keeps its leading bytes and ends the conversion.
        size_t room = capacity - 1 - total;
        size_t take = r < room ? r : room;
        memcpy(out + total, scratch, take);
        total += take;
        if (take < r || total == capacity - 1) break;
    }
    out[total] = 0;
    return total;
}

size_t WcsUtf8Length(const wchar_t* in) {
    size_t n = 0;
    for (; *in != 0; in++) n += Utf8Size(*in);
    return n;
}

char* WcsToUtf8(char* out, const wchar_t* in) {
    u8* o = reinterpret_cast<u8*>(out);
    for (; *in != 0; in++) {
        u32 c = static_cast<u32>(*in);
        switch (Utf8Size(*in)) {
        case 1:
            *o++ = static_cast<u8>(c);
            break;
        case 2:
            *o++ = static_cast<u8>(0xC0 | (c >> 6));
            *o++ = static_cast<u8>(0x80 | (c & 0x3F));
            break;
        case 3:
            *o++ = static_cast<u8>(0xE0 | (c >> 12));
            *o++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<u8>(0x80 | (c & 0x3F));
            break;
        case 4:
            *o++ = static_cast<u8>(0xF0 | (c >> 18));
            *o++ = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<u8>(0x80 | (c & 0x3F));
            break;
        default:
            break;
        }
    }
    *o = 0;
    return out;
}

size_t Utf8CharCount(const char* in) {
    const u8* p = reinterpret_cast<const u8*>(in);
    size_t count = 0;
    while (*p != 0) {
        u32 cp;
        size_t n = DecodeUtf8(p, &cp);
        if (n == 0) {
            p++;
            continue;
        }
        p += n;
        count++;
    }
    return count;
}

wchar_t* Utf8ToWcs(wchar_t* out, const char* in) {
    const u8* p = reinterpret_cast<const u8*>(in);
    wchar_t* o = out;
    while (*p != 0) {
        u32 cp;
        size_t n = DecodeUtf8(p, &cp);
        if (n == 0) {
            p++;
            continue;
        }
        p += n;
        *o++ = static_cast<wchar_t>(cp);
    }
    *o = 0;
    return out;
}

size_t Latin1Utf8Length(const char* in) {
    size_t n = 0;
    for (const u8* p = reinterpret_cast<const u8*>(in); *p != 0; p++) n += *p >= 0x80 ? 2 : 1;
    return n;
}

char* Latin1ToUtf8(char* out, const char* in) {
    u8* o = reinterpret_cast<u8*>(out);
    for (const u8* p = reinterpret_cast<const u8*>(in); *p != 0; p++) {
        if (*p >= 0x80) {
            *o++ = static_cast<u8>(0xC0 | (*p >> 6));
            *o++ = static_cast<u8>(0x80 | (*p & 0x3F));
        } else {
            *o++ = *p;
        }
    }
    *o = 0;
    return out;
}

namespace {

// Walks in as UTF-8 and hands every character below U+0100 to emit; the
// output never runs ahead of the input, so both may share one area.
template <class Emit>
void WalkUtf8Latin1(const char* in, Emit emit) {
    const u8* p = reinterpret_cast<const u8*>(in);
    while (*p != 0) {
        u32 cp;
        size_t n = DecodeUtf8(p, &cp);
        if (n == 0) {
            p++;
            continue;
        }
        p += n;
        if (cp <= 0xFF) emit(static_cast<u8>(cp));
    }
}

}  // namespace

size_t Utf8Latin1Length(const char* in) {
    size_t n = 0;
    WalkUtf8Latin1(in, [&](u8) { n++; });
    return n;
}

char* Utf8ToLatin1(char* out, const char* in) {
    u8* o = reinterpret_cast<u8*>(out);
    WalkUtf8Latin1(in, [&](u8 b) { *o++ = b; });
    *o = 0;
    return out;
}

wchar_t* Utf16ToWcs(wchar_t* out, const void* in, size_t len) {
    if (out == nullptr || in == nullptr || len == 0) return nullptr;
    const u8* p = static_cast<const u8*>(in);
    size_t units = len / 2;
    wchar_t* o = out;
    for (size_t i = 0; i < units; i++) {
        u32 u = p[2 * i] | (static_cast<u32>(p[2 * i + 1]) << 8);
        if (u < 0xD800 || u > 0xDFFF) {
            *o++ = static_cast<wchar_t>(u);
            continue;
        }
        if (u <= 0xDBFF && i + 1 < units) {
            u32 low = p[2 * i + 2] | (static_cast<u32>(p[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                *o++ = static_cast<wchar_t>((((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000);
                i++;
                continue;
            }
        }
        // Unpaired, reversed or last surrogate.
        *o++ = 0;
    }
    return out;
}
