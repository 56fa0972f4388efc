// The crash-guard list head and guard lock of the handle store. The store
// record's layout differs between the two flavours, so its fields are
// reached only from the store's own sources.

#include "core/sync/store/CrashGuardList.h"

#include "core/sync/store/WinportStoreRecord.h"

void** LockCrashGuardList(bool createStore) {
    MyWinportStore* store = GetWinportStore();
    if (store == nullptr && createStore) {
        InitWinportStore();
        store = GetWinportStore();
    }
    if (store == nullptr)
        return nullptr;
    pthread_mutex_lock(&store->guardLock);
    return &store->guardList;
}

void UnlockCrashGuardList() {
    MyWinportStore* store = GetWinportStore();
    if (store != nullptr)
        pthread_mutex_unlock(&store->guardLock);
}
