#pragma once
// ScanQueue: the queue of scan requests between the callers (session and
// mail threads) and the scan threads. Any number of producers and
// consumers; any idle scan thread takes the next request. Both sides sleep
// on condition variables and are woken, never polled: a consumer while the
// queue is empty, a producer only while all slots are taken. The caller
// owns each request; the queue holds pointers.

#include <pthread.h>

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
    pthread_mutex_t m_lock;
    pthread_cond_t m_notEmpty;
    pthread_cond_t m_notFull;
    ScanRequest** m_slots;
    u32 m_head = 0;   // next slot to take
    u32 m_count = 0;  // requests queued
    u32 m_waitingConsumers = 0;
    u32 m_waitingProducers = 0;
    bool m_closed = false;
};
