/*
 * Spreads connects over equivalent servers and steers around those that failed lately. Init cuts
 * the text into entries; Connect takes its starting entry from a shared counter, tries entries
 * through TryEntry and lets MarkFailed set the down time of one that fails. Several threads may be
 * in Connect at once, so the counter and the down times are changed atomically and the failure
 * bookkeeping is done under m_lock. Init and Clear take no lock and free the entries, so they must
 * not run beside Connect.
 */
#include "net/tcp/CLoadBalanceList.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/winport/ThreadClock.h"
#include "net/tcp/CTcpConnection.h"

namespace {

constexpr u32 kLogAlert = 0xF;
constexpr u32 kLogWarn = 0xF0;
constexpr u32 kLogInfo = 0xF00;

u32 WallSeconds() { return static_cast<u32>(time(nullptr)); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A leading dotted IPv4 address (and ":port") of text into the entry.
void ReadLeadingAddress(const char* text, CLoadBalanceList::Entry* entry) {
    size_t length = strspn(text, "0123456789.");
    if (length == 0 || length > 15) return;
    char host[16];
    memcpy(host, text, length);
    host[length] = 0;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) return;
    entry->address = a.s_addr;
    if (text[length] == ':') {
        char* end = nullptr;
        unsigned long port = strtoul(text + length + 1, &end, 10);
        if (end != text + length + 1 && port > 0 && port <= 65535) entry->port = htons(static_cast<u16>(port));
    }
}

} // namespace

CLoadBalanceList::CLoadBalanceList() : m_clock(WallSeconds) {}

CLoadBalanceList::~CLoadBalanceList() { Clear(); }

void CLoadBalanceList::Clear() {
    free(m_text);
    free(m_entries);
    m_text = nullptr;
    m_entries = nullptr;
    m_count = 0;
}

u32 CLoadBalanceList::Init(const char* text, u16 defaultPort, u32 retryDelay) {
    Clear();
    m_retryDelay = retryDelay;
    if (text == nullptr) return 0;
    m_text = strdup(text);
    // The zero fill counts: address 0 means unresolved and downUntil 0 means not marked.
    m_entries = static_cast<Entry*>(calloc(kMaxEntries, sizeof(Entry)));
    if (m_text == nullptr || m_entries == nullptr) {
        Clear();
        return 0;
    }
    for (char* p = m_text; *p != 0 && m_count < kMaxEntries;) {
        char* end = p + strcspn(p, ";,");
        // The separator is saved before the terminator overwrites it, because it tells whether
        // more text follows. Pieces that are empty after trimming are dropped: "a; ;b" gives two
        // entries.
        char next = *end;
        *end = 0;
        while (IsBlank(*p)) p++;
        for (char* q = end; q > p && IsBlank(q[-1]); q--) q[-1] = 0;
        if (*p != 0) {
            Entry& e = m_entries[m_count++];
            e.port = defaultPort;
            e.text = p;
            ReadLeadingAddress(p, &e);
        }
        if (next == 0) break;
        p = end + 1;
    }
    if (m_count == 0) Clear();
    m_roundRobin = GetTickCount();
    return m_count;
}

bool CLoadBalanceList::TryEntry(Entry& entry, CTcpConnection* connection) {
    if (entry.address != 0) return connection->ConnectIPv4(entry.address, entry.port, 0, 0);
    if (!connection->Connect(entry.text, entry.port, nullptr)) return false;
    // Resolved once; later connects go straight to the address.
    entry.port = connection->GetPeerPort();
    // The port is stored before the address, since a nonzero address is what sends later calls
    // down the direct path, which uses both.
    __atomic_store_n(&entry.address, connection->GetPeerAddress(), __ATOMIC_SEQ_CST);
    return true;
}

void CLoadBalanceList::MarkFailed(Entry& entry, u32 now, u32 lastError, LogFn log, void* logArgument) {
    m_lock.Lock();
    if (entry.downUntil > now) {
        // Another thread has marked it meanwhile.
        m_lock.Unlock();
        return;
    }
    u32 level = kLogInfo;
    u32 down;
    if (entry.downUntil == 0) {
        entry.nextWarning = now + 180;
        entry.failCount = 1;
        down = m_retryDelay / 10 + 1;
    } else {
        // With a delay of 180, failures one to four give 180 / 10 + 1 = 19 seconds; the fifth
        // finds failCount at 4 and gives the full 180.
        down = entry.failCount <= 3 ? m_retryDelay / 10 + 1 : m_retryDelay;
        entry.failCount++;
        if (entry.nextWarning != 0 && entry.nextWarning <= now) {
            level = kLogWarn;
            entry.nextWarning = now + 3600;
        }
    }
    __atomic_store_n(&entry.downUntil, now + down, __ATOMIC_SEQ_CST);
    // Copied while the lock is held, so that the log call can run after the unlock without holding
    // up other threads.
    const u32 failCount = entry.failCount;
    m_lock.Unlock();
    if (log != nullptr)
        log(logArgument, level, "loadbalance: server %s is not available failcount:%u (%u)", entry.text, failCount,
            lastError);
}

bool CLoadBalanceList::Connect(CTcpConnection* connection, LogFn log, void* logArgument) {
    if (m_count == 0) {
        if (log != nullptr) log(logArgument, kLogAlert, "loadbalance: no server is available");
        return false;
    }
    const u32 now = m_clock();
    // With 3 servers and the counter at 7, start is 1 and the order is 1, 2, 0. The unsigned
    // counter may wrap.
    const u32 start = __atomic_fetch_add(&m_roundRobin, 1, __ATOMIC_SEQ_CST) % m_count;
    // First the servers not marked down, then (all of them failed) the ones
    // that were marked when the call began: a server that has just failed
    // is not tried twice.
    bool wasDown[kMaxEntries];
    for (u32 i = 0; i < m_count; i++) wasDown[i] = __atomic_load_n(&m_entries[i].downUntil, __ATOMIC_SEQ_CST) >= now;
    for (int pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < m_count; i++) {
            const u32 index = (start + i) % m_count;
            Entry& entry = m_entries[index];
            if (wasDown[index] != (pass == 1)) continue;
            if (TryEntry(entry, connection)) {
                // The exchange hands the old mark to one thread only, so a recovery is logged once
                // even when several connects succeed together.
                if (__atomic_exchange_n(&entry.downUntil, 0, __ATOMIC_SEQ_CST) != 0) {
                    entry.nextWarning = 0;
                    if (log != nullptr) log(logArgument, kLogInfo, "loadbalance: server %s is back", entry.text);
                }
                return true;
            }
            MarkFailed(entry, now, connection->GetLastError(), log, logArgument);
        }
    }
    if (log != nullptr) log(logArgument, kLogAlert, "loadbalance: no server is available");
    return false;
}
