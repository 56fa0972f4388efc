/*
 * Answers the receiver's questions about its configuration from a snapshot the caller holds, with
 * a fallback for what is not set.
 */
#include "smtp/receiver/ReceiveSettings.h"

#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"

u32 ReceiveSetting(const ConfigSnapshot* snapshot, const char* key, u32 def) {
    if (snapshot == nullptr) return def;
    const CCfgTree* section = const_cast<ConfigSnapshot*>(snapshot)->GetSubTree("smtp/receive");
    return section != nullptr ? section->GetInt(key, def) : def;
}

void ReceiverHostName(const ConfigSnapshot* snapshot, char* out, u32 size) {
    const char* name = snapshot != nullptr ? SnapshotText(snapshot->hostName) : "";
    // snprintf cuts a name of size characters or more to size - 1.
    if (name[0] != '\0') {
        snprintf(out, size, "%s", name);
        return;
    }
    GetFullHostName(out, size);
}
