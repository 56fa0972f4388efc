#include "streams/stream/CMyStreamNull.h"

u32 CMyStreamNull::RawWrite(const void*, u32 count) {
    if (!m_counting) return 0;
    m_total += count;
    return count;
}

bool CMyStreamNull::RawSeek(i64, u64* newPos, u32) {
    if (newPos != nullptr) *newPos = m_total;
    return true;
}
