// FReadBuffer: buffered line and block reads over a socket.

#include "net/socket/FReadBuffer.h"

#include <string.h>

#include <new>
#include <utility>

#include "net/socket/FNetwork.h"

FReadBuffer::FReadBuffer(FNetwork* medium) : m_medium(medium) {}

FReadBuffer::~FReadBuffer() { delete[] m_extra; }

void FReadBuffer::Consume(u32 n) {
    m_pos += n;
    if (m_pos >= m_fill) m_pos = m_fill = 0;
}

u32 FReadBuffer::Read(void* buffer, u32 n) {
    u32 copied = GetBuffered() < n ? GetBuffered() : n;
    if (copied) {
        memcpy(buffer, m_buffer + m_pos, copied);
        Consume(copied);
    }
    if (copied == n) return copied;
    if (copied == 0) return MediumRead(buffer, n);
    try {
        return copied + MediumRead(static_cast<u8*>(buffer) + copied, n - copied);
    } catch (const FX_NetworkError& e) {
        // The caller gets the bytes it already has now and the failure on
        // its next call: a reset is reported once by the kernel and must not
        // turn into the orderly end that the next read would see.
        m_pendingError = e;
        m_hasPendingError = true;
        return copied;
    }
}

u32 FReadBuffer::MediumRead(void* buffer, u32 n) {
    // Bytes put behind the buffer came from the medium before anything it
    // gives now.
    if (m_extraPos < m_extraCount) {
        const u32 left = m_extraCount - m_extraPos;
        const u32 count = n < left ? n : left;
        memcpy(buffer, m_extra + m_extraPos, count);
        SkipExtra(count);
        return count;
    }
    if (m_hasPendingError) {
        m_hasPendingError = false;
        throw FX_NetworkError(std::move(m_pendingError));
    }
    return m_medium->Read(buffer, n);
}

void FReadBuffer::MakeRoom() {
    if (m_fill < kCapacity) return;
    if (m_pos == 0) {
        m_medium->OnLineTooLong();
        return;
    }
    memmove(m_buffer, m_buffer + m_pos, m_fill - m_pos);
    m_fill -= m_pos;
    m_pos = 0;
}

void FReadBuffer::Fill() {
    MakeRoom();
    m_fill += MediumRead(m_buffer + m_fill, kCapacity - m_fill);
}

const u8* FReadBuffer::Require(u32 n) {
    while (GetBuffered() < n) Fill();
    const u8* p = m_buffer + m_pos;
    // The bytes stay where p points until the next call refills the buffer.
    Consume(n);
    return p;
}

char* FReadBuffer::ReadUntilChar(char c, char** end) {
    u32 searched = 0;  // unread bytes already searched
    u8* hit;
    for (;;) {
        hit = static_cast<u8*>(memchr(m_buffer + m_pos + searched, static_cast<u8>(c), GetBuffered() - searched));
        if (hit) break;
        searched = GetBuffered();
        Fill();
    }
    char* start = reinterpret_cast<char*>(m_buffer + m_pos);
    char* at = reinterpret_cast<char*>(hit);
    if (end) {
        *end = (at - start > 1 && at[-1] == '\r') ? at - 1 : at;
        return start;
    }
    *at = 0;
    if (at > start && at[-1] == '\r') at[-1] = 0;
    Consume(static_cast<u32>(at - start) + 1);
    return start;
}

bool FReadBuffer::Put(const u8* data, u32 n) {
    if (n == 0) return true;
    u32 inBuffer = 0;
    if (m_extraPos == m_extraCount) {
        // Nothing waits behind the buffer: the bytes go into it as far as
        // they fit.
        if (n > kCapacity - m_fill && m_pos != 0) {
            memmove(m_buffer, m_buffer + m_pos, m_fill - m_pos);
            m_fill -= m_pos;
            m_pos = 0;
        }
        inBuffer = n < kCapacity - m_fill ? n : kCapacity - m_fill;
    }
    const u32 rest = n - inBuffer;
    if (rest != 0) {
        const u32 waiting = m_extraCount - m_extraPos;
        if (rest > 0xFFFFFFFFu - waiting) return false;
        u8* block = new (std::nothrow) u8[waiting + rest];
        if (block == nullptr) return false;
        if (waiting != 0) memcpy(block, m_extra + m_extraPos, waiting);
        memcpy(block + waiting, data + inBuffer, rest);
        delete[] m_extra;
        m_extra = block;
        m_extraPos = 0;
        m_extraCount = waiting + rest;
    }
    memcpy(m_buffer + m_fill, data, inBuffer);
    m_fill += inBuffer;
    return true;
}

u32 FReadBuffer::CopyUnread(void* out, u32 n, bool consume) {
    u8* to = static_cast<u8*>(out);
    const u32 fromBuffer = GetBuffered() < n ? GetBuffered() : n;
    memcpy(to, m_buffer + m_pos, fromBuffer);
    const u32 left = m_extraCount - m_extraPos;
    const u32 fromExtra = n - fromBuffer < left ? n - fromBuffer : left;
    if (fromExtra != 0) memcpy(to + fromBuffer, m_extra + m_extraPos, fromExtra);
    if (consume) {
        Consume(fromBuffer);
        SkipExtra(fromExtra);
    }
    return fromBuffer + fromExtra;
}

void FReadBuffer::SkipExtra(u32 n) {
    m_extraPos += n;
    if (m_extraPos < m_extraCount) return;
    delete[] m_extra;
    m_extra = nullptr;
    m_extraPos = m_extraCount = 0;
}

bool FReadBuffer::HasBuffered(char c) const {
    return m_fill > m_pos && memchr(m_buffer + m_pos, static_cast<unsigned char>(c), m_fill - m_pos) != nullptr;
}
