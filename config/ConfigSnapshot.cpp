/*
 * Publishes one current snapshot for the process and counts the references to it. The installed
 * pointer holds a reference of its own, so a replaced snapshot lives on until its last holder
 * releases it. AcquireCurrent and SetCurrent meet only at a short lock; the serial and live
 * counters are atomic and need none.
 */
#include "config/ConfigSnapshot.h"

#include <pthread.h>

namespace {

// Guards g_current between reading the pointer and taking the reference, so
// SetCurrent cannot destroy the snapshot in between.
pthread_mutex_t g_currentLock = PTHREAD_MUTEX_INITIALIZER;
ConfigSnapshot* g_current = nullptr;
// Serials start at 1, so 0 matches no snapshot.
u64 g_nextSerial = 1;
u64 g_liveCount = 0;

}  // namespace

ConfigSnapshot::ConfigSnapshot() : m_serial(__atomic_fetch_add(&g_nextSerial, 1, __ATOMIC_RELAXED)) {
    AddRef();
    __atomic_add_fetch(&g_liveCount, 1, __ATOMIC_RELAXED);
}

ConfigSnapshot::~ConfigSnapshot() {
    delete accessControl;
    delete smtpSettings;
    delete remoteManager;
    delete certificates;
    delete reportTemplate;
    __atomic_sub_fetch(&g_liveCount, 1, __ATOMIC_RELAXED);
}

u64 ConfigSnapshot::GetLiveCount() { return __atomic_load_n(&g_liveCount, __ATOMIC_RELAXED); }

ConfigSnapshot* ConfigSnapshot::AcquireCurrent() {
    pthread_mutex_lock(&g_currentLock);
    ConfigSnapshot* snapshot = g_current;
    if (snapshot != nullptr)
        snapshot->AddRef();
    pthread_mutex_unlock(&g_currentLock);
    return snapshot;
}

void ConfigSnapshot::ReleaseRef(ConfigSnapshot*& snapshot) {
    ConfigSnapshot* s = snapshot;
    snapshot = nullptr;
    if (s != nullptr && s->Release() == 0)
        delete s;
}

void ConfigSnapshot::SetCurrent(ConfigSnapshot* snapshot) {
    pthread_mutex_lock(&g_currentLock);
    ConfigSnapshot* previous = g_current;
    g_current = snapshot;
    pthread_mutex_unlock(&g_currentLock);
    // Released after the unlock, so that destroying a whole configuration does not hold up
    // AcquireCurrent.
    ReleaseRef(previous);
}

void ConfigSnapshot::TerminateTexts() {
    // A text that holders read with SnapshotText must be listed here, or its terminating zero may
    // be missing.
    FString_G* const texts[] = {&dirs.tmp,       &dirs.tmpMail,   &dirs.tmpScan,    &dirs.sigqa, &dirs.spoolIn,
                                &dirs.spoolScan, &dirs.spoolOut,  &dirs.quarantine, &dirs.store, &hostName};
    for (FString_G* text : texts)
        text->CStr();
}
