/*
 * Passes the upstream clients' proxy questions on to one installed function.
 */
#include "service/upstream/UpstreamProxyHook.h"

namespace {
UpstreamProxyLookupFn g_lookup = nullptr;
}

void SetUpstreamProxyLookup(UpstreamProxyLookupFn lookup) { __atomic_store_n(&g_lookup, lookup, __ATOMIC_RELEASE); }

bool LookupUpstreamProxy(const char* entry, const FString& host, UpstreamProxyEntry* out) {
    // Loaded once, so the null test and the call use the same pointer.
    UpstreamProxyLookupFn lookup = __atomic_load_n(&g_lookup, __ATOMIC_ACQUIRE);
    return lookup != nullptr && lookup(entry, host, out);
}
