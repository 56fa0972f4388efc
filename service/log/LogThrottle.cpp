/*
 * Counts events under one lock and decides which of them may be logged.
 */
#include "service/log/LogThrottle.h"

bool LogThrottle::Pass(u32 now, u32* unlogged) {
    m_lock.Lock();
    ++m_events;
    // The unsigned difference stays right when now wraps past zero; m_logged lets the first event
    // pass whatever now is.
    const bool pass = !m_logged || now - m_start >= m_interval;
    if (pass) {
        m_logged = true;
        m_start = now;
        *unlogged = m_unlogged;
        m_unlogged = 0;
    } else {
        ++m_unlogged;
    }
    m_lock.Unlock();
    return pass;
}

u64 LogThrottle::GetEvents() {
    m_lock.Lock();
    const u64 events = m_events;
    m_lock.Unlock();
    return events;
}

void LogThrottle::Reset() {
    m_lock.Lock();
    m_start = 0;
    m_unlogged = 0;
    m_logged = false;
    m_events = 0;
    m_lock.Unlock();
}
