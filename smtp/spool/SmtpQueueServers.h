#pragma once
// The process-wide state the spool's queues share: the spool name counter
// and the new-work events of the scanner and sender servers. The servers
// wait on their event (or poll their directory on a time-out); whoever puts
// a file into their queue sets it.

#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"

class SmtpQueueServers {
public:
    static SmtpQueueServers& Instance();

    // The next spool name counter value (the first is 1); wraps at 2^32.
    u32 NextCounter();
    // Makes the next value at least value + 1 (never lowers it). The spool
    // recovery calls it with the largest counter it found, so that new
    // names do not meet the names of files left from an earlier run.
    void RaiseCounterAbove(u32 value);

    // Automatic-reset events: a file waits in scan/ or out/.
    FEvent& ScanWork() { return m_scanWork; }
    FEvent& SendWork() { return m_sendWork; }

private:
    SmtpQueueServers() = default;

    u32 m_counter = 0;
    FEvent m_scanWork{0};
    FEvent m_sendWork{0};
};
