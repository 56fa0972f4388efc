// FString runs and counts: leading and trailing runs of a byte, byte and
// substring counts, trimming.

#include <cstring>

#include "core/strings/FString.h"

u32 FString::CountLeading(u8 c) const {
    u32 n = 0;
    while (n < m_len && m_buf[n] == c) ++n;
    return n;
}

u32 FString::CountTrailing(u8 c) const {
    u32 n = 0;
    while (n < m_len && m_buf[m_len - 1 - n] == c) ++n;
    return n;
}

u32 FString::CountChar(u8 c) const {
    u32 n = 0;
    for (u32 i = 0; i < m_len; ++i) n += m_buf[i] == c;
    return n;
}

u32 FString::CountSubstring(const void* data, u32 len) const { return len ? CountOccurrences(data, len) : 0; }

void FString::TrimLeft(u8 c) { CutLeft(CountLeading(c)); }

void FString::Trim(u8 c) {
    CutRight(CountTrailing(c));
    TrimLeft(c);
}
