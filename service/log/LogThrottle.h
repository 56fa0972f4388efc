#pragma once
// LogThrottle: lets one line of a repeated event through per interval, so
// that a flood (a peer refused a thousand times a second) costs a line a
// minute, and tells how many were left out. Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class LogThrottle {
public:
    explicit LogThrottle(u32 intervalSeconds) : m_interval(intervalSeconds) {}

    // One more event at now (seconds): true when its line is to be logged,
    // with *unlogged the events left out since the last logged one.
    bool Pass(u32 now, u32* unlogged);
    // Events so far, logged or not.
    u64 GetEvents();
    void Reset();

private:
    FMutex m_lock;
    u32 m_interval;
    u32 m_start = 0;
    u32 m_unlogged = 0;
    bool m_logged = false;
    u64 m_events = 0;
};
