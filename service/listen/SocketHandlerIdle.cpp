// SocketHandler: idle keep-alive connections parked in the listener's wait
// set between requests, so that they hold no worker while they wait.
//
// A worker parks a record: it is linked into the deadline list and its
// descriptor armed once in the listener's epoll set, both under m_idleLock,
// after which the worker never touches the record again. The listener
// thread alone wakes records (readable, deadline, stop): under the lock it
// unlinks them and forgets the armed entry of a record woken for another
// reason than its report, then hands each to a worker with its reason. A
// reported entry stays disarmed in the kernel until the next park or the
// connection's close.

#include "service/listen/SocketHandler.h"

#include "core/winport/ThreadClock.h"
#include "service/listen/IdleSessions.h"

namespace {

class IdleLock {
public:
    explicit IdleLock(pthread_mutex_t* lock) : m_lock(lock) { pthread_mutex_lock(m_lock); }
    ~IdleLock() { pthread_mutex_unlock(m_lock); }
    IdleLock(const IdleLock&) = delete;
    IdleLock& operator=(const IdleLock&) = delete;

private:
    pthread_mutex_t* m_lock;
};

}  // namespace

bool SocketHandler::ParkIdle(AcceptedSession* session) {
    bool newHead;
    bool gaveBack = false;
    {
        IdleLock lock(&m_idleLock);
        // A stopping handler ends its parked sessions once its threads are
        // gone: none may join after that.
        if (m_stopping.load()) return false;
        // Deadlines come in a few runs (a client's first bytes, a header's
        // rest, a redirected client's short silence, keep-alive): the place,
        // after every earlier or equal deadline, is looked for from the
        // nearer end.
        const u64 deadline = session->idleDeadline;
        AcceptedSession* before = m_idleTail;
        if (m_idleHead != nullptr && deadline < m_idleHead->idleDeadline) {
            before = nullptr;
        } else if (before != nullptr && deadline < before->idleDeadline &&
                   deadline - m_idleHead->idleDeadline < before->idleDeadline - deadline) {
            before = m_idleHead;
            while (before->idleNext->idleDeadline <= deadline) before = before->idleNext;
        } else {
            while (before != nullptr && before->idleDeadline > deadline) before = before->idlePrevious;
        }
        session->idlePrevious = before;
        session->idleNext = before != nullptr ? before->idleNext : m_idleHead;
        if (session->idleNext != nullptr)
            session->idleNext->idlePrevious = session;
        else
            m_idleTail = session;
        if (before != nullptr)
            before->idleNext = session;
        else
            m_idleHead = session;
        newHead = m_idleHead == session;
        session->parked = 1;
        if (session->earlyCapacity != 0) LinkCollector(session);
        if (!m_set.ArmOnce(session->socket.GetDescriptor(), session, session->reported)) {
            UnlinkIdle(session);
            return false;
        }
        ++m_idleCount;
        // A started session whose next header waits here for its rest is a
        // waiting header, not an idle session: it holds no session place,
        // and no room is made by closing it. Under the lock, before the
        // listener can wake it and its session can leave the idle ones.
        if (session->counted != 0 && session->awaitingFirstBytes == 0 && session->earlyCount != 0 &&
            session->placeGivenBack == 0) {
            session->placeGivenBack = 1;
            if (session->idleEntry != nullptr) IdleSessions::Withdraw(session->idleEntry);
            if (session->workers != nullptr) session->workers->Give(&session->worker);
            gaveBack = true;
        }
    }
    if (gaveBack) RunningSessionEnded();
    // The listener waits no longer than the earliest deadline it knows.
    if (newHead) WakeListener();
    return true;
}

void SocketHandler::ForgetParked(AcceptedSession* session) {
    m_set.ForgetOnce(session->socket.GetDescriptor(), session);
    session->reported = 0;
}

void SocketHandler::UnlinkIdle(AcceptedSession* session) {
    if (session->idlePrevious != nullptr)
        session->idlePrevious->idleNext = session->idleNext;
    else
        m_idleHead = session->idleNext;
    if (session->idleNext != nullptr)
        session->idleNext->idlePrevious = session->idlePrevious;
    else
        m_idleTail = session->idlePrevious;
    session->idlePrevious = session->idleNext = nullptr;
    session->parked = 0;
    if (session->collectClass != 0) UnlinkCollector(session);
}

