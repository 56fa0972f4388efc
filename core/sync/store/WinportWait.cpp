// Waits on event slots.
//
// A waiter that has to sleep lists one link per handle in the store's wait
// buckets (chosen by slot index) and sleeps on its own condition variable
// under the event lock. SetEvent, ToggleEvent and CloseHandle look only at
// the links of the slot they change:
// - an automatic-reset event that is set wakes one waiter that can take it
//   (a single or wait-any waiter, the longest listed first) and every
//   wait-all waiter of the slot, since those cannot take it alone;
// - a manual-reset event that is set, and a closed event, wake all waiters
//   of the slot.
// A waiter that leaves while one of its automatic-reset events is still set
// (it took another handle, or it timed out) passes the wake-up on, so a set
// event is never left with only sleeping waiters.

#include <cstdlib>
#include <ctime>

#include "core/sync/store/WinportStoreRecord.h"

namespace {

using WinportSlots::WaitLink;
using WinportSlots::WaitRecord;
using WinportSlots::LoadSlot;
using WinportSlots::StoreSlot;

constexpr u32 kInlineLinks = 8;

WaitLink*& BucketOf(MyWinportStore* store, u32 slot) { return store->waitBuckets[slot & (kWaitBucketCount - 1)]; }

void Notify(WaitRecord* record) {
    if (record->notified)
        return;
    record->notified = true;
    pthread_cond_signal(&record->wakeUp);
}

bool IsFree(u8 bits) { return (bits & kSlotInUse) == 0; }
bool IsSignalled(u8 bits) { return (bits & kSlotSignalled) != 0; }
bool IsAutoReset(u8 bits) { return (bits & kSlotManualReset) == 0; }

timespec DeadlineAfter(u32 ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool DeadlinePassed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// One wait on a set of slots. The destructor unlists the waiter and releases
// the event lock, also when the thread is cancelled while it sleeps (the
// condition wait takes the lock back before the stack unwinds).
class CSlotWait {
public:
    CSlotWait(MyWinportStore* store, u32 count, const HANDLE* events, bool waitAll)
        : m_store(store), m_count(count), m_events(events), m_waitAll(waitAll) {
        m_record.takesOne = !waitAll;
    }

    ~CSlotWait() {
        if (m_locked) {
            if (m_links != nullptr)
                Unlist();
            pthread_mutex_unlock(&m_store->eventLock);
        }
        if (m_links != nullptr && m_links != m_inlineLinks)
            std::free(m_links);
        pthread_cond_destroy(&m_record.wakeUp);
    }

    CSlotWait(const CSlotWait&) = delete;
    CSlotWait& operator=(const CSlotWait&) = delete;

    u32 Run(u32 ms) {
        timespec deadline{};
        if (ms != 0 && ms != INFINITE)
            deadline = DeadlineAfter(ms);
        pthread_mutex_lock(&m_store->eventLock);
        m_locked = true;
        bool firstLook = true;
        for (;;) {
            u32 result;
            if (Decide(firstLook, &result))
                return result;
            if (ms == 0 || (ms != INFINITE && DeadlinePassed(deadline)))
                return WAIT_TIMEOUT;
            if (m_links == nullptr && !List())
                return WAIT_FAILED;
            m_record.notified = false;
            if (ms == INFINITE)
                pthread_cond_wait(&m_record.wakeUp, &m_store->eventLock);
            else
                pthread_cond_clockwait(&m_record.wakeUp, &m_store->eventLock, CLOCK_MONOTONIC, &deadline);
            firstLook = false;
        }
    }

private:
    u32 SlotOf(u32 i) const { return static_cast<u32>(WinportSlots::SlotIndex(m_store, m_events[i])); }

    // The slot is free, or was closed while this waiter was listed (and may
    // already hold a new event).
    bool Released(u32 i, u8 bits) const { return IsFree(bits) || (m_links != nullptr && m_links[i].closed); }

    // Under the event lock: true with the result when the wait is over.
    bool Decide(bool firstLook, u32* result) {
        if (m_waitAll)
            return DecideAll(result);
        for (u32 i = 0; i < m_count; ++i) {
            u32 slot = SlotOf(i);
            u8 bits = m_store->slots[slot];
            if (Released(i, bits)) {
                // Free at the first look: a bad handle. Closed during the
                // wait: released as if it had been set.
                *result = firstLook ? WAIT_FAILED : WAIT_OBJECT_0;
                return true;
            }
            if (IsSignalled(bits)) {
                if (IsAutoReset(bits))
                    StoreSlot(m_store, slot, static_cast<u8>(bits & ~kSlotSignalled));
                *result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    }

    bool DecideAll(u32* result) {
        for (u32 i = 0; i < m_count; ++i) {
            if (Released(i, m_store->slots[SlotOf(i)])) {
                *result = WAIT_FAILED;
                return true;
            }
        }
        for (u32 i = 0; i < m_count; ++i)
            if (!IsSignalled(m_store->slots[SlotOf(i)]))
                return false;
        for (u32 i = 0; i < m_count; ++i) {
            u32 slot = SlotOf(i);
            u8 bits = m_store->slots[slot];
            if (IsAutoReset(bits))
                StoreSlot(m_store, slot, static_cast<u8>(bits & ~kSlotSignalled));
        }
        *result = WAIT_OBJECT_0;
        return true;
    }

    bool List() {
        WaitLink* links = m_inlineLinks;
        if (m_count > kInlineLinks) {
            links = static_cast<WaitLink*>(std::calloc(m_count, sizeof(WaitLink)));
            if (links == nullptr)
                return false;
        }
        for (u32 i = 0; i < m_count; ++i) {
            WaitLink* link = &links[i];
            u32 slot = SlotOf(i);
            WaitLink*& head = BucketOf(m_store, slot);
            link->record = &m_record;
            link->slot = slot;
            link->closed = false;
            link->prev = nullptr;
            link->next = head;
            if (head != nullptr)
                head->prev = link;
            head = link;
        }
        m_links = links;
        return true;
    }

    void Unlist() {
        for (u32 i = 0; i < m_count; ++i) {
            WaitLink* link = &m_links[i];
            if (link->prev != nullptr)
                link->prev->next = link->next;
            else
                BucketOf(m_store, link->slot) = link->next;
            if (link->next != nullptr)
                link->next->prev = link->prev;
        }
        // This waiter may have been the one chosen for an automatic-reset
        // event that it did not take: hand that wake-up to another waiter.
        for (u32 i = 0; i < m_count; ++i) {
            u32 slot = m_links[i].slot;
            u8 bits = m_store->slots[slot];
            if (!IsFree(bits) && IsSignalled(bits) && IsAutoReset(bits))
                WinportSlots::WakeSlotWaiters(m_store, slot, WinportSlots::Wake::Set);
        }
    }

    MyWinportStore* m_store;
    u32 m_count;
    const HANDLE* m_events;
    bool m_waitAll;
    bool m_locked = false;
    WaitRecord m_record;
    WaitLink* m_links = nullptr; // set while listed
    WaitLink m_inlineLinks[kInlineLinks];
};

// The look without the lock: whether locking could end the wait now.
bool WorthLocking(const MyWinportStore* store, u32 count, const HANDLE* events, bool waitAll) {
    for (u32 i = 0; i < count; ++i) {
        u8 bits = LoadSlot(store, static_cast<u32>(WinportSlots::SlotIndex(store, events[i])));
        bool decisive = IsFree(bits) || IsSignalled(bits);
        if (decisive && !waitAll)
            return true;
        if (!decisive && waitAll)
            return false;
    }
    return waitAll;
}

} // namespace

namespace WinportSlots {

void WakeSlotWaiters(MyWinportStore* store, u32 index, Wake how) {
    WaitLink* oldestTaker = nullptr;
    for (WaitLink* link = BucketOf(store, index); link != nullptr; link = link->next) {
        if (link->slot != index)
            continue;
        if (how == Wake::Closed)
            link->closed = true;
        if (how == Wake::Set && link->record->takesOne) {
            // Links are listed newest first: the last match waited longest.
            if (!link->record->notified)
                oldestTaker = link;
            continue;
        }
        Notify(link->record);
    }
    if (oldestTaker != nullptr)
        Notify(oldestTaker->record);
}

} // namespace WinportSlots

u32 WaitForMultipleObjects(u32 count, const HANDLE* events, BOOL waitAll, u32 ms) {
    if (waitAll && count == 0)
        return WAIT_OBJECT_0;
    MyWinportStore* store = WinportSlots::StoreForUse();
    if (store == nullptr || (count > 0 && events == nullptr))
        return WAIT_FAILED;
    for (u32 i = 0; i < count; ++i)
        if (WinportSlots::SlotIndex(store, events[i]) < 0)
            return WAIT_FAILED;
    if (ms == 0 && !WorthLocking(store, count, events, waitAll != 0))
        return WAIT_TIMEOUT;
    CSlotWait wait(store, count, events, waitAll != 0);
    return wait.Run(ms);
}

u32 WaitForSingleObject(HANDLE event, u32 ms) { return WaitForMultipleObjects(1, &event, FALSE, ms); }
