// FReadBuffer: buffered line and block reads over a socket.

#include "net/socket/FReadBuffer.h"

#include <string.h>

#include <utility>

#include "net/socket/FNetwork.h"

FReadBuffer::FReadBuffer(FNetwork* medium) : m_medium(medium) {}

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

void FReadBuffer::Put(const u8* data, u32 n) {
    if (n > kCapacity - m_fill) {
        memmove(m_buffer, m_buffer + m_pos, m_fill - m_pos);
        m_fill -= m_pos;
        m_pos = 0;
    }
    memcpy(m_buffer + m_fill, data, n);
    m_fill += n;
}

bool FReadBuffer::HasBuffered(char c) const {
    return m_fill > m_pos && memchr(m_buffer + m_pos, static_cast<unsigned char>(c), m_fill - m_pos) != nullptr;
}
