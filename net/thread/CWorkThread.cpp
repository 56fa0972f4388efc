#include "net/thread/CWorkThread.h"

#include "core/sync/WinportStore.h"

CWorkThread::CWorkThread(u32 stopTimeoutMs, u32 secondValue, u32 flags)
    : m_stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_stopTimeoutMs(stopTimeoutMs),
      m_secondValue(secondValue), m_flags(flags) {}

CWorkThread::~CWorkThread() {
    CWorkThread::Stop();
    CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
    // A self-closing thread may still be leaving the lock it released the
    // running event under.
    pthread_mutex_lock(&m_endLock);
    pthread_mutex_unlock(&m_endLock);
    pthread_mutex_destroy(&m_endLock);
}

int CWorkThread::Start() {
    if (m_stopEvent == nullptr) return 0;
    if (__atomic_load_n(&m_runningEvent, __ATOMIC_SEQ_CST) != nullptr) Stop();
    ResetEvent(m_stopEvent);
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (running == nullptr) return 0;
    __atomic_store_n(&m_runningEvent, running, __ATOMIC_SEQ_CST);
    m_ended = false;

    int rc = 0;
    if (m_launcher != nullptr) {
        // The body stores its thread's id itself (ThreadEntry).
        __atomic_store_n(&m_thread, 0, __ATOMIC_SEQ_CST);
        rc = m_launcher(ThreadEntry, this);
    } else {
        // A self-closing thread has no owner left to join it; any other is
        // joined by Stop once its body has ended.
        const bool joinable = (m_flags & kCloseOnExit) == 0;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
        if (m_stackSize != 0) pthread_attr_setstacksize(&attr, m_stackSize);
        pthread_t thread;
        // The id is stored before the thread can clear it (kCloseOnExit).
        pthread_mutex_lock(&m_endLock);
        rc = pthread_create(&thread, &attr, ThreadEntry, this);
        if (rc == 0) __atomic_store_n(&m_thread, thread, __ATOMIC_SEQ_CST);
        m_joinable = rc == 0 && joinable;
        pthread_mutex_unlock(&m_endLock);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        m_ended = true;
        CloseHandle(__atomic_exchange_n(&m_runningEvent, nullptr, __ATOMIC_SEQ_CST));
        __atomic_store_n(&m_thread, 0, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

void CWorkThread::MarkEnded() {
    pthread_mutex_lock(&m_endLock);
    m_ended = true;
    HANDLE running = __atomic_load_n(&m_runningEvent, __ATOMIC_SEQ_CST);
    if (running != nullptr) SetEvent(running);
    pthread_mutex_unlock(&m_endLock);
}

void CWorkThread::OnCancelled(void* object) { static_cast<CWorkThread*>(object)->MarkEnded(); }

void* CWorkThread::ThreadEntry(void* object) {
    CWorkThread* self = static_cast<CWorkThread*>(object);
    // Wait until Start has stored the id; a launched body stores its own.
    pthread_mutex_lock(&self->m_endLock);
    if (self->m_launcher != nullptr) __atomic_store_n(&self->m_thread, pthread_self(), __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&self->m_endLock);
    // Read before the body: with kCloseOnExit the owner may free the object
    // as soon as the running event is gone.
    const u32 flags = self->m_flags;
    pthread_cleanup_push(OnCancelled, self);
    self->Run();
    pthread_cleanup_pop(0);
    if ((flags & kCloseOnExit) != 0) {
        // The owner may delete the object as soon as the event is gone, so
        // nothing of it is touched after the exchange but the handle taken.
        pthread_mutex_lock(&self->m_endLock);
        self->m_ended = true;
        HANDLE running = __atomic_exchange_n(&self->m_runningEvent, nullptr, __ATOMIC_SEQ_CST);
        __atomic_store_n(&self->m_thread, 0, __ATOMIC_SEQ_CST);
        if (running != nullptr) SetEvent(running);
        pthread_mutex_unlock(&self->m_endLock);
        CloseHandle(running);
    } else {
        self->MarkEnded();
    }
    return nullptr;
}

void CWorkThread::Stop() {
    if (__atomic_load_n(&m_runningEvent, __ATOMIC_SEQ_CST) == nullptr) return;
    SetEvent(m_stopEvent);
    HANDLE running = __atomic_load_n(&m_runningEvent, __ATOMIC_SEQ_CST);
    if (running != nullptr && WaitForSingleObject(running, m_stopTimeoutMs) != 0) {
        pthread_mutex_lock(&m_endLock);
        bool cancelled = false;
        pthread_t thread = __atomic_load_n(&m_thread, __ATOMIC_SEQ_CST);
        if (!m_ended && thread != 0) cancelled = pthread_cancel(thread) == 0;
        pthread_mutex_unlock(&m_endLock);
        // The cancelled thread runs until its next cancellation point; its
        // clean-up sets the running event, after which it no longer uses the
        // object.
        if (cancelled) WaitForSingleObject(running, m_stopTimeoutMs);
    }
    HANDLE taken = __atomic_exchange_n(&m_runningEvent, nullptr, __ATOMIC_SEQ_CST);
    pthread_t thread = __atomic_exchange_n(&m_thread, 0, __ATOMIC_SEQ_CST);
    if (taken != nullptr) CloseHandle(taken);
    Release(thread);
}

void CWorkThread::Release(pthread_t thread) {
    if (!m_joinable || thread == 0) return;
    m_joinable = false;
    pthread_mutex_lock(&m_endLock);
    const bool ended = m_ended;
    pthread_mutex_unlock(&m_endLock);
    // An ended body leaves its thread at once (thread-local clean-up of the
    // libraries it used, e.g. OpenSSL's error state); joining it means none
    // of that still runs when the owner goes on, up to exiting the process.
    // A body that ignored its cancellation is left to end on its own.
    if (ended) {
        pthread_join(thread, nullptr);
    } else {
        pthread_detach(thread);
    }
}

bool CWorkThread::IsStillRunning(u32 ms) {
    HANDLE running = __atomic_load_n(&m_runningEvent, __ATOMIC_SEQ_CST);
    if (running == nullptr) return false;
    return WaitForSingleObject(running, ms) != 0;
}
