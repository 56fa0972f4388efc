/*
 * Undoes the delta filter in the caller's buffer, with a ring of the last m_distance output bytes
 * that carries over between calls.
 */
#include "unpack/sevenzip/CMyStreamUnpackDelta.h"

#include <cstring>

CMyStreamUnpackDelta::CMyStreamUnpackDelta(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props,
                                           u32 propCount)
    : CMyStreamUnpack(source, sourceStart, outputLimit), m_distance(propCount >= 1 ? u32(props[0]) + 1 : 1) {
    Restart();
}

bool CMyStreamUnpackDelta::ResetState() {
    memset(m_history, 0, sizeof(m_history));
    m_position = 0;
    return true;
}

u32 CMyStreamUnpackDelta::Produce(u8* dst, u32 count) {
    u32 got = ReadSource(dst, count);
    for (u32 i = 0; i < got; i++) {
        // The sum wraps at 256. With distance 2, stored 5, 7, 1, 1 becomes 5, 7, 6, 8.
        u8 b = u8(dst[i] + m_history[m_position]);
        dst[i] = b;
        m_history[m_position] = b;
        m_position = m_position + 1 == m_distance ? 0 : m_position + 1;
    }
    return got;
}
