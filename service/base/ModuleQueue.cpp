#include "service/base/ModuleQueue.h"

#include "core/winport/ThreadClock.h"

ModuleQueue& ModuleQueue::Global() {
    // Constant-initialised: ready before any static constructor pushes.
    static constinit ModuleQueue queue;
    return queue;
}

ModuleQueue::~ModuleQueue() {
    uintptr_t w = __atomic_load_n(&m_waiter, __ATOMIC_SEQ_CST);
    Waiter* record = (w == kNoConsumer) ? nullptr : reinterpret_cast<Waiter*>(w);
    while (record != nullptr) {
        Waiter* previous = record->previous;
        delete record;
        record = previous;
    }
}

bool ModuleQueue::Push(Module::QueueEntry* entry) {
    u64 ticket = __atomic_fetch_add(&m_writeTicket, 1, __ATOMIC_SEQ_CST);
    Module::QueueEntry** slot = &m_ring[ticket % kSlots];
    // The consumer empties a slot only after it took the entry 256 tickets
    // earlier; until then this producer must not overwrite it.
    while (__atomic_load_n(slot, __ATOMIC_SEQ_CST) != nullptr) Sleep(100);
    __atomic_store_n(slot, entry, __ATOMIC_SEQ_CST);

    uintptr_t w;
    while ((w = __atomic_load_n(&m_waiter, __ATOMIC_SEQ_CST)) == 0) Sleep(0);
    if (w == kNoConsumer) return true;
    for (Waiter* record = reinterpret_cast<Waiter*>(w); record != nullptr; record = record->previous) {
        if (record->ticket == ticket) {
            record->event.Set();
            break;
        }
    }
    return true;
}

ModuleQueue::Waiter* ModuleQueue::AttachConsumer() {
    uintptr_t w;
    while ((w = __atomic_exchange_n(&m_waiter, uintptr_t(0), __ATOMIC_SEQ_CST)) == 0) Sleep(0);
    Waiter* record = new Waiter;
    record->previous = (w == kNoConsumer) ? nullptr : reinterpret_cast<Waiter*>(w);
    record->ticket = __atomic_fetch_add(&m_readTicket, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m_waiter, reinterpret_cast<uintptr_t>(record), __ATOMIC_SEQ_CST);
    return record;
}

bool ModuleQueue::RunNext(Waiter* waiter, Module::ErrorCallback onError) {
    Module::QueueEntry* entry =
        __atomic_exchange_n(&m_ring[waiter->ticket % kSlots], static_cast<Module::QueueEntry*>(nullptr), __ATOMIC_SEQ_CST);
    if (entry == nullptr) return false;
    // Published atomically: producers compare it while walking the chain.
    __atomic_store_n(&waiter->ticket, __atomic_fetch_add(&m_readTicket, 1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);

    if (entry->Start()) Module::RunUpdate(entry->module, onError);
    entry->Complete();
    return true;
}

void ModuleQueue::WakeConsumer() {
    uintptr_t w;
    // 0 while the consumer replaces its record: the new one is stored soon.
    while ((w = __atomic_load_n(&m_waiter, __ATOMIC_SEQ_CST)) == 0) Sleep(0);
    if (w != kNoConsumer) reinterpret_cast<Waiter*>(w)->event.Set();
}
