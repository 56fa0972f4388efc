/*
 * Finds the upstream proxy for a target host by turning the entry name into an index and looking
 * the host up in the current configuration snapshot, which is held by reference while the result
 * is copied out.
 */
#include "service/upstream/SnapshotProxyLookup.h"

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "net/proxy/FUpstreamProxy.h"

bool LookupSnapshotUpstreamProxy(const char* entry, const FString& host, UpstreamProxyEntry* out) {
    u32 index = 0;
    while (index < FUpstreamProxy::kEntryCount && strcmp(FUpstreamProxy::EntryName(index), entry) != 0) index++;
    if (index == FUpstreamProxy::kEntryCount) return false;

    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return false;
    FString_G hostText;
    // The entry's texts live in the snapshot: copy them before it is released.
    bool found = false;
    try {
        hostText.Assign(host.Data(), host.Length());
        if (const FUpstreamProxy::Entry* proxy = snapshot->upstreamProxy.Lookup(index, hostText.CStr())) {
            out->host.SetCStr(proxy->host);
            out->port = proxy->port;
            out->user.SetCStr(proxy->user);
            out->password.SetCStr(proxy->password);
            found = true;
        }
    } catch (...) {
        // Copying the texts may throw, so the reference is given back on this path as well as on
        // the normal one.
        ConfigSnapshot::ReleaseRef(snapshot);
        throw;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return found;
}
