#pragma once
// CDnsCache: DNS answers shared by many resolvers and threads, keyed by the
// record type ("%.2X") and the query name (any case), e.g. "0Fexample.com"
// for MX. An entry lives for the smallest TTL of its records of the queried
// type, kept between the minimum and the maximum lifetime, and is never
// refreshed in place. Hits hand out a copy of the answer and rotate a
// leading record set by one place, so that successive hits give out the
// addresses in turn. Each bucket is guarded by one of a set of stripe locks;
// the counters are atomic.

#include <pthread.h>

#include <atomic>

#include "core/winport/WinTypes.h"

struct DnsQuery;

class CDnsCache {
public:
    // Flag bit 0: also store time-outs and queries without answer.
    static constexpr u32 kStoreFailures = 1;
    // Wall clock in 100-ns units since 1601-01-01.
    using ClockFn = u64 (*)();

    // bucketHint is rounded down to a power of two within 16 .. 2^25; the
    // stripe count is the smaller of the two hints (1 for stripeHint 0),
    // rounded down to a power of two. Lifetimes in seconds.
    CDnsCache(u32 bucketHint, u32 stripeHint, u32 minLifetime, u32 maxLifetime, u32 flags);
    ~CDnsCache();
    CDnsCache(const CDnsCache&) = delete;
    CDnsCache& operator=(const CDnsCache&) = delete;

    // On a hit sets the query's cache flag and gives it a copy of the cached
    // answer (when the entry holds one). An expired entry is a miss and is
    // removed.
    bool Lookup(DnsQuery* query);
    // Lookup only for a query without answer; otherwise no hit.
    bool LookupIfUnanswered(DnsQuery* query);
    // Stores the query's answer unless its key is cached already.
    void Insert(DnsQuery* query);
    // Insert for answers with a code up to 6, or anything with
    // kStoreFailures.
    void StoreAnswer(DnsQuery* query);
    // Removes expired entries (every entry with all); the number removed.
    u64 Purge(bool all);
    u64 CountUsedBuckets();
    // 8 bytes per bucket plus key, data and 24 bytes per entry.
    u64 MemoryUsage();
    void ResetStatistics();

    // Test hook: the wall clock.
    void SetClock(ClockFn clock) { m_clock = clock; }

    std::atomic<u64> entries{0};
    std::atomic<u64> hits{0};
    std::atomic<u64> misses{0};

private:
    struct Node;
    pthread_mutex_t* LockOf(u64 bucket) { return &m_stripes[bucket & (m_stripeCount - 1)]; }
    u64 BucketOf(const char* key) const;
    void FreeNode(Node* node);

    Node** m_buckets = nullptr;
    u64 m_bucketCount = 0;
    pthread_mutex_t* m_stripes = nullptr;
    u32 m_stripeCount = 1;
    u32 m_minLifetime;
    u32 m_maxLifetime;
    u32 m_flags;
    ClockFn m_clock;
};
