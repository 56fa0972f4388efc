#include "scan/scanner/ScanQueue.h"

#include <cstdlib>

#include "core/errors/FX_Exceptions.h"

ScanQueue::ScanQueue() {
    pthread_mutex_init(&m_lock, nullptr);
    pthread_cond_init(&m_notFull, nullptr);
    m_slots = static_cast<ScanRequest**>(calloc(kSlots, sizeof(ScanRequest*)));
    if (m_slots == nullptr) throw FX_ObjectCreate();
}

ScanQueue::~ScanQueue() {
    free(m_slots);
    pthread_cond_destroy(&m_notFull);
    pthread_mutex_destroy(&m_lock);
}

bool ScanQueue::Push(ScanRequest* request) {
    pthread_mutex_lock(&m_lock);
    while (m_count == kSlots && !m_closed) {
        m_waitingProducers++;
        pthread_cond_wait(&m_notFull, &m_lock);
        m_waitingProducers--;
    }
    const bool queued = !m_closed;
    if (queued) {
        m_slots[(m_head + m_count) % kSlots] = request;
        __atomic_store_n(&m_count, m_count + 1, __ATOMIC_RELEASE);  // LooksEmpty reads it unlocked
    }
    // One request wakes one consumer: the one idle for the shortest time,
    // whose cache is the warmest.
    IdleConsumer* consumer = queued ? m_idle : nullptr;
    if (consumer != nullptr) m_idle = consumer->next;
    pthread_mutex_unlock(&m_lock);
    if (consumer != nullptr) consumer->wake.Signal();
    return queued;
}

ScanRequest* ScanQueue::Pop() {
    pthread_mutex_lock(&m_lock);
    while (m_count == 0 && !m_closed) {
        // Only the thread that takes the node off the list signals it, so
        // the node outlives every use: this thread leaves the wait only
        // after that signal.
        IdleConsumer self;
        self.next = m_idle;
        m_idle = &self;
        pthread_mutex_unlock(&m_lock);
        self.wake.Wait(INFINITE);
        pthread_mutex_lock(&m_lock);
    }
    ScanRequest* request = nullptr;
    if (!m_closed) {
        request = m_slots[m_head];
        m_slots[m_head] = nullptr;
        m_head = (m_head + 1) % kSlots;
        __atomic_store_n(&m_count, m_count - 1, __ATOMIC_RELEASE);
    }
    const bool wake = request != nullptr && m_waitingProducers != 0;
    pthread_mutex_unlock(&m_lock);
    if (wake) pthread_cond_signal(&m_notFull);
    return request;
}

void ScanQueue::Close() {
    pthread_mutex_lock(&m_lock);
    m_closed = true;
    IdleConsumer* idle = m_idle;
    m_idle = nullptr;
    pthread_mutex_unlock(&m_lock);
    while (idle != nullptr) {
        IdleConsumer* next = idle->next;  // read before the signal lets it go
        idle->wake.Signal();
        idle = next;
    }
    pthread_cond_broadcast(&m_notFull);
}

u32 ScanQueue::GetWaiting() {
    pthread_mutex_lock(&m_lock);
    const u32 count = m_count;
    pthread_mutex_unlock(&m_lock);
    return count;
}
