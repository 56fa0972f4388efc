#include "service/reporting/ReportEvents.h"

#include <sched.h>

#include <cstring>


namespace ReportEvents {

Consumer* const kNoConsumer = reinterpret_cast<Consumer*>(static_cast<uintptr_t>(1));

CommitQueue::CommitQueue() : waiting(kNoConsumer) {}

namespace {

i64 Load(const volatile i64* v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }
i32 Load32(const volatile i32* v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

// Text offset of a packed record: 0 for no text, else bytes from the start
// of the record.
const char* PackText(const void* record, const char* text) {
    if (text == nullptr) return nullptr;
    return reinterpret_cast<const char*>(text - static_cast<const char*>(record));
}

bool UnpackText(const void* record, u64 bytes, const char*& text) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(text);
    if (offset == 0) return true;
    if (offset >= bytes) return false;
    const char* start = static_cast<const char*>(record) + offset;
    if (memchr(start, 0, bytes - offset) == nullptr) return false;
    text = start;
    return true;
}

// Waits until ready() holds: woken by the consumer's takes, and looking
// again at least every 100 ms.
template <class Ready>
void WaitForRoom(CommitQueue* queue, Ready ready) {
    if (ready()) return;
    __atomic_add_fetch(&queue->waitingProducers, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        // Reset before the last look: a take after it sets the event again.
        queue->room.Reset();
        if (ready()) break;
        queue->room.Wait(100);
    }
    __atomic_sub_fetch(&queue->waitingProducers, 1, __ATOMIC_SEQ_CST);
}

} // namespace

template <>
bool _Entry::T<Entry::_HTTP>::Unpack(u64 bytes) {
    return UnpackText(this, bytes, permissionSet) && UnpackText(this, bytes, host) &&
           UnpackText(this, bytes, state);
}

template <>
void _Entry::T<Entry::_HTTP>::Pack() {
    permissionSet = PackText(this, permissionSet);
    host = PackText(this, host);
    state = PackText(this, state);
}

template <>
void _Entry::T<Entry::_HTTP>::Store(EventSink& sink) {
    sink.StoreHttp(*this);
}

template <>
bool _Entry::T<Entry::_SMTP>::Unpack(u64 bytes) {
    return UnpackText(this, bytes, mailbox) && UnpackText(this, bytes, rating) &&
           UnpackText(this, bytes, direction);
}

template <>
void _Entry::T<Entry::_SMTP>::Pack() {
    mailbox = PackText(this, mailbox);
    rating = PackText(this, rating);
    direction = PackText(this, direction);
}

template <>
void _Entry::T<Entry::_SMTP>::Store(EventSink& sink) {
    sink.StoreSmtp(*this);
}

namespace {

void WakeConsumer(CommitQueue* queue, i64 ticket) {
    Consumer* head;
    while ((head = __atomic_load_n(&queue->waiting, __ATOMIC_SEQ_CST)) == nullptr) sched_yield();
    if (head == kNoConsumer) return;
    for (Consumer* c = head; c != nullptr; c = c->next) {
        if (Load(&c->ticket) == ticket) {
            c->wake.Set();
            return;
        }
    }
}

// The slot of ticket t is free for it once the ticket kCommitSlots before
// it has been taken.
bool SlotFree(CommitQueue* queue, i64 t) {
    return Load(&queue->slots[static_cast<u64>(t) % kCommitSlots]) == 0 &&
           static_cast<i32>(t - Load(&queue->taken)) <= static_cast<i32>(kCommitSlots);
}

// Room for a reservation ending at e: it must stay behind the oldest
// reservation in use.
bool Fits(EventRing* ring, i64 e) { return e - Load(&ring->consumed) + 1 <= static_cast<i64>(kRingWords); }

// Marks words reserved at position p free (the caller owns them). When they
// start at the consumed mark the consumer is woken to move it on: the
// producers may be waiting for just that.
void MarkFree(EventRing* ring, i64 p, u64 words) {
    __atomic_store_n(&ring->words[static_cast<u64>(p) % kRingWords], kFreeWords | words, __ATOMIC_SEQ_CST);
    if (Load(&ring->consumed) == p) WakeConsumer(&ring->commit, Load(&ring->commit.taken));
}

// Frees the record the consumer holds and moves the consumed mark over the
// run of free words from there. The words passed are cleared, so that a
// header not yet written reads 0 in the next lap.
void ReleaseTaken(EventRing* ring, Consumer* consumer) {
    if (consumer->held != 0) {
        volatile u64* header = &ring->words[static_cast<u64>(consumer->held) % kRingWords];
        __atomic_store_n(header, kFreeWords | __atomic_load_n(header, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
        consumer->held = 0;
    }
    bool moved = false;
    for (i64 c = Load(&ring->consumed);;) {
        const u64 index = static_cast<u64>(c) % kRingWords;
        const u64 header = __atomic_load_n(&ring->words[index], __ATOMIC_SEQ_CST);
        const u64 words = header & ~kFreeWords;
        if ((header & kFreeWords) == 0 || words == 0) break;
        // Abandoned words may run past the ring's end.
        const u64 head = words < kRingWords - index ? words : kRingWords - index;
        memset(&ring->words[index], 0, head * 8);
        memset(&ring->words[0], 0, (words - head) * 8);
        c += static_cast<i64>(words);
        // Stored before the next header is read: a producer that frees
        // those words after this read sees the mark there and wakes us.
        __atomic_store_n(&ring->consumed, c, __ATOMIC_SEQ_CST);
        moved = true;
    }
    if (moved && Load32(&ring->commit.waitingProducers) != 0) ring->commit.room.Set();
}

} // namespace

bool ReserveEvent(EventRing* ring, u64 bytes, i64* position, bool noWait) {
    const i64 words = static_cast<i64>(RecordWords(bytes));
    const i64 ringWords = static_cast<i64>(kRingWords);
    if (words >= ringWords) return false;
    for (;;) {
        i64 p;
        if (noWait) {
            // Reserve only words that have room now: words reserved beyond
            // it could not be marked free and would stop the consumed mark.
            p = Load(&ring->reserved);
            do {
                if (!Fits(ring, p + words)) return false;
            } while (!__atomic_compare_exchange_n(&ring->reserved, &p, p + words, false, __ATOMIC_SEQ_CST,
                                                  __ATOMIC_SEQ_CST));
        } else {
            p = __atomic_fetch_add(&ring->reserved, words, __ATOMIC_SEQ_CST);
            WaitForRoom(&ring->commit, [&] { return Fits(ring, p + words); });
        }
        const i64 e = p + words;
        // A record neither starts at index 0 (position 0 marks an empty
        // commit slot) nor wraps; the skipped words are freed at once.
        if (p % ringWords == 0 || (p / ringWords != e / ringWords && e % ringWords != 0)) {
            MarkFree(ring, p, static_cast<u64>(words));
            continue;
        }
        __atomic_store_n(&ring->words[p % ringWords], static_cast<u64>(words), __ATOMIC_SEQ_CST);
        *position = p;
        return true;
    }
}

void* RecordAt(EventRing* ring, i64 position) {
    return &ring->words[static_cast<u64>(position) % kRingWords + 1];
}

void AbandonEvent(EventRing* ring, i64 position) {
    MarkFree(ring, position, __atomic_load_n(&ring->words[static_cast<u64>(position) % kRingWords], __ATOMIC_SEQ_CST));
}

bool PublishEvent(CommitQueue* queue, i64 position, bool noWait) {
    i64 t;
    if (noWait) {
        // Take a ticket only when its slot is free now: a ticket taken and
        // never filled would stop the consumer for good.
        t = Load(&queue->ticket);
        do {
            if (!SlotFree(queue, t)) return false;
        } while (!__atomic_compare_exchange_n(&queue->ticket, &t, t + 1, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST));
    } else {
        t = __atomic_fetch_add(&queue->ticket, 1, __ATOMIC_SEQ_CST);
        WaitForRoom(queue, [&] { return SlotFree(queue, t); });
    }
    __atomic_store_n(&queue->slots[static_cast<u64>(t) % kCommitSlots], position, __ATOMIC_SEQ_CST);
    WakeConsumer(queue, t);
    return true;
}

void RegisterConsumer(CommitQueue* queue, Consumer* consumer) {
    Consumer* old;
    while ((old = __atomic_exchange_n(&queue->waiting, nullptr, __ATOMIC_SEQ_CST)) == nullptr) sched_yield();
    __atomic_store_n(&consumer->ticket, Load(&queue->taken), __ATOMIC_SEQ_CST);
    consumer->next = old == kNoConsumer ? nullptr : old;
    __atomic_store_n(&queue->waiting, consumer, __ATOMIC_SEQ_CST);
}

_Entry* TakeEvent(EventRing* ring, Consumer* consumer, u32 timeoutMs) {
    ReleaseTaken(ring, consumer);
    const i64 ticket = Load(&consumer->ticket);
    volatile i64* slot = &ring->commit.slots[static_cast<u64>(ticket) % kCommitSlots];
    if (Load(slot) == 0) {
        // A wake-up without a record (the owner wants the consumer to look
        // at its flags) returns null like a time-out.
        consumer->wake.Wait(timeoutMs);
        if (Load(slot) == 0) return nullptr;
    }
    const i64 position = __atomic_exchange_n(slot, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&consumer->ticket, __atomic_add_fetch(&ring->commit.taken, 1, __ATOMIC_SEQ_CST),
                     __ATOMIC_SEQ_CST);
    consumer->held = position;
    if (Load32(&ring->commit.waitingProducers) != 0) ring->commit.room.Set();
    const u64 index = static_cast<u64>(position) % kRingWords;
    const u64 words = __atomic_load_n(&ring->words[index], __ATOMIC_SEQ_CST);
    if (words < 2 || index + words > kRingWords) return nullptr;
    _Entry* record = static_cast<_Entry*>(RecordAt(ring, position));
    return record->Unpack((words - 1) * 8) ? record : nullptr;
}

} // namespace ReportEvents
