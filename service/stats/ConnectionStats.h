#pragma once
// ConnectionStats: the process-wide connection counters that the gateways,
// listeners and thread pool write, and the ring of recent connections by
// service and port. Writers change the counters with atomic additions;
// readers take plain snapshots of single values.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct ConnectionCounters {
    u64 viruses = 0;
    u64 virusesThisHour = 0;
    u32 smtpTransparentActive = 0;
    u32 pop3Active = 0;
    u32 nntpActive = 0;
    u32 imapActive = 0;
    u32 httpActive = 0;
    u32 httpIdle = 0;
    u32 httpTunnels = 0;
    u32 ftpActive = 0;
    u32 smtpReceivers = 0;
    u32 smtpSenders = 0;
};

class ConnectionStats {
public:
    static constexpr u32 kRingRecords = 10000;

    // The process's counter block (zero at start).
    static ConnectionCounters& Counters();

    // Atomic +1 / -1 on one counter of the block.
    static void Increment(u32& counter) { __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED); }
    static void Decrement(u32& counter) { __atomic_sub_fetch(&counter, 1, __ATOMIC_RELAXED); }

    // Writes one ring record for a connection to service on port (network
    // byte order), stamped with the current time. Lock-free: the oldest
    // record is overwritten.
    static void Record(u32 service, u16 portNetworkOrder);
    // The same with an explicit time (seconds since 1970).
    static void RecordAt(u32 service, u16 portNetworkOrder, u32 now);

    // Fills counts[0..n) with the records per second of the n seconds before
    // now (the current second is not counted): counts[i] belongs to second
    // now - n + i. key = service << 16 | port (host order); service 0 and
    // port 0 count every record.
    static void CountPerSecond(u32 service, u16 port, u32* counts, u32 n);
    static void CountPerSecondAt(u32 service, u16 port, u32* counts, u32 n, u32 now);

    // Appends the active connection counts: the value-list form ("name
    // value" lines) with valueList, else the two log lines.
    static void Print(FString& out, bool valueList);

    // Empties the ring and zeroes the counters (tests and service start).
    static void ResetAll();
};
