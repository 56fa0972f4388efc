#pragma once
// Layout of the handle store and the helpers that the store's sources share.
// Only the store's own sources (built once per flavour) and the tests of a
// flavour include this header: the slot count differs between flavours.

#include <pthread.h>

#include "core/sync/WinportStore.h"

#if defined(VX_STORE_LIBRARY_FLAVOUR) && VX_STORE_LIBRARY_FLAVOUR
constexpr u32 kWinportSlotCount = 16384;
#else
constexpr u32 kWinportSlotCount = 32768;
#endif

// Bits of a slot byte; 0 is a free slot.
constexpr u8 kSlotSignalled = 1;
constexpr u8 kSlotManualReset = 2;
constexpr u8 kSlotInUse = 4;

// Waiters are listed in buckets chosen by slot index, so that setting one
// event looks only at the waiters that may wait on it.
constexpr u32 kWaitBucketCount = 256;
static_assert((kWaitBucketCount & (kWaitBucketCount - 1)) == 0, "bucket count is a power of two");

namespace WinportSlots {

// A waiter that sleeps. It lives on the waiting thread's stack and is listed
// only while that thread holds or waits for the event lock.
struct WaitRecord {
    pthread_cond_t wakeUp = PTHREAD_COND_INITIALIZER;
    bool notified = false; // a waker chose this waiter since it last went to sleep
    bool takesOne = true;  // single or wait-any: one set event ends the wait
};

// One handle of a sleeping waiter, listed in the wait bucket of its slot.
struct WaitLink {
    WaitLink* next;
    WaitLink* prev;
    WaitRecord* record;
    u32 slot;
    bool closed; // the slot was closed while this link was listed
};

} // namespace WinportSlots

struct MyWinportStore {
    u64 size;   // byte size of this record
    u64 cursor; // slot that the next CreateEventA tries first
    u8 slots[kWinportSlotCount];
    pthread_mutex_t eventLock; // recursive; guards slots, cursor and the wait buckets
    pthread_mutex_t guardLock; // recursive; guards guardList
    void* guardList;           // crash-guard records of the process, newest first
    WinportSlots::WaitLink* waitBuckets[kWaitBucketCount]; // sleeping waiters by slot index
};

#if defined(VX_STORE_LIBRARY_FLAVOUR) && VX_STORE_LIBRARY_FLAVOUR
// The store pointer of the filter library and the updater, exported so that
// the modules of one process that carry this flavour share one store.
extern "C" __attribute__((visibility("default"))) MyWinportStore* pMyWinportStore;
#endif

namespace WinportSlots {

// The store, created first when this module has none yet; null only when
// it could not be allocated.
MyWinportStore* StoreForUse();

// Index of the slot the handle points at, or -1 when it lies outside the
// slot table.
i64 SlotIndex(const MyWinportStore* store, HANDLE handle);

// Slot bytes are written only under the event lock, but the waits peek at
// them without it to avoid taking the lock for nothing.
inline u8 LoadSlot(const MyWinportStore* store, u32 index) {
    return __atomic_load_n(&store->slots[index], __ATOMIC_RELAXED);
}
inline void StoreSlot(MyWinportStore* store, u32 index, u8 value) {
    __atomic_store_n(&store->slots[index], value, __ATOMIC_RELAXED);
}

enum class Wake {
    Set,    // the slot was set: wake one waiter that can take an automatic-reset event
    SetAll, // the slot was set and stays set (manual reset): wake all its waiters
    Closed, // the slot was freed: wake all its waiters and mark them released
};

// Wakes the waiters listed for the slot. Call with the event lock held.
void WakeSlotWaiters(MyWinportStore* store, u32 index, Wake how);

} // namespace WinportSlots
