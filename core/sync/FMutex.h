#pragma once
// A plain, non-recursive mutex that records its owner and ends the process on
// misuse: a second lock by its holder, a release by a thread that does not
// hold it, or a lock that finds an owner still recorded. Also the lock of the
// fatal stop.

#include <pthread.h>

#include "core/winport/WinTypes.h"

class FMutex {
public:
    // Creates the system mutex, adaptive (a locker that finds it held spins
    // for a moment before it sleeps); throws FX_ObjectCreate when it cannot
    // be made. No owner.
    FMutex();
    // Destroys the system mutex unless Destroy already did.
    ~FMutex();

    FMutex(const FMutex&) = delete;
    FMutex& operator=(const FMutex&) = delete;

    // Locks and records the calling thread as owner; 1, or 0 when the system
    // lock fails. A thread that already holds the mutex, or a recorded owner
    // found after locking, ends in the fatal stop.
    BOOL Lock();
    // Clears the owner and unlocks. Fatal stop when no owner is recorded or
    // the caller is not the owner.
    void Unlock();
    // 0 at once when any thread (the caller included) is recorded as owner;
    // else locks like Lock and returns its result.
    BOOL LockIfUnowned();
    // Unlocks only when the caller is the recorded owner; otherwise nothing.
    void UnlockIfOwner();
    // True when the calling thread is the recorded owner.
    bool IsHeldByCaller() const;
    // Destroys the system mutex; later calls do nothing.
    void Destroy();

private:
    pthread_mutex_t m_mutex;
    // Kernel thread id of the holder, 0 when free. Other threads read it
    // without the lock, so it is only touched atomically.
    i32 m_owner = 0;
    bool m_live = false;
};
