/*
 * Keeps one block of connection counters and a ring of recent connections for the whole process,
 * and reports from both. Record stamps a connection with the current time and RecordAt puts it
 * into the next ring slot; CountPerSecondAt later scans the whole ring and sorts matching entries
 * into one-second bins. No lock is taken, so the values Print shows are loaded one by one and need
 * not belong to the same instant.
 */
#include "service/stats/ConnectionStats.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstring>

namespace {

struct RingRecord {
    u32 key;
    u32 time;
};

ConnectionCounters g_counters;
RingRecord g_ring[ConnectionStats::kRingRecords];
u32 g_ringWrites = 0;

u32 Load(const u32& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

u32 NowSeconds() { return static_cast<u32>(time(nullptr)); }

}  // namespace

ConnectionCounters& ConnectionStats::Counters() { return g_counters; }

void ConnectionStats::Record(u32 service, u16 portNetworkOrder) { RecordAt(service, portNetworkOrder, NowSeconds()); }

void ConnectionStats::RecordAt(u32 service, u16 portNetworkOrder, u32 now) {
    // The atomic addition gives concurrent writers different tickets; tickets 0 and 10000 both map
    // to slot 0, where the later record replaces the earlier.
    u32 slot = __atomic_fetch_add(&g_ringWrites, 1, __ATOMIC_RELAXED) % kRingRecords;
    // Service 2 on port 80 gives 131072 + 80 = 131152; CountPerSecondAt must build its key the
    // same way, but takes the port in host order.
    u32 key = (service << 16) | ntohs(portNetworkOrder);
    __atomic_store_n(&g_ring[slot].key, key, __ATOMIC_RELAXED);
    __atomic_store_n(&g_ring[slot].time, now, __ATOMIC_RELAXED);
}

void ConnectionStats::CountPerSecond(u32 service, u16 port, u32* counts, u32 n) {
    CountPerSecondAt(service, port, counts, n, NowSeconds());
}

void ConnectionStats::CountPerSecondAt(u32 service, u16 port, u32* counts, u32 n, u32 now) {
    memset(counts, 0, n * sizeof(u32));
    // With n above now, now - n would wrap; the caller gets the zeroes written above.
    if (n == 0 || n > now) return;
    u32 key = (service << 16) + port;
    u32 first = now - n;
    for (u32 i = 0; i < kRingRecords; ++i) {
        u32 t = __atomic_load_n(&g_ring[i].time, __ATOMIC_RELAXED);
        // With now = 100 and n = 10, first is 90, and times 90 to 99 land in counts[0] to
        // counts[9].
        if (t < first || t >= now) continue;  // the current second is still running
        if (key != 0 && __atomic_load_n(&g_ring[i].key, __ATOMIC_RELAXED) != key) continue;
        ++counts[t - first];
    }
}

void ConnectionStats::Print(FString& out, bool valueList) {
    const ConnectionCounters& c = g_counters;
    if (valueList) {
        out.AppendFormat(
            "http_active %d\r\nhttp_idle %d\r\nftp %d\r\nsmtp_recv %d\r\nsmtp_send %d\r\ntsmtp %d\r\npop3 %d\r\n"
            "imap %d\r\nnntp %d\r\n",
            Load(c.httpActive), Load(c.httpIdle), Load(c.ftpActive), Load(c.smtpReceivers), Load(c.smtpSenders),
            Load(c.smtpTransparentActive), Load(c.pop3Active), Load(c.imapActive), Load(c.nntpActive));
        return;
    }
    out.AppendFormat("conn_active: http=%d ftp=%d smtp_recv=%d smtp_send=%d smtp_t=%d pop3=%d nntp=%d imap=%d\r\n",
                     Load(c.httpActive), Load(c.ftpActive), Load(c.smtpReceivers), Load(c.smtpSenders),
                     Load(c.smtpTransparentActive), Load(c.pop3Active), Load(c.nntpActive), Load(c.imapActive));
    out.AppendFormat("conn_idle: http=%d\r\n", Load(c.httpIdle));
}

void ConnectionStats::ResetAll() {
    // These are plain writes, so no other thread may be counting or recording meanwhile.
    memset(static_cast<void*>(&g_counters), 0, sizeof(g_counters));
    memset(g_ring, 0, sizeof(g_ring));
    __atomic_store_n(&g_ringWrites, 0, __ATOMIC_RELAXED);
}
