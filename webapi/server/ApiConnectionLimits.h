#pragma once
// ApiConnectionLimits: the connections of the web API listener. At most
// kMaxConnections are served at once, and at most kMaxPerAddress from one
// client address (an IPv6 client by its /64 network), so that one host's
// idle or trickling connections can take neither every descriptor nor every
// worker: a further connection is closed at once, before its TLS
// handshake. Refusals are logged once a minute with their count.
// Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "service/log/LogThrottle.h"

class FSockAddr;

class ApiConnectionLimits {
public:
    static constexpr u32 kMaxConnections = 512;
    static constexpr u32 kMaxPerAddress = 32;

    ApiConnectionLimits();

    // One more connection from client; false (nothing counted) when it is
    // not to be served.
    bool Admit(const FSockAddr& client);
    // The end of an admitted connection from client.
    void Ended(const FSockAddr& client);

    u32 Count();
    u32 CountFrom(const FSockAddr& client);
    u64 GetRefusals() { return m_refusals.GetEvents(); }

private:
    struct Entry {
        u8 key[16];
        u32 count;  // 0: free
    };
    static void MakeKey(const FSockAddr& client, u8* key);
    Entry* Find(const u8* key);

    FMutex m_lock;
    u32 m_total = 0;
    Entry m_entries[kMaxConnections];
    LogThrottle m_refusals{60};
};

// The web API listener's limits of the process.
ApiConnectionLimits& TheApiConnectionLimits();
