#pragma once
// SocketQueue: the 2048 slots between the listener thread, which pushes
// accepted connections, and the dispatcher, which pops them in order. Slots
// are claimed by atomic tickets. A consumer waits on its own event until the
// slot of its ticket is filled; the producer of that ticket wakes it. A full
// queue makes Push wait, so the listener thread stops accepting until the
// dispatcher makes room and further connections wait in the kernel's
// backlog.

#include <atomic>

#include "core/winport/WinTypes.h"

class FEvent;
struct AcceptedSession;

class SocketQueue {
public:
    static constexpr u32 kSlots = 2048;

    // One per consumer thread.
    class Waiter {
    public:
        // Throws FX_ObjectCreate when its event cannot be made.
        Waiter();
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        friend class SocketQueue;
        Waiter* m_next = nullptr;
        std::atomic<u64> m_ticket{~0ull};
        FEvent* m_event;
        bool m_registered = false;
    };

    SocketQueue();
    // Records still queued are not freed: the queue does not own them.
    ~SocketQueue();

    SocketQueue(const SocketQueue&) = delete;
    SocketQueue& operator=(const SocketQueue&) = delete;

    // Stores record in the next slot, waiting (100 ms steps) while the queue
    // is full, and wakes the consumer waiting for that slot.
    void Push(AcceptedSession* record);
    // Takes the next record in order, waiting without limit. The waiter is
    // put on the waiter list on its first use and stays there.
    AcceptedSession* Pop(Waiter& waiter);
    // Takes waiter off the waiter list before it goes away.
    void Leave(Waiter& waiter);

    u64 GetPosted() const { return m_posted.load(); }
    u64 GetTaken() const { return m_taken.load(); }
    // Records pushed but not yet popped (or being popped).
    u64 GetWaiting() const { return m_posted.load() - m_taken.load(); }

private:
    // The head of the waiter list: kEmptyList when nobody waits, null while
    // a thread is changing the list.
    static Waiter* const kEmptyList;
    Waiter* LockWaiters();

    std::atomic<u64> m_taken{0};
    std::atomic<u64> m_posted{0};
    std::atomic<Waiter*> m_waiters;
    std::atomic<AcceptedSession*> m_slots[kSlots];
};
