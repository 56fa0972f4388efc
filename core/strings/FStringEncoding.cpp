// FString text encodings in place: percent-decoding and the Latin-1 / UTF-8
// conversions. Input comes from the network (URLs, headers, credentials).

#include <cstring>

#include "core/strings/FString.h"
#include "core/text/Charset.h"

namespace {

int HexValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void FString::UrlDecode() {
    u32 w = 0;
    for (u32 r = 0; r < m_len;) {
        u8 c = m_buf[r];
        if (c == '%') {
            int hi = r + 1 < m_len ? HexValue(m_buf[r + 1]) : -1;
            int lo = r + 2 < m_len ? HexValue(m_buf[r + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                m_buf[w++] = static_cast<u8>(hi << 4 | lo);
                r += 3;
                continue;
            }
            // An incomplete escape stays as it is, a "+" right behind it too.
            m_buf[w++] = c;
            ++r;
            if (hi >= 0) m_buf[w++] = m_buf[r++];
            if (r < m_len && m_buf[r] == '+') {
                m_buf[w++] = '+';
                ++r;
            }
            continue;
        }
        m_buf[w++] = c == '+' ? ' ' : c;
        ++r;
    }
    m_len = w;
}

void FString::Utf8ToLatin1() {
    if (m_len == 0) return;
    // The decoder stops at a zero byte; content zeros decode as U+0000.
    m_buf[m_len] = 0;
    u32 first = 0;
    for (;; ++first) {
        if (first == m_len) return;  // no multi-byte sequence: Latin-1 already
        u32 cp;
        if (m_buf[first] >= 0x80 && DecodeUtf8Char(m_buf + first, &cp) > 1) break;
    }
    // Before the first sequence every byte is ASCII or starts no well-formed
    // sequence; from there on each output byte needs at least one input byte.
    u32 w = 0;
    for (u32 r = 0; r < m_len;) {
        u32 cp;
        size_t n = m_buf[r] < 0x80 ? 1 : DecodeUtf8Char(m_buf + r, &cp);
        if (n == 0) {
            m_buf[w++] = '?';
            ++r;
        } else if (n == 1) {
            m_buf[w++] = m_buf[r++];
        } else {
            m_buf[w++] = cp <= 0xFF ? static_cast<u8>(cp) : '?';
            r += static_cast<u32>(n);
        }
    }
    m_len = w;
}

void FString::Latin1ToUtf8() {
    u32 high = 0;
    for (u32 i = 0; i < m_len; ++i) high += m_buf[i] >= 0x80;
    if (high == 0) return;
    u32 n = m_len;
    GrowFor(u64{n} + high);
    m_len = n + high;
    // Backwards, so each byte moves once and nothing unread is overwritten.
    u32 w = m_len;
    for (u32 r = n; r-- > 0;) {
        u8 c = m_buf[r];
        if (c >= 0x80) {
            m_buf[--w] = static_cast<u8>(0x80 | (c & 0x3F));
            m_buf[--w] = static_cast<u8>(0xC0 | (c >> 6));
        } else {
            m_buf[--w] = c;
        }
    }
}
