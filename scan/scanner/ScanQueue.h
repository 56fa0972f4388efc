#pragma once
// ScanQueue: the queue of scan requests between the callers (session and
// mail threads) and the scan threads. Any number of producers and
// consumers; any idle scan thread takes the next request. Both sides sleep
// and are woken, never polled: a consumer while the queue is empty, a
// producer only while all slots are taken. The caller owns each request;
// the queue holds pointers.
//
// An idle consumer sleeps on a wake signal of its own, and a producer wakes
// the one it takes off the idle list with one futex wake after the lock is
// released. A condition variable would do the same job, but its signal can
// block the producer until a consumer woken earlier has got a processor:
// on a loaded machine that stalled a download's session thread for tens of
// milliseconds while its client waited for data.

#include <pthread.h>

#include "core/sync/WakeSignal.h"
#include "core/winport/WinTypes.h"

struct ScanRequest;

class ScanQueue {
public:
    static constexpr u32 kSlots = 16384;

    ScanQueue();
    ~ScanQueue();
    ScanQueue(const ScanQueue&) = delete;
    ScanQueue& operator=(const ScanQueue&) = delete;

    // Appends request, waiting while the queue is full. False (nothing
    // queued) once the queue is closed.
    bool Push(ScanRequest* request);
    // The oldest request, waiting while there is none; null once the queue
    // is closed.
    ScanRequest* Pop();
    // Wakes every waiter; Push and Pop fail from now on. Requests still
    // queued stay with their callers.
    void Close();
    // Requests queued and not yet taken.
    u32 GetWaiting();
    // True when no request waited at the moment of the read, without the
    // lock: a hint that may be stale by the time the caller acts on it.
    bool LooksEmpty() const { return __atomic_load_n(&m_count, __ATOMIC_ACQUIRE) == 0; }

private:
    // A consumer waiting for a request; lives on the consumer's stack while
    // it waits, on the idle list until a producer or Close takes it off.
    struct IdleConsumer {
        IdleConsumer* next = nullptr;
        WakeSignal wake;
    };

    pthread_mutex_t m_lock;
    pthread_cond_t m_notFull;
    IdleConsumer* m_idle = nullptr;  // most recently idle first
    ScanRequest** m_slots;
    u32 m_head = 0;   // next slot to take
    u32 m_count = 0;  // requests queued
    u32 m_waitingProducers = 0;
    bool m_closed = false;
};
