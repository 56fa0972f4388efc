#pragma once
// CachedProxyCredentials: the proxy user name and password that a client
// authenticated with, kept for 30 seconds so that its next requests need no
// new check. Shared by the sessions of one client; every operation takes the
// object's own lock.

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class CachedProxyCredentials {
public:
    static constexpr u32 kLifetimeMs = 30000;
    static constexpr i32 kNone = 0;
    static constexpr i32 kValid = 1;
    static constexpr i32 kExpired = 2;

    CachedProxyCredentials() = default;
    ~CachedProxyCredentials();

    CachedProxyCredentials(const CachedProxyCredentials&) = delete;
    CachedProxyCredentials& operator=(const CachedProxyCredentials&) = delete;

    // Call only after user and password were accepted. Another user replaces
    // the entry; the stored user, with whatever password, only refreshes its
    // expiry and keeps the stored password (a request that reuses the cache
    // is authenticated again with it). The expiry becomes nowMs + 30000 (a
    // GetTickMs value).
    void Store(const char* user, const char* password, u32 nowMs);
    // kNone when nothing is stored; else copies user and password and
    // returns kValid, or kExpired once the 30 seconds have passed.
    i32 Get(FString& user, FString& password, u32 nowMs);

private:
    FMutex m_mutex;
    char* m_user = nullptr;
    char* m_password = nullptr;
    u32 m_expiry = 0;
};
