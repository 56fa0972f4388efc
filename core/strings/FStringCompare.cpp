// FString comparison and wildcard matching.

#include <cstring>

#include "core/strings/AsciiCase.h"
#include "core/strings/FString.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

int LengthOrder(u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Order of the first differing pair of a case-insensitive compare: the raw
// bytes as signed chars decide, not their lower-case forms.
int NoCaseOrder(u8 mine, u8 other) {
    return static_cast<signed char>(other) <= static_cast<signed char>(mine) ? 1 : -1;
}

// 0 when the n bytes are equal without regard to case, else NoCaseOrder of
// the first differing pair.
int CompareBytesNoCase(const u8* mine, const u8* other, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        if (!AsciiEqualNoCase(mine[i], other[i])) return NoCaseOrder(mine[i], other[i]);
    }
    return 0;
}

}  // namespace

int FString::Compare(const void* data, u32 len) const {
    u32 common = m_len < len ? m_len : len;
    if (common) {
        int c = std::memcmp(m_buf, data, common);
        if (c) return Sign(c);
    }
    return LengthOrder(m_len, len);
}

int FString::CompareNoCase(const void* data, u32 len) const {
    u32 common = m_len < len ? m_len : len;
    int c = CompareBytesNoCase(m_buf, static_cast<const u8*>(data), common);
    return c ? c : LengthOrder(m_len, len);
}

int FString::CompareAt(const void* data, u32 len, u32 pos) const {
    if (u64{pos} + len > m_len) return -1;
    return len ? Sign(std::memcmp(m_buf + pos, data, len)) : 0;
}

int FString::CompareNoCaseAt(const void* data, u32 len, u32 pos) const {
    if (u64{pos} + len > m_len) return -1;
    return CompareBytesNoCase(m_buf + pos, static_cast<const u8*>(data), len);
}

bool FString::Equals(const char* text) const { return Compare(text, std::strlen(text)) == 0; }

bool FString::MatchPatternNoCase(const void* pattern, u32 patlen, u32 pos) const {
    const u8* pat = static_cast<const u8*>(pattern);
    const u8* text = m_buf + (pos < m_len ? pos : m_len);
    u32 tlen = pos < m_len ? m_len - pos : 0;
    // Greedy matching with one resume point: on a mismatch after a '*', the
    // last '*' takes one more byte and matching restarts behind it. Earlier
    // stars never need to be revisited, so the work stays at most
    // text length x pattern length, whatever the number of stars.
    u32 p = 0, t = 0;
    bool haveStar = false;
    u32 starP = 0, starT = 0;
    while (t < tlen) {
        if (p < patlen && pat[p] == '*') {
            haveStar = true;
            starP = ++p;
            starT = t;
        } else if (p < patlen && AsciiEqualNoCase(pat[p], text[t])) {
            ++p;
            ++t;
        } else if (haveStar) {
            p = starP;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < patlen && pat[p] == '*') ++p;
    return p == patlen;
}
