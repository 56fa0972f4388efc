#include "scan/scanner/ScanQueue.h"

#include <cstdlib>

#include "core/errors/FX_Exceptions.h"

ScanQueue::ScanQueue() {
    pthread_mutex_init(&m_lock, nullptr);
    pthread_cond_init(&m_notEmpty, nullptr);
    pthread_cond_init(&m_notFull, nullptr);
    m_slots = static_cast<ScanRequest**>(calloc(kSlots, sizeof(ScanRequest*)));
    if (m_slots == nullptr) throw FX_ObjectCreate();
}

ScanQueue::~ScanQueue() {
    free(m_slots);
    pthread_cond_destroy(&m_notFull);
    pthread_cond_destroy(&m_notEmpty);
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
    const bool wake = queued && m_waitingConsumers != 0;
    pthread_mutex_unlock(&m_lock);
    // One request wakes one consumer.
    if (wake) pthread_cond_signal(&m_notEmpty);
    return queued;
}

ScanRequest* ScanQueue::Pop() {
    pthread_mutex_lock(&m_lock);
    while (m_count == 0 && !m_closed) {
        m_waitingConsumers++;
        pthread_cond_wait(&m_notEmpty, &m_lock);
        m_waitingConsumers--;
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
    pthread_mutex_unlock(&m_lock);
    pthread_cond_broadcast(&m_notEmpty);
    pthread_cond_broadcast(&m_notFull);
}

u32 ScanQueue::GetWaiting() {
    pthread_mutex_lock(&m_lock);
    const u32 count = m_count;
    pthread_mutex_unlock(&m_lock);
    return count;
}
