#pragma once
// CLoadBalanceList: equivalent servers ("host[:port]" separated by ";" or
// ","), connected round-robin. A server that fails is left out for a while:
// retry delay / 10 + 1 seconds for its first four failures, then the full
// retry delay. Its failures are reported as information, and once it has
// been down for more than 180 seconds as a warning at most once an hour.
// When every server is down, each is still tried once before the list gives
// up. Shared by all threads that connect through it.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class CTcpConnection;

class CLoadBalanceList {
public:
    // Receives the type mask (15 alert, 240 warning, 3840 information) and
    // a printf-style message.
    using LogFn = void (*)(void* argument, u32 type, const char* format, ...);
    // Seconds of the clock that down times are counted in.
    using ClockFn = u32 (*)();

    static constexpr u32 kMaxEntries = 256;
    static constexpr u32 kDefaultRetryDelay = 180;

    CLoadBalanceList();
    ~CLoadBalanceList();
    CLoadBalanceList(const CLoadBalanceList&) = delete;
    CLoadBalanceList& operator=(const CLoadBalanceList&) = delete;

    // Takes the server list (entries trimmed of blanks and tabs; at most
    // 256), the default port (network order) and the retry delay in
    // seconds. A dotted IPv4 address at the start of an entry is its
    // address, ":port" after it its port. Returns the number of entries.
    u32 Init(const char* text, u16 defaultPort, u32 retryDelay);
    // Connects connection to the next available server; false when none
    // answered ("loadbalance: no server is available" is logged).
    bool Connect(CTcpConnection* connection, LogFn log, void* logArgument);

    u32 GetCount() const { return m_count; }
    // Test hook: the clock (time() seconds by default).
    void SetClock(ClockFn clock) { m_clock = clock; }

    struct Entry {
        u32 address;       // network order, 0 until resolved
        u16 port;          // network order
        const char* text;  // points into the list's copy
        u32 downUntil;     // 0 = not marked
        u32 nextWarning;
        u32 failCount;
    };
    const Entry* GetEntry(u32 i) const { return i < m_count ? &m_entries[i] : nullptr; }

private:
    bool TryEntry(Entry& entry, CTcpConnection* connection);
    void MarkFailed(Entry& entry, u32 now, u32 lastError, LogFn log, void* logArgument);
    void Clear();

    char* m_text = nullptr;
    u32 m_roundRobin = 0;
    u32 m_count = 0;
    u32 m_retryDelay = kDefaultRetryDelay;
    FMutex m_lock;
    Entry* m_entries = nullptr;
    ClockFn m_clock;
};
