#pragma once
// An event on a condition variable: a signalled flag with manual or automatic
// reset. Set wakes every waiter; with automatic reset the first waiter to
// return consumes the flag. Time-outs run on the monotonic clock, so a change
// of the time of day neither shortens nor stretches a wait.

#include <pthread.h>

#include "core/winport/WinTypes.h"

class FEvent {
public:
    // Creates the mutex and the condition variable; throws FX_ObjectCreate
    // when either cannot be made. Not signalled.
    explicit FEvent(i32 manualReset);
    // Destroys the system objects unless Destroy already did.
    ~FEvent();

    FEvent(const FEvent&) = delete;
    FEvent& operator=(const FEvent&) = delete;

    // Waits up to ms milliseconds (0: only looks, INFINITE: no limit) for
    // the flag and returns it as found (1 set, 0 not). With automatic reset
    // the flag is clear on return, also after a time-out. 0 when the mutex
    // cannot be locked.
    u32 Wait(u32 ms);
    // Sets the flag and wakes all waiters; 1, or 0 when the mutex cannot be
    // locked.
    BOOL Set();
    // Clears the flag; 1, or 0 when the mutex cannot be locked.
    BOOL Reset();
    // Destroys the condition variable and the mutex; later calls do nothing.
    void Destroy();

private:
    pthread_cond_t m_cond;
    u32 m_signalled = 0;
    pthread_mutex_t m_mutex;
    i32 m_manualReset;
    bool m_live = false;
};