void SocketHandler::LinkCollector(AcceptedSession* session) {
    const u32 sizeClass = EarlyClass(session->earlyCapacity);
    session->collectClass = static_cast<u8>(sizeClass + 1);
    session->collectNext = nullptr;
    session->collectPrevious = m_collectTail[sizeClass];
    if (session->collectPrevious != nullptr)
        session->collectPrevious->collectNext = session;
    else
        m_collectHead[sizeClass] = session;
    m_collectTail[sizeClass] = session;
}

void SocketHandler::UnlinkCollector(AcceptedSession* session) {
    const u32 sizeClass = session->collectClass - 1u;
    if (session->collectPrevious != nullptr)
        session->collectPrevious->collectNext = session->collectNext;
    else
        m_collectHead[sizeClass] = session->collectNext;
    if (session->collectNext != nullptr)
        session->collectNext->collectPrevious = session->collectPrevious;
    else
        m_collectTail[sizeClass] = session->collectPrevious;
    session->collectPrevious = session->collectNext = nullptr;
    session->collectClass = 0;
}

AcceptedSession* SocketHandler::LargestCollector(u32 smallestClass) {
    IdleLock lock(&m_idleLock);
    for (u32 sizeClass = kEarlyClasses; sizeClass-- > smallestClass;)
        if (m_collectHead[sizeClass] != nullptr) return m_collectHead[sizeClass];
    return nullptr;
}

void SocketHandler::WakeIdle(AcceptedSession* session, u32 reason) {
    {
        IdleLock lock(&m_idleLock);
        // Only a parked record is armed; the listener is the only waker.
        if (!session->parked) return;
        // A readable report disarmed the entry: it stays, and the next park
        // arms it again with one call. Otherwise it is still armed.
        if (reason == kIdleReadable)
            session->reported = 1;
        else
            ForgetParked(session);
        UnlinkIdle(session);
        --m_idleCount;
    }
    // A partial request header waits here for its rest, not on a worker.
    if (reason == kIdleReadable && WaitForRestOfHeader(session)) return;
    EndWoken(session, reason);
}

void SocketHandler::EndWoken(AcceptedSession* session, u32 reason) {
    // A redirected client silent to the end of its wait: its session finds
    // out whether the destination speaks first.
    if (session->awaitingFirstBytes != 0 && reason == kIdleTimeout && session->earlyCount == 0 &&
        !session->socket.GetOriginalDestination().IsEmpty()) {
        session->awaitingFirstBytes = 0;
        session->silenceWaited = 1;
        Route(session);
        return;
    }
    // A header that ran out of time is never served: its bytes go at once.
    if (reason == kIdleTimeout) session->DropEarlyBytes();
    if (session->awaitingFirstBytes != 0) {
        // Not started yet: its first bytes make it a new session; a client
        // that stayed silent is closed without a word.
        session->awaitingFirstBytes = 0;
        if (reason == kIdleReadable) {
            Route(session);
            return;
        }
        // A client that went silent gets a reset, as a session's would.
        if (reason == kIdleTimeout) session->socket.SetAbortiveClose();
        DropSession(session);
        return;
    }
    session->wakeReason = static_cast<u8>(reason);
    // Its header is whole (or the client closed): it takes a session place
    // again as a new connection does, held at the limit.
    if (session->placeGivenBack != 0 && reason == kIdleReadable) {
        Dispatch(session);
        return;
    }
    if (m_startSession != nullptr && m_startSession(session)) return;
    // No worker takes it: the session ends here, without serving a request.
    session->wakeReason = kIdleStop;
    RunSessionJob(session);
}

u32 SocketHandler::ExpireIdleWaits() {
    for (;;) {
        AcceptedSession* first;
        {
            IdleLock lock(&m_idleLock);
            first = m_idleHead;
            if (first == nullptr) return INFINITE;
            const u64 now = GetTickCount64();
            if (first->idleDeadline > now) {
                const u64 left = first->idleDeadline - now;
                return left < INFINITE ? static_cast<u32>(left) : INFINITE - 1;
            }
        }
        WakeIdle(first, kIdleTimeout);
    }
}

void SocketHandler::EndParkedSessions() {
    for (;;) {
        AcceptedSession* session;
        {
            IdleLock lock(&m_idleLock);
            session = m_idleHead;
            if (session == nullptr) return;
            ForgetParked(session);
            UnlinkIdle(session);
            --m_idleCount;
        }
        if (session->awaitingFirstBytes != 0) {
            DropSession(session);
            continue;
        }
        session->wakeReason = kIdleStop;
        RunSessionJob(session);
    }
}
