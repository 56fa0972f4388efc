// SocketHandler: connections whose admission waits. A listener's admission
// hook may tell a connection to wait for a place (a client with its share
// of places in use, which it gives back soon): the record then waits on
// the listener thread, holding no worker, until the service reports a
// place free (PostAdmissionRetry) or its wait is over. The hook bounds how
// many wait.

#include "service/listen/SocketHandler.h"

#include "core/winport/ThreadClock.h"

void SocketHandler::WaitForAdmission(AcceptedSession* session) {
    session->admitDeadline = GetTickCount64() + session->admitWaitMs;
    session->heldNext = nullptr;
    *m_admitTail = session;
    m_admitTail = &session->heldNext;
}

void SocketHandler::RetryAdmissions() {
    AcceptedSession* list = m_admitWaiting;
    m_admitWaiting = nullptr;
    m_admitTail = &m_admitWaiting;
    const u64 now = GetTickCount64();
    while (AcceptedSession* session = list) {
        list = session->heldNext;
        session->heldNext = nullptr;
        const Admission decided = session->admit(session);
        if (decided == Admission::kWait && now < session->admitDeadline) {
            *m_admitTail = session;
            m_admitTail = &session->heldNext;
            continue;
        }
        session->admit = nullptr;
        if (decided == Admission::kServe)
            Dispatch(session);
        else
            DropSession(session);
    }
}

u32 SocketHandler::ExpireAdmissionWaits() {
    for (;;) {
        if (m_admitWaiting == nullptr) return INFINITE;
        // The hook keeps the list short; listeners' waits may differ, so
        // every record is looked at.
        u64 first = ~0ull;
        for (AcceptedSession* s = m_admitWaiting; s != nullptr; s = s->heldNext)
            if (s->admitDeadline < first) first = s->admitDeadline;
        const u64 now = GetTickCount64();
        if (first > now) {
            const u64 left = first - now;
            return left < INFINITE ? static_cast<u32>(left) : INFINITE - 1;
        }
        // Asked a last time; those still told to wait are closed.
        RetryAdmissions();
    }
}
