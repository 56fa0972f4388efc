// CachedProxyCredentials: the short-lived proxy login of one client.

#include "net/client/CachedProxyCredentials.h"

#include <stdlib.h>
#include <string.h>

#include "streams/ffile/FMutexHold.h"

namespace {

bool SameText(const char* stored, const char* given) {
    return strcmp(stored ? stored : "", given ? given : "") == 0;
}

// A copy on the C heap; null when the heap fails (the entry then reads as
// empty).
char* Duplicate(const char* text) { return strdup(text ? text : ""); }

}  // namespace

CachedProxyCredentials::~CachedProxyCredentials() {
    free(m_user);
    free(m_password);
}

void CachedProxyCredentials::Store(const char* user, const char* password, u32 nowMs) {
    FMutexHold hold(m_mutex);
    if (!m_user || !SameText(m_user, user)) {
        free(m_user);
        free(m_password);
        m_user = Duplicate(user);
        m_password = Duplicate(password);
    }
    m_expiry = nowMs + kLifetimeMs;
}

i32 CachedProxyCredentials::Get(FString& user, FString& password, u32 nowMs) {
    FMutexHold hold(m_mutex);
    if (!m_user) return kNone;
    user.AssignCStr(m_user);
    password.AssignCStr(m_password ? m_password : "");
    return static_cast<i32>(m_expiry - nowMs) > 0 ? kValid : kExpired;
}
