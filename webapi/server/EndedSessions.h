#pragma once
// Why sessions ended, kept a while by their identifier. A page often has
// several requests under way: the first that meets the end of its session
// (a login that is no longer accepted) ends it and is told why; the others
// find the session gone and are told the same reason from here, instead of
// a bare refusal that tells the user nothing.
//
// Bounded: an entry is kept for kKeepMs and at most kMaxEntries are kept
// (the oldest goes first). An ended session's identifier is no longer a
// credential for anything; no password or other secret is kept. Any
// thread; one lock of its own.

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class EndedSessions {
public:
    static constexpr u32 kKeepMs = 300000;
    static constexpr u32 kMaxEntries = 256;
    static constexpr u32 kIdLength = 32;
    // Longest reason kept (a longer one is cut).
    static constexpr u32 kMaxReason = 512;

    // Notes that the session id (kIdLength characters) ended at tick now
    // (ms) for reason.
    void Remember(const char* id, const char* reason, u32 now);
    // The reason of the session the cookie text names (its cookie "value")
    // when it ended within kKeepMs before now; false (reason untouched)
    // otherwise.
    bool Find(const char* cookie, FString& reason, u32 now);

private:
    struct Entry {
        char id[kIdLength + 1] = {};
        char reason[kMaxReason + 1] = {};
        u32 at = 0;
        bool used = false;
    };

    FMutex m_lock;
    Entry m_entries[kMaxEntries];
    u32 m_next = 0;  // the slot the next entry takes (the oldest one)
};
