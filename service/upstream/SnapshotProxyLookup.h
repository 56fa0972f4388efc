#pragma once
// The upstream clients' proxy lookup on the current configuration snapshot:
// the entry's proxy from the snapshot's upstream-proxy settings, unless the
// target host lies in an excluded domain.

#include "service/upstream/UpstreamProxyHook.h"

// entry: "http", "ftp", "ftp_native" or "https"; false for any other name,
// without a snapshot, or when the host is reached directly.
bool LookupSnapshotUpstreamProxy(const char* entry, const FString& host, UpstreamProxyEntry* out);
