// FString small helpers: prefix and text search, table lookup, quoting,
// appending C text and the 32-bit hash.

#include <cstring>

#include "core/strings/FString.h"

// Empty text gives kNotFound, because Find rejects a length of 0.
u32 FString::FindCStr(const char* text) const { return Find(0, text, static_cast<u32>(std::strlen(text))); }

// Empty text is a prefix of any string. Testing n == 0 first also keeps a null buffer away from
// memcmp.
bool FString::StartsWith(const char* text) const {
    size_t n = std::strlen(text);
    return n <= m_len && (n == 0 || std::memcmp(m_buf, text, n) == 0);
}

// Exact, case-sensitive match of whole rows. The first match wins, and count itself means that no
// row matched.
u32 FString::IndexInTable(const FString_G* table, u32 count) const {
    for (u32 i = 0; i < count; ++i) {
        const FString& row = table[i];
        if (row.m_len == m_len && (m_len == 0 || std::memcmp(row.m_buf, m_buf, m_len) == 0)) return i;
    }
    return count;
}

FString& FString::AppendCString(const char* text) { return Append(text, static_cast<u32>(std::strlen(text))); }

void FString::QuoteIfNeeded() {
    if (FindChar(0, ' ') == kNotFound && FindChar(0, '/') == kNotFound) return;
    GrowFor(u64{m_len} + 2);
    // The text shifts up by one within the same buffer, so the ranges overlap and memmove is
    // required.
    std::memmove(m_buf + 1, m_buf, m_len);
    m_buf[0] = '"';
    m_buf[m_len + 1] = '"';
    m_len += 2;
}

// Rotates the hash left by one bit and XORs in four bytes at a time, lowest byte first, then the
// remaining bytes singly. "abcde" gives 0x64636261, rotated to 0xC8C6C4C2, then XOR 0x65 makes
// 0xC8C6C4A7.
u32 FString::Hash() const {
    u32 h = 0;
    u32 i = 0;
    for (; m_len - i >= 4; i += 4) {
        u32 word = u32{m_buf[i]} | u32{m_buf[i + 1]} << 8 | u32{m_buf[i + 2]} << 16 | u32{m_buf[i + 3]} << 24;
        h = ((h << 1) | (h >> 31)) ^ word;
    }
    for (; i < m_len; ++i) {
        // Leftover bytes are sign-extended: 0x80 enters as 0xFFFFFF80. Dropping the signed cast
        // would change the hashes of such strings.
        h = ((h << 1) | (h >> 31)) ^ static_cast<u32>(static_cast<i32>(static_cast<signed char>(m_buf[i])));
    }
    return h;
}
