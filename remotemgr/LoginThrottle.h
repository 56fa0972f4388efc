#pragma once
// Failed remote-manager logins, per (client key, user) and per client key
// (the address, or for a loopback peer the address and what its socket
// proved): failures make the answers slower, never refuse the right
// password. A pair's failures double its delay up to kMaxDelayMs, and a
// further login of the pair is checked only when that delay has passed,
// however many connections ask at once. Failures of many names from one key
// slow that key's failed logins too (not its right passwords), so guessing
// names gains nothing either. A success clears the pair. Bounded memory: a
// fixed table, the entry quiet for longest reused when full. Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class LoginThrottle {
public:
    static constexpr u32 kFirstDelayMs = 250;      // a pair's first failure
    static constexpr u32 kMaxDelayMs = 4000;
    static constexpr u32 kFreeKeyFailures = 10;    // of any names, before the key is slowed
    static constexpr u32 kKeyDelayStepMs = 200;    // per failure beyond those
    static constexpr u32 kForgetMs = 900000;       // a quiet entry starts over

    LoginThrottle();

    // How long (ms) a login of user from key must wait before its password
    // is checked: what is left of the pair's last delay.
    u32 WaitBefore(const char* key, const char* user, u64 nowMs);
    // Records a failure; returns how long to hold the answer back (ms).
    u32 Failed(const char* key, const char* user, u64 nowMs);
    // Forgets the failures of the pair.
    void Succeeded(const char* key, const char* user);
    // Forgets every failure (tests that share one server).
    void Reset();

private:
    static constexpr u32 kEntries = 256;
    static constexpr u32 kKeySize = 200;
    struct Entry {
        char key[kKeySize];  // "" free; "key" or "key\nuser"
        u32 failures;
        u64 last;       // the last failure (ms)
        u64 notBefore;  // the next check of the pair (ms)
    };

    static void MakeKey(char* out, const char* key, const char* user);
    Entry* Find(const char* key);
    Entry* FindOrAdd(const char* key, u64 now);

    FMutex m_lock;
    Entry m_entries[kEntries];
};
