#pragma once
// ClientRecord: what the gateway keeps about one client IPv4 address across
// its connections. The listener thread's ClientTable creates, counts and
// frees records; the sessions of the address use the members (each under its
// own lock) while they hold a reference.

#include "core/winport/WinTypes.h"
#include "net/client/CachedProxyCredentials.h"
#include "net/client/LockPageSession.h"
#include "net/client/TanGrantList.h"

struct ClientRecord {
    // Links of the expiry-wheel slot; null while the record has references.
    ClientRecord* prevExpiry = nullptr;
    ClientRecord* nextExpiry = nullptr;
    u32 address = 0;    // host order
    u32 secondKey = 0;  // always 0
    u64 references = 0;
    // Minute of the table's clock at which an unreferenced record is freed.
    u64 dueMinute = 0;
    TanGrantList tanGrants;
    CachedProxyCredentials credentials;
    LockPageSession lockPage;
};
