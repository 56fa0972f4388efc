// SocketHandler: the request header of a client-first service collected by
// the listener thread. A client that sends part of its header and then
// nothing holds no worker: its bytes are read as they come, without
// waiting, and the session starts (or resumes) only when its header is
// whole, the client closed, or the bytes fill a line reader.

#include "service/listen/SocketHandler.h"

#include <new>
#include <string.h>

#include "core/winport/ThreadClock.h"
#include "net/httpproto/HeaderEnd.h"
#include "net/socket/FReadBuffer.h"

namespace {

// The first buffer of early bytes; it doubles up to the line reader's size.
constexpr u32 kFirstEarlyBytes = 512;

}  // namespace

bool SocketHandler::CollectHeader(AcceptedSession* session) {
    // What is there already was tested when it came.
    const u32 tested = session->earlyCount;
    for (;;) {
        if (session->earlyCount == session->earlyCapacity) {
            // The session's line reader takes no more: it reads the rest.
            if (session->earlyCapacity >= FReadBuffer::kCapacity) return true;
            u32 capacity = session->earlyCapacity == 0 ? kFirstEarlyBytes : session->earlyCapacity * 2;
            if (capacity > FReadBuffer::kCapacity) capacity = FReadBuffer::kCapacity;
            u8* grown = new (std::nothrow) u8[capacity];
            if (grown == nullptr) return true;
            if (session->earlyCount != 0) memcpy(grown, session->early, session->earlyCount);
            delete[] session->early;
            session->early = grown;
            session->earlyCapacity = capacity;
        }
        const i32 n = session->socket.TryRecv(session->early + session->earlyCount,
                                              session->earlyCapacity - session->earlyCount);
        if (n == FNetwork::kRecvWouldBlock) break;
        // Closed or failed: the session finds out and ends.
        if (n <= 0) return true;
        session->earlyCount += static_cast<u32>(n);
    }
    const u32 count = session->earlyCount;
    if (count == tested) return false;
    // The service tests the first bytes (a binary protocol shows in them)
    // and the first line once it is whole; after that only the end of the
    // header is looked for, in what is new. A header trickling in a byte at
    // a time costs one pass over it.
    const u8* firstLf = static_cast<const u8*>(memchr(session->early, '\n', count));
    if (firstLf == nullptr) return tested == 0 && session->headerReady(session->early, count);
    if (firstLf >= session->early + tested) return session->headerReady(session->early, count);
    return FindHeaderEnd(session->early, count, tested) != nullptr;
}

bool SocketHandler::WaitForRestOfHeader(AcceptedSession* session) {
    // Bytes of a TLS session are the session's to decrypt.
    if (session->headerReady == nullptr || session->socket.IsTls()) return false;
    const bool begun = session->earlyCount != 0;
    if (CollectHeader(session)) return false;
    // The header time-out runs from its first bytes, however often more
    // arrive; a silent connection keeps its own deadline.
    if (!begun && session->earlyCount != 0) session->idleDeadline = GetTickCount64() + m_headerTimeout.load();
    return ParkIdle(session);
}
