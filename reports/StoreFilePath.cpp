/*
 * Builds a store's path from the current configuration snapshot and releases the snapshot only
 * after its directory text has been put into path.
 */
#include "reports/StoreFilePath.h"

#include <cstring>

#include "config/ConfigSnapshot.h"

void StoreFilePath(const char* fileName, FString_G& path) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr && snapshot->dirs.store.Length() != 0)
        path.SetCStr(SnapshotText(snapshot->dirs.store));
    else
        path.SetCStr("store/");
    ConfigSnapshot::ReleaseRef(snapshot);
    path.Append(fileName, static_cast<u32>(strlen(fileName)));
}
