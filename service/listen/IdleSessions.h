#pragma once
// IdleSessions: the sessions that wait for their client's next request (idle
// keep-alive connections). At the session limit a new client would wait for
// a session to end; the listener asks for room instead, and the session that
// has waited longest for a request is closed to make it. A session busy with
// a request, or one whose client has already sent its next request, is never
// chosen.
//
// Sessions call Enter and Leave on their own thread; the listener thread
// calls WantRoom. An entry is listed only between Enter and Leave, and its
// socket is shut down (never closed) under the registry's lock, so the
// descriptor stays the session's until it closes it itself.

#include "core/winport/WinTypes.h"

class IdleSessions {
public:
    struct Entry {
        Entry* previous = nullptr;
        Entry* next = nullptr;
        i32 fd = -1;
        bool listed = false;
        bool closed = false;
    };

    // Before the session's wait for the next request on fd. False when room
    // is wanted now: the connection has been shut down, and the session skips
    // the wait. Every Enter is followed by a Leave, also when the wait throws.
    static bool Enter(Entry* entry, i32 fd);
    // After the wait. False when the connection was shut down to make room:
    // the session ends.
    static bool Leave(Entry* entry);
    // The session's next request has begun and waits elsewhere for its
    // rest: it is no longer idle and is never chosen, until Leave. Nothing
    // when it is not listed (already shut down, or never entered).
    static void Withdraw(Entry* entry);

    // The listener: count new clients wait at the session limit. Idle
    // sessions are shut down until as many are on their way out; sessions
    // that turn idle while room is still wanted end at once. 0 when no
    // client waits any more.
    static void WantRoom(u32 count);

    // Idle sessions listed now, and connections shut down to make room so far.
    static u32 GetIdleCount();
    static u64 GetClosedCount();
};
