/*
 * Filters a decoder's output as it arrives. Copy sets up the run; RawWrite then works through the
 * bytes in order: the skipped ones, the size word, and the wanted ones, which CopyBytes passes on.
 * The counters live in the object, so a stage may span several writes.
 */
#include "unpack/nsis/NsisSink.h"

#include <cstring>

void NsisSink::Copy(u64 skip, bool sizeWord, u64 count, CMyStream* target, u8* buffer, u64 capacity, u64 limit) {
    m_skip = skip;
    m_sizeWord = sizeWord;
    m_left = count;
    m_target = target;
    m_buffer = buffer;
    m_capacity = capacity;
    m_limit = limit;
    // With a size word the count is not known yet, so a count of 0 leaves the run open.
    m_done = !sizeWord && count == 0;
}

u32 NsisSink::CopyBytes(const u8* p, u32 n) {
    // The piece is refused whole, before the stream or buffer gets any of it.
    if (m_copied + n > m_limit) {
        m_overflow = true;
        return 0;
    }
    if (m_target != nullptr && m_target->Write(p, n) != n) {
        m_writeFailed = true;
        return 0;
    }
    if (m_buffer != nullptr) {
        if (m_copied + n > m_capacity) {
            m_overflow = true;
            return 0;
        }
        memcpy(m_buffer + m_copied, p, n);
    }
    m_copied += n;
    return n;
}

u32 NsisSink::RawWrite(const void* src, u32 count) {
    if (m_done || m_overflow || m_writeFailed) return 0;
    const u8* p = static_cast<const u8*>(src);
    u32 used = 0;
    while (used < count && !m_done) {
        u32 rest = count - used;
        if (m_skip > 0) {
            u32 n = m_skip < rest ? u32(m_skip) : rest;
            m_skip -= n, used += n, m_seen += n;
            continue;
        }
        if (m_sizeWord) {
            m_word[m_wordFill++] = p[used++];
            m_seen++;
            if (m_wordFill == 4) {
                m_sizeWord = false;
                // The size is little-endian and its top bit is dropped: hex bytes 10 00 00 80 give
                // 16 bytes to copy.
                m_left = u32(m_word[0]) | u32(m_word[1]) << 8 | u32(m_word[2]) << 16 | u32(m_word[3] & 0x7F) << 24;
                if (m_left == 0) m_done = true;
            }
            continue;
        }
        u32 n = m_left < rest ? u32(m_left) : rest;
        if (CopyBytes(p + used, n) != n) return used;
        used += n, m_seen += n, m_left -= n;
        if (m_left == 0) m_done = true;
    }
    // Done: the decoder is told the write fell short, and stops.
    return m_done && used < count ? used : count;
}
