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

    // Counts of files queued in scan/ and out/ (wrapping). A server keeps
    // the names it listed and lists its directory again only once its list
    // ran dry and the count moved (or on its poll time-out), so a finished
    // item does not cost a listing of the whole queue.
    u32 ScanArrivals() const { return __atomic_load_n(&m_scanArrivals, __ATOMIC_ACQUIRE); }
    u32 SendArrivals() const { return __atomic_load_n(&m_sendArrivals, __ATOMIC_ACQUIRE); }
    void CountScanArrival() { __atomic_add_fetch(&m_scanArrivals, 1, __ATOMIC_RELEASE); }
    void CountSendArrival() { __atomic_add_fetch(&m_sendArrivals, 1, __ATOMIC_RELEASE); }

private:
    SmtpQueueServers() = default;

    u32 m_counter = 0;
    u32 m_scanArrivals = 0;
    u32 m_sendArrivals = 0;
    FEvent m_scanWork{0};
    FEvent m_sendWork{0};
};
