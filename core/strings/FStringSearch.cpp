// FString search: bytes and byte sequences, forwards and backwards, with and
// without regard to case.

#include <cstring>

#include "core/strings/AsciiCase.h"
#include "core/strings/FString.h"

namespace {

bool EqualNoCase(const u8* a, const u8* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        if (!AsciiEqualNoCase(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

// The result counts from the start of the string, not from off. The range check also keeps an
// empty string's buffer from being read.
u32 FString::FindChar(u32 off, u8 c) const {
    if (off >= m_len) return kNotFound;
    const void* hit = std::memchr(m_buf + off, c, m_len - off);
    return hit ? static_cast<u32>(static_cast<const u8*>(hit) - m_buf) : kNotFound;
}

// The order of the tests matters: m_len - pos can't wrap once pos < m_len is known, whereas pos +
// len could. An empty pattern is never found, unlike with plain memmem.
u32 FString::Find(u32 pos, const void* data, u32 len) const {
    if (len == 0 || pos >= m_len || m_len - pos < len) return kNotFound;
    const void* hit = memmem(m_buf + pos, m_len - pos, data, len);
    return hit ? static_cast<u32>(static_cast<const u8*>(hit) - m_buf) : kNotFound;
}

u32 FString::FindCharNoCase(u32 pos, u8 c) const {
    u8 lower = AsciiToLower(c);
    for (u32 i = pos; i < m_len; ++i) {
        if (AsciiToLower(m_buf[i]) == lower) return i;
    }
    return kNotFound;
}

u32 FString::FindNoCase(u32 pos, const void* data, u32 len) const {
    if (len == 0 || pos >= m_len || m_len - pos < len) return kNotFound;
    const u8* needle = static_cast<const u8*>(data);
    u8 first = AsciiToLower(needle[0]);
    // last is the final start at which the pattern still fits: 10 bytes and a pattern of 3 give 7.
    // Comparing the first byte alone rejects most positions cheaply.
    for (u32 i = pos, last = m_len - len; i <= last; ++i) {
        if (AsciiToLower(m_buf[i]) == first && EqualNoCase(m_buf + i + 1, needle + 1, len - 1))
            return i;
    }
    return kNotFound;
}

u32 FString::FindFirstOf(u32 off, const void* set, u32 setlen) const {
    if (setlen == 0 || off >= m_len) return kNotFound;
    // Marking the set in a table costs one lookup per text byte, however large the set is.
    bool member[256] = {};
    const u8* s = static_cast<const u8*>(set);
    for (u32 i = 0; i < setlen; ++i) member[s[i]] = true;
    for (u32 i = off; i < m_len; ++i) {
        if (member[m_buf[i]]) return i;
    }
    return kNotFound;
}

// index is the highest position examined, itself included; a value past the end starts at the last
// byte.
u32 FString::ReverseFindChar(u32 index, u8 c) const {
    if (m_len == 0) return kNotFound;
    u32 start = index < m_len - 1 ? index : m_len - 1;
    const void* hit = memrchr(m_buf, c, u64{start} + 1);
    return hit ? static_cast<u32>(static_cast<const u8*>(hit) - m_buf) : kNotFound;
}

// index limits where a match may start, not where it ends. Searching "abcabc" for "abc" from index
// 2 finds 0, and from 3 or more finds 3.
u32 FString::ReverseFind(u32 index, const void* data, u32 len) const {
    if (len == 0 || len > m_len) return kNotFound;
    u32 start = index < m_len - len ? index : m_len - len;
    // Testing before the decrement lets the unsigned counter visit start first and 0 last, then
    // stop without using a wrapped index.
    for (u32 i = start + 1; i-- > 0;) {
        if (m_buf[i] == *static_cast<const u8*>(data) && std::memcmp(m_buf + i, data, len) == 0)
            return i;
    }
    return kNotFound;
}

u32 FString::ReverseFindCharNoCase(u32 index, u8 c) const {
    if (m_len == 0) return kNotFound;
    u8 lower = AsciiToLower(c);
    u32 start = index < m_len - 1 ? index : m_len - 1;
    for (u32 i = start + 1; i-- > 0;) {
        if (AsciiToLower(m_buf[i]) == lower) return i;
    }
    return kNotFound;
}

// Same limits as ReverseFind: index is the highest allowed start, lowered to the last one that
// fits.
u32 FString::ReverseFindNoCase(u32 index, const void* data, u32 len) const {
    if (len == 0 || len > m_len) return kNotFound;
    u32 start = index < m_len - len ? index : m_len - len;
    for (u32 i = start + 1; i-- > 0;) {
        if (EqualNoCase(m_buf + i, static_cast<const u8*>(data), len)) return i;
    }
    return kNotFound;
}

// Counts matches that don't overlap, from the left: "aaaa" holds "aa" twice, since the search
// resumes behind each match.
u32 FString::CountOccurrences(const void* data, u32 len) const {
    if (len == 0 || len > m_len) return 0;
    u32 count = 0;
    for (u32 pos = Find(0, data, len); pos != kNotFound; pos = Find(pos + len, data, len)) ++count;
    return count;
}
