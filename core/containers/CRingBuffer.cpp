/*
 * Keeps bytes in first-in, first-out order in one heap block. Data is copied in at m_writePos and
 * taken out from m_readPos, and both positions move through Advance, which wraps them at the end
 * of the block. m_fill tells a full ring from an empty one, since the two positions are equal in
 * both cases.
 */
#include "core/containers/CRingBuffer.h"

#include <cstdlib>
#include <cstring>

CRingBuffer::CRingBuffer(u32 size) { Resize(size); }

CRingBuffer::~CRingBuffer() { std::free(m_data); }

bool CRingBuffer::Resize(u32 size) {
    bool ok = true;
    if (size != m_size) {
        // The old block goes before the new one is requested, so the stored bytes are lost even
        // when malloc fails.
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (size > 0) {
            m_data = static_cast<u8*>(std::malloc(size));
            if (m_data != nullptr)
                m_size = size;
            else
                ok = false;
        }
    }
    Clear();
    return ok;
}

u32 CRingBuffer::Advance(u32 pos, u32 n) const {
    // Comparing n with the room left avoids a sum that could overflow. With size 8, pos 6 and n 5,
    // room is 2 and the result is 3.
    u32 room = m_size - pos;
    return n >= room ? n - room : pos + n;
}

u32 CRingBuffer::Write(const void* data, u64 length) {
    u32 space = m_size - m_fill;
    // Compared in 64 bits before narrowing, so a huge length is not cut to a small one.
    u32 n = length < space ? static_cast<u32>(length) : space;
    if (n == 0) return 0;
    const u8* src = static_cast<const u8*>(data);
    u32 first = m_size - m_writePos;
    if (first > n) first = n;
    std::memcpy(m_data + m_writePos, src, first);
    std::memcpy(m_data, src + first, n - first);
    m_writePos = Advance(m_writePos, n);
    m_fill += n;
    return n;
}

void CRingBuffer::CopyOut(u8* destination, u32 n) const {
    u32 first = m_size - m_readPos;
    if (first > n) first = n;
    std::memcpy(destination, m_data + m_readPos, first);
    std::memcpy(destination + first, m_data, n - first);
}

u32 CRingBuffer::Read(void* destination, u64 length) {
    u32 n = length < m_fill ? static_cast<u32>(length) : m_fill;
    if (n == 0) return 0;
    CopyOut(static_cast<u8*>(destination), n);
    m_readPos = Advance(m_readPos, n);
    m_fill -= n;
    return n;
}

bool CRingBuffer::PeekAt(u8* byte, u32 offset) const {
    if (offset >= m_fill) return false;
    *byte = m_data[Advance(m_readPos, offset)];
    return true;
}

u32 CRingBuffer::ReadLine(char* destination) {
    if (m_fill == 0) return 0;
    // The stored bytes lie in at most two runs: search the first, then the
    // wrapped rest.
    u32 first = m_size - m_readPos;
    if (first > m_fill) first = m_fill;
    const void* lf = std::memchr(m_data + m_readPos, '\n', first);
    u32 n = 0;
    if (lf != nullptr) {
        n = static_cast<u32>(static_cast<const u8*>(lf) - (m_data + m_readPos)) + 1;
    } else {
        lf = std::memchr(m_data, '\n', m_fill - first);
        if (lf == nullptr) return 0;
        // With size 8, read position 6 and "ab\n" stored, first is 2 and the line feed is at index
        // 0, so n is 3.
        n = first + static_cast<u32>(static_cast<const u8*>(lf) - m_data) + 1;
    }
    CopyOut(reinterpret_cast<u8*>(destination), n);
    destination[n] = 0;
    m_readPos = Advance(m_readPos, n);
    m_fill -= n;
    return n;
}

void CRingBuffer::Skip(i32 n) {
    // Negative counts must leave here, or the cast below would turn them into huge ones.
    if (n <= 0) return;
    u32 k = static_cast<u32>(n) < m_fill ? static_cast<u32>(n) : m_fill;
    m_readPos = Advance(m_readPos, k);
    m_fill -= k;
}

void CRingBuffer::Clear() {
    m_readPos = 0;
    m_writePos = 0;
    m_fill = 0;
}
