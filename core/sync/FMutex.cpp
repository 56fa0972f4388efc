#include "core/sync/FMutex.h"

#include "core/errors/FX_Exceptions.h"
#include "core/sync/FatalStop.h"
#include "core/winport/ThreadClock.h"

namespace {

i32 CallerId() { return static_cast<i32>(GetCurrentThreadId()); }

} // namespace

FMutex::FMutex() {
    // Adaptive: a locker that finds the mutex held spins for a moment before
    // it sleeps. These mutexes are held for a few instructions, so the
    // holder on another processor has mostly let go within the spin; a
    // waiter that sleeps instead waits for its wake-up and then for a turn
    // on a processor, which on a gateway whose processors are all busy took
    // 100-400 ms.
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        throw FX_ObjectCreate();
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int failed = pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed != 0)
        throw FX_ObjectCreate();
    m_live = true;
}

FMutex::~FMutex() { Destroy(); }

BOOL FMutex::Lock() {
    i32 self = CallerId();
    // Locking again would hang the holder on its own mutex for good; a
    // self-deadlock is worse than a clean stop with a core dump.
    if (IsHeldByCaller())
        FatalStop("FMutex locked again by its holder");
    if (pthread_mutex_lock(&m_mutex) != 0)
        return 0;
    // Every holder clears the owner before it unlocks; one still recorded
    // means memory was overwritten. The caller is recorded first so that a
    // fatal stop raised here on the fatal mutex itself does not wait for it.
    if (__atomic_exchange_n(&m_owner, self, __ATOMIC_ACQ_REL) != 0)
        FatalStop("FMutex locked with an owner recorded");
    return 1;
}

void FMutex::Unlock() {
    i32 owner = __atomic_load_n(&m_owner, __ATOMIC_ACQUIRE);
    if (owner == 0)
        FatalStop("FMutex unlocked without an owner");
    // Releasing another thread's lock would let a second thread in beside
    // the holder (and is undefined for a plain system mutex).
    if (owner != CallerId())
        FatalStop("FMutex unlocked by a thread that does not hold it");
    __atomic_store_n(&m_owner, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&m_mutex);
}

BOOL FMutex::LockIfUnowned() {
    if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) != 0)
        return 0;
    return Lock();
}

bool FMutex::IsHeldByCaller() const {
    return __atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) == CallerId();
}

void FMutex::UnlockIfOwner() {
    if (!IsHeldByCaller())
        return;
    __atomic_store_n(&m_owner, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&m_mutex);
}

void FMutex::Destroy() {
    if (!m_live)
        return;
    m_live = false;
    pthread_mutex_destroy(&m_mutex);
}
