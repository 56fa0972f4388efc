#pragma once
// The module queue: a lock-free ring of 256 entries through which any thread
// has a module's update run on the main thread. Producers draw a ticket, wait
// while their ticket's slot is still occupied (256 entries waiting) and store
// their entry; the one consumer, the main loop, takes the slots strictly in
// ticket order. A producer whose ticket is the one the consumer waits for
// wakes it through the consumer's event, which keeps a wake-up that arrives
// before the consumer waits.
//
// No lock is taken on the queue path: tickets, slots and the waiter pointer
// are only touched with atomic operations.

#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "service/base/Module.h"

class ModuleQueue {
public:
    static constexpr u32 kSlots = 256;

    // The consumer's record. Records stay in a chain (newest first) owned by
    // the queue until the queue is destroyed, so a producer that walks the
    // chain never reaches freed memory.
    struct Waiter {
        Waiter* previous = nullptr;
        // The ticket whose slot the consumer takes next.
        u64 ticket = 0;
        FEvent event{0};
    };

    // Empty ring, both counters 0, no consumer yet.
    constexpr ModuleQueue() = default;
    // Frees the waiter records. Entries still in the ring are left alone:
    // their posters own them or they leak with the process.
    ~ModuleQueue();
    ModuleQueue(const ModuleQueue&) = delete;
    ModuleQueue& operator=(const ModuleQueue&) = delete;

    // The queue of the process, consumed by the main loop.
    static ModuleQueue& Global();

    // Puts entry into the ring, sleeping 100 ms at a time while its slot is
    // occupied; wakes the consumer when it waits for this ticket. Returns
    // true. Any thread except the consumer may call it while the ring is
    // full; the consumer itself may push only while fewer than 256 entries
    // wait.
    bool Push(Module::QueueEntry* entry);

    // Consumer side; one thread at a time.
    //
    // Registers the calling thread as the consumer: a new waiter record whose
    // ticket is the next read ticket. Entries pushed before run as soon as
    // the consumer takes them.
    Waiter* AttachConsumer();
    // Takes the entry of the waiter's ticket. With an entry: draws the next
    // ticket, runs the module's update (unless the entry was withdrawn) and
    // then the entry's completion, and returns true. An exception from the
    // update is caught and handed to onError (may be null); the entry is
    // completed all the same. False when the slot is still empty.
    bool RunNext(Waiter* waiter, Module::ErrorCallback onError);
    // Wakes the consumer's wait without an entry (any thread), e.g. so that
    // it looks at a stop request at once. Nothing without a consumer.
    void WakeConsumer();
    // Waits up to ms on the waiter's event; true when a producer set it or
    // WakeConsumer was called.
    static bool WaitForEntry(Waiter* waiter, u32 ms) { return waiter->event.Wait(ms) != 0; }

    // Tickets drawn by producers so far (tests, statistics).
    u64 PushedCount() const { return __atomic_load_n(&m_writeTicket, __ATOMIC_SEQ_CST); }

private:
    // The waiter pointer while no consumer exists yet.
    static constexpr uintptr_t kNoConsumer = ~uintptr_t(0);

    u64 m_readTicket = 0;
    u64 m_writeTicket = 0;
    // A Waiter*, kNoConsumer, or 0 while the consumer replaces its record.
    uintptr_t m_waiter = kNoConsumer;
    Module::QueueEntry* m_ring[kSlots] = {};
};
