#pragma once
// The one place where the upstream clients ask which proxy, if any, leads to
// a target host. The upstream-proxy settings of the configuration install
// their lookup here; without one every connection goes direct.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct UpstreamProxyEntry {
    FString host;
    u16 port = 0;
    FString user;      // empty: no credentials
    FString password;
};

// entry: "http", "ftp", "ftp_native" or "https". True with out filled when
// host is to be reached through a proxy.
using UpstreamProxyLookupFn = bool (*)(const char* entry, const FString& host, UpstreamProxyEntry* out);

// Installs the lookup (null: none). Called while no client connects.
void SetUpstreamProxyLookup(UpstreamProxyLookupFn lookup);
// Asks the installed lookup; false without one.
bool LookupUpstreamProxy(const char* entry, const FString& host, UpstreamProxyEntry* out);
