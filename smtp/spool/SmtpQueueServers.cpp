/*
 * Keeps the spool name counter with relaxed atomics: callers need distinct numbers, not an
 * ordering of other memory.
 */
#include "smtp/spool/SmtpQueueServers.h"

SmtpQueueServers& SmtpQueueServers::Instance() {
    static SmtpQueueServers instance;
    return instance;
}

u32 SmtpQueueServers::NextCounter() {
    return __atomic_add_fetch(&m_counter, 1, __ATOMIC_RELAXED);
}

void SmtpQueueServers::RaiseCounterAbove(u32 value) {
    u32 current = __atomic_load_n(&m_counter, __ATOMIC_RELAXED);
    // A failed exchange reloads current, so a higher value set meanwhile ends the loop.
    while (current < value &&
           !__atomic_compare_exchange_n(&m_counter, &current, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
