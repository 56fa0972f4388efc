// SocketHandler: the request header of a client-first service collected by
// the listener thread. A client that sends part of its header and then
// nothing holds no worker: its bytes are read as they come, without
// waiting, and the session starts (or resumes) only when its header is
// whole, the client closed, or the bytes reach the service's header limit
// (the session then refuses them without waiting).
//
// What all waiting headers hold is bounded by the early-bytes budget: a
// header that needs more room than is left takes it from the parked
// connections whose early bytes are largest (oldest first among equals),
// or is closed itself when none holds as much as it would. Those closed
// end as at the header time-out. A flood of large half headers thus costs
// its own connections, not the short headers of other clients.

#include "service/listen/SocketHandler.h"

#include <string.h>

#include "core/winport/ThreadClock.h"
#include "net/httpproto/HeaderEnd.h"
#include "net/socket/FReadBuffer.h"
#include "service/log/FZvLogD.h"

namespace {

// The first buffer of early bytes; it doubles up to the header limit.
constexpr u32 kFirstEarlyBytes = 512;

u32 NowSeconds() { return static_cast<u32>(time32(nullptr)); }

}  // namespace

u32 SocketHandler::EarlyClass(u32 capacity) {
    u32 sizeClass = 0;
    for (u64 size = 2 * kFirstEarlyBytes; sizeClass + 1 < kEarlyClasses && capacity >= size; size *= 2) ++sizeClass;
    return sizeClass;
}

bool SocketHandler::TestHeader(AcceptedSession* session) {
    const u32 tested = session->earlyTested;
    const u32 count = session->earlyCount;
    session->earlyTested = count;
    const u8* bytes = session->early;
    // The service tests the first bytes (a binary protocol shows in them)
    // and the first line once it is whole; after that only the end of the
    // header is looked for, in what is new. A header trickling in a byte at
    // a time costs one pass over it.
    if (session->earlyLineEnd == 0) {
        const u8* lf = static_cast<const u8*>(memchr(bytes + tested, '\n', count - tested));
        if (lf == nullptr) return tested == 0 && session->headerReady(bytes, count);
        session->earlyLineEnd = static_cast<u32>(lf - bytes) + 1;
        return session->headerReady(bytes, count);
    }
    return FindHeaderEnd(bytes, count, tested) != nullptr;
}

SocketHandler::Collected SocketHandler::CollectHeader(AcceptedSession* session) {
    const u32 limit = session->headerLimit != 0 ? session->headerLimit : FReadBuffer::kCapacity;
    for (;;) {
        if (session->earlyCount == session->earlyCapacity) {
            // As much as the session decides on without waiting.
            if (session->earlyCapacity >= limit) break;
            u32 capacity = session->earlyCapacity == 0 ? kFirstEarlyBytes : session->earlyCapacity * 2;
            if (capacity > limit || capacity < session->earlyCapacity) capacity = limit;
            if (!RoomForEarlyBytes(session, capacity)) return Collected::kNoRoom;
            // Without memory the session reads the rest itself.
            if (!session->GrowEarlyBytes(capacity)) return Collected::kGoOn;
        }
        const u32 room = session->earlyCapacity - session->earlyCount;
        const i32 n = session->socket.TryRecv(session->early + session->earlyCount, room);
        if (n == FNetwork::kRecvWouldBlock) break;
        // Closed or failed: the session finds out and ends.
        if (n <= 0) return Collected::kGoOn;
        session->earlyCount += static_cast<u32>(n);
        // A read that left room took what had arrived: a whole header goes
        // on without one more read to find the socket empty.
        if (static_cast<u32>(n) < room && TestHeader(session)) return Collected::kGoOn;
    }
    if (session->earlyCount != session->earlyTested && TestHeader(session)) return Collected::kGoOn;
    return session->earlyCount >= limit ? Collected::kGoOn : Collected::kWait;
}

bool SocketHandler::RoomForEarlyBytes(AcceptedSession* session, u32 capacity) {
    const u64 more = capacity - session->earlyCapacity;
    const u32 wanted = EarlyClass(capacity);
    while (AcceptedSession::EarlyBytesHeld() + more > m_earlyBudget.load()) {
        ++m_headersClosed;
        AcceptedSession* victim = LargestCollector(wanted);
        if (victim == nullptr) {
            ReportHeadersClosed();
            return false;
        }
        // It ends as at its header time-out; its bytes are freed now.
        WakeIdle(victim, kIdleTimeout);
    }
    if (m_headersClosed != 0) ReportHeadersClosed();
    return true;
}

void SocketHandler::EndForWantOfRoom(AcceptedSession* session) {
    if (session->awaitingFirstBytes == 0) {
        EndWoken(session, kIdleTimeout);
        return;
    }
    // Not started: closed as a header that ran out of time, a redirected
    // one included (it is not routed as a silent one).
    session->awaitingFirstBytes = 0;
    session->DropEarlyBytes();
    session->socket.SetAbortiveClose();
    DropSession(session);
}

void SocketHandler::ReportHeadersClosed() {
    const u32 now = NowSeconds();
    if (m_lastHeadersReport != 0 && now - m_lastHeadersReport < kPauseReportSeconds) return;
    m_lastHeadersReport = now;
    g_zvlogGlobal.Print(LOGT_WARN,
                        "Request headers waiting for their end reached %llu bytes: %u connection(s) closed "
                        "since the last report",
                        static_cast<unsigned long long>(m_earlyBudget.load()), m_headersClosed);
    m_headersClosed = 0;
}

bool SocketHandler::WaitForRestOfHeader(AcceptedSession* session) {
    // Bytes of a TLS session are the session's to decrypt.
    if (session->headerReady == nullptr || session->socket.IsTls()) return false;
    const bool begun = session->earlyCount != 0;
    switch (CollectHeader(session)) {
        case Collected::kGoOn:
            return false;
        case Collected::kNoRoom:
            EndForWantOfRoom(session);
            return true;
        case Collected::kWait:
            break;
    }
    // The header time-out runs from its first bytes, however often more
    // arrive; a silent connection keeps its own deadline.
    if (!begun && session->earlyCount != 0) session->idleDeadline = GetTickCount64() + m_headerTimeout.load();
    return ParkIdle(session);
}
