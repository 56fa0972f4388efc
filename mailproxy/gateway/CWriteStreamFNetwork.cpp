/*
 * Puts the stream's raw operations onto a socket: written bytes gather in the base class's buffer
 * and leave through RawWrite, so a caller must Flush before destruction, which drops what is still
 * pending.
 */
#include "mailproxy/gateway/CWriteStreamFNetwork.h"

#include "net/socket/FNetwork.h"

CWriteStreamFNetwork::CWriteStreamFNetwork(FNetwork* socket, u32 bufferSize)
    : CMyStream(kWriteBuffer, 0, bufferSize), m_socket(socket) {}

// Pending bytes are the caller's to flush: a destructor must not throw.
CWriteStreamFNetwork::~CWriteStreamFNetwork() { DiscardBuffers(); }

u32 CWriteStreamFNetwork::RawRead(void* dst, u32 count) { return m_socket->Read(dst, count); }

u32 CWriteStreamFNetwork::RawWrite(const void* src, u32 count) {
    m_socket->Write(src, count);
    return count;
}

bool CWriteStreamFNetwork::RawSeek(i64 offset, u64* newPos, u32 whence) {
    (void)offset;
    (void)whence;
    if (newPos != nullptr) *newPos = 0;
    return true;
}
