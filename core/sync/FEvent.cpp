#include "core/sync/FEvent.h"

#include <time.h>

#include "core/errors/FX_Exceptions.h"

FEvent::FEvent(i32 manualReset) : m_manualReset(manualReset) {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw FX_ObjectCreate();
    pthread_condattr_t attr;
    bool made = pthread_condattr_init(&attr) == 0;
    if (made) {
        made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&m_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!made) {
        pthread_mutex_destroy(&m_mutex);
        throw FX_ObjectCreate();
    }
    m_live = true;
}

FEvent::~FEvent() { Destroy(); }

u32 FEvent::Wait(u32 ms) {
    if (pthread_mutex_lock(&m_mutex) != 0)
        return 0;
    if (ms != 0 && m_signalled == 0) {
        if (ms == INFINITE) {
            while (m_signalled == 0) {
                if (pthread_cond_wait(&m_cond, &m_mutex) != 0)
                    break;
            }
        } else {
            struct timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += ms / 1000;
            deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            // Loop over spurious wake-ups and over wake-ups whose flag
            // another waiter of an automatic-reset event consumed first.
            while (m_signalled == 0) {
                if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) != 0)
                    break;
            }
        }
    }
    u32 found = m_signalled;
    if (!m_manualReset)
        m_signalled = 0;
    pthread_mutex_unlock(&m_mutex);
    return found;
}

BOOL FEvent::Set() {
    if (pthread_mutex_lock(&m_mutex) != 0)
        return 0;
    m_signalled = 1;
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return 1;
}

BOOL FEvent::Reset() {
    if (pthread_mutex_lock(&m_mutex) != 0)
        return 0;
    m_signalled = 0;
    pthread_mutex_unlock(&m_mutex);
    return 1;
}

void FEvent::Destroy() {
    if (!m_live)
        return;
    m_live = false;
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}
