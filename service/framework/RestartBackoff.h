#pragma once
// When the watchdog restarts a vanished service: the first restart after a
// quiet spell comes after 500 ms, every further restart within 10 minutes of
// the previous one waits twice as long as that one did, up to a minute. Five
// restarts within 10 minutes raise an alert, at most one per 10 minutes, so
// a service that cannot stay up is noticed instead of being restarted
// silently for ever. Times are milliseconds of a monotonic clock, passed in
// by the caller.

#include "core/winport/WinTypes.h"

class RestartBackoff {
public:
    static constexpr u32 kFirstDelayMs = 500;
    static constexpr u32 kMaxDelayMs = 60000;
    static constexpr u64 kWindowMs = 600000;
    static constexpr u32 kAlertCount = 5;

    struct Decision {
        u32 delayMs;       // wait this long before the restart
        u32 recentCount;   // restarts within the window, this one included
        bool alert;        // raise the alert now
    };

    // Records a restart wanted at nowMs and says how long to wait first.
    Decision Next(u64 nowMs);

private:
    static constexpr u32 kKept = 8;
    u64 m_times[kKept] = {};  // the latest restarts, newest at m_count - 1
    u32 m_count = 0;
    u32 m_lastDelayMs = 0;
    u64 m_lastAlertMs = 0;
    bool m_alerted = false;
};
