/*
 * Entering, leaving and deleting forward to pthread mutex calls, whose returned code is copied
 * into errno.
 */
#include "core/sync/CriticalSection.h"

#include <cerrno>

namespace {

int StoreLastError(int rc) {
    // Success stores 0 too, wiping any earlier errno.
    errno = rc;
    return rc;
}

} // namespace

// Overwrites the mutex in place, so no thread may hold it.
void InitializeCriticalSection(CRITICAL_SECTION* section) {
    *section = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

int EnterCriticalSection(CRITICAL_SECTION* section) { return StoreLastError(pthread_mutex_lock(section)); }

int LeaveCriticalSection(CRITICAL_SECTION* section) { return StoreLastError(pthread_mutex_unlock(section)); }

int DeleteCriticalSection(CRITICAL_SECTION* section) { return StoreLastError(pthread_mutex_destroy(section)); }
