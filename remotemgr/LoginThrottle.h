#pragma once
// Failed remote-manager logins, per (client key, user) and per client key
// (the address, or for a loopback peer the address and what its socket
// proved): failures make the answers slower, never refuse the right
// password. A pair's failures double its delay up to kMaxDelayMs. Each
// login of a pair, its first one included, claims its own check time, one
// delay after the check claimed before it (kFirstDelayMs while the pair has
// no failure), so connections asking at once are checked one after the
// other, not all together; a login whose check would come later than
// kMaxDelayMs from now is answered without one (the right password of a
// pair nobody hammers always gets its check). Failures of many names from one key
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

    static constexpr u32 kNoCheck = 0xFFFFFFFFu;

    // Claims the check of a login of user from key: how long (ms) it must
    // wait before its password is checked, or kNoCheck when the pair's
    // checks are taken for longer than kMaxDelayMs (the login is refused
    // unchecked; it is no failure).
    u32 ClaimCheck(const char* key, const char* user, u64 nowMs);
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
        u64 notBefore;  // the earliest check of the pair not yet claimed (ms)
    };

    static void MakeKey(char* out, const char* key, const char* user);
    static u32 PairDelay(u32 failures);
    Entry* Find(const char* key);
    Entry* FindOrAdd(const char* key, u64 now);

    FMutex m_lock;
    Entry m_entries[kEntries];
};
