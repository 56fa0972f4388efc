#pragma once
// Failed remote-manager logins, per client address and per (address, user):
// every failure slows the next answer, and too many failures in a row lock
// the pair (or the whole address) out for a while. A success clears the
// pair. Bounded memory: a fixed table, the oldest entry reused when full.
// Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class LoginThrottle {
public:
    static constexpr u32 kUserFailures = 5;       // per address and user
    static constexpr u32 kAddressFailures = 20;   // per address, any user
    static constexpr u32 kLockSeconds = 900;
    static constexpr u32 kForgetSeconds = 900;    // a quiet entry starts over
    static constexpr u32 kDelayStepMs = 500;
    static constexpr u32 kMaxDelayMs = 3000;

    LoginThrottle();

    // True while address (or address and user) is locked out at now
    // (seconds).
    bool IsLocked(const char* address, const char* user, u32 now);
    // Records a failure; returns how long to hold the answer back (ms).
    u32 Failed(const char* address, const char* user, u32 now);
    // Forgets the failures of the pair.
    void Succeeded(const char* address, const char* user);
    // Forgets every failure and lock-out (tests that share one server).
    void Reset();

private:
    static constexpr u32 kEntries = 256;
    static constexpr u32 kKeySize = 200;
    struct Entry {
        char key[kKeySize];  // "" free; "address" or "address\nuser"
        u32 failures;
        u32 last;
        u32 lockedUntil;
    };

    static void MakeKey(char* key, const char* address, const char* user);
    Entry* Find(const char* key);
    Entry* FindOrAdd(const char* key, u32 now);
    bool Locked(const char* key, u32 now);
    u32 Count(const char* key, u32 limit, u32 now);

    FMutex m_lock;
    Entry m_entries[kEntries];
};
