// FString Base64 (standard alphabet, "=" padding, no line breaks), in place.
// The decoder reads client credentials: untrusted input.

#include "core/strings/FString.h"
#include "core/text/CodecChars.h"

void FString::EncodeBase64() {
    if (m_len == 0) return;
    u32 n = m_len;
    u32 groups = n / 3 + (n % 3 != 0);
    GrowFor(u64{groups} * 4);
    // From the last group to the first: group g writes bytes 4g..4g+3, which
    // only cover input of groups g and above, already read.
    for (u32 g = groups; g-- > 0;) {
        u32 in = g * 3;
        u32 have = n - in < 3 ? n - in : 3;
        u32 b0 = m_buf[in];
        u32 b1 = have > 1 ? m_buf[in + 1] : 0;
        u32 b2 = have > 2 ? m_buf[in + 2] : 0;
        u32 v = b0 << 16 | b1 << 8 | b2;
        u8* out = m_buf + g * 4;
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = have > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[3] = have > 2 ? kBase64Alphabet[v & 63] : '=';
    }
    m_len = groups * 4;
}

bool FString::DecodeBase64() {
    u32 bits = 0;     // pending bits, in the low nbits
    u32 nbits = 0;
    u32 w = 0;
    u32 r = 0;
    for (; r < m_len && m_buf[r] != '='; ++r) {
        int v = Base64Value(m_buf[r]);
        if (v < 0) {
            m_len = 0;
            return false;
        }
        bits = (bits << 6) | static_cast<u32>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            m_buf[w++] = static_cast<u8>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    bool atPad = r < m_len;
    m_len = w;
    // At "=" the left-over bits must be zero; at the end none may be left,
    // i.e. the input ended on a group of four characters.
    return atPad ? bits == 0 : nbits == 0;
}
