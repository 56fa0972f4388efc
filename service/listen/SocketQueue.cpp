// SocketQueue: ticketed slots with per-consumer wake-ups.

#include "service/listen/SocketQueue.h"

#include "core/sync/FEvent.h"
#include "core/winport/ThreadClock.h"

SocketQueue::Waiter* const SocketQueue::kEmptyList = reinterpret_cast<SocketQueue::Waiter*>(~static_cast<uintptr_t>(0));

SocketQueue::Waiter::Waiter() : m_event(new FEvent(0)) {}

SocketQueue::Waiter::~Waiter() { delete m_event; }

SocketQueue::SocketQueue() : m_waiters(kEmptyList) {
    for (auto& slot : m_slots) slot.store(nullptr);
}

SocketQueue::~SocketQueue() = default;

SocketQueue::Waiter* SocketQueue::LockWaiters() {
    for (;;) {
        Waiter* head = m_waiters.exchange(nullptr);
        if (head) return head;
        Sleep(0);  // another thread is changing the list
    }
}

void SocketQueue::Push(AcceptedSession* record) {
    u64 ticket = m_posted.fetch_add(1);
    std::atomic<AcceptedSession*>& slot = m_slots[ticket % kSlots];
    // Signed: a consumer may already hold a later ticket than this one.
    while (slot.load() != nullptr || static_cast<i64>(ticket - m_taken.load()) >= static_cast<i64>(kSlots)) {
        Sleep(100);
    }
    slot.store(record);
    // Wake the consumer that waits for this ticket, if any.
    Waiter* head = LockWaiters();
    for (Waiter* w = head; w != kEmptyList; w = w->m_next) {
        if (w->m_ticket.load() == ticket) {
            w->m_event->Set();
            break;
        }
    }
    m_waiters.store(head);
}

AcceptedSession* SocketQueue::Pop(Waiter& waiter) {
    if (!waiter.m_registered) {
        Waiter* head = LockWaiters();
        waiter.m_next = head;
        waiter.m_registered = true;
        m_waiters.store(&waiter);
    }
    u64 ticket = m_taken.fetch_add(1);
    // The ticket is published before the slot is looked at: a producer that
    // fills the slot afterwards sees it and sets the event.
    waiter.m_ticket.store(ticket);
    std::atomic<AcceptedSession*>& slot = m_slots[ticket % kSlots];
    AcceptedSession* record;
    while ((record = slot.load()) == nullptr) waiter.m_event->Wait(1000);
    waiter.m_ticket.store(~0ull);
    slot.store(nullptr);
    return record;
}

void SocketQueue::Leave(Waiter& waiter) {
    if (!waiter.m_registered) return;
    Waiter* head = LockWaiters();
    Waiter** link = &head;
    while (*link != kEmptyList && *link != &waiter) link = &(*link)->m_next;
    if (*link == &waiter) *link = waiter.m_next;
    waiter.m_registered = false;
    m_waiters.store(head);
}
