// The shared answer cache: lifetimes from TTLs within bounds, rotation of
// record sets, failure answers, statistics, and use from many threads and
// through a resolver.

#include "net/dns/CDnsCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/dns/CDnsResolver.h"
#include "net/dns/DnsWire.h"
#include "tests/net/DnsTestPeers.h"

using namespace dnstest;

namespace {

// The tests that install TestClock share this time, so one that moves it forward has to put it
// back before it ends. The unit is 100 ns, hence ten million steps to a second.
u64 g_now = 130000000000000000ull;
u64 TestClock() { return g_now; }
constexpr u64 kSecond = 10000000ull;

// Owns a zeroed query and gives it to FreeQuery at the end of the scope. The socket is set to -1
// because 0 would be a valid descriptor.
struct QueryHolder {
    DnsQuery* q;
    QueryHolder(u32 type, const char* name, DnsAnswer* answer = nullptr) {
        q = static_cast<DnsQuery*>(calloc(1, sizeof(DnsQuery)));
        q->type = type;
        q->socket = -1;
        snprintf(q->name, sizeof q->name, "%s", name);
        q->answer = answer;
    }
    ~QueryHolder() { CDnsResolver::FreeQuery(q); }
};

// Builds a response in wire form and decodes it, so the cache gets answers laid out like those of
// a real server. The low byte of an address goes out first, and the record count in the header has
// to match the records appended.
DnsAnswer* AnswerWithAddresses(const char* name, std::vector<u32> addresses, u32 ttl) {
    Bytes m = Message(1, 0x8180, name, kDnsTypeA, u16(addresses.size()));
    for (u32 a : addresses) PutRecord(m, QuestionPointer(), kDnsTypeA, ttl, Bytes{u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24)});
    return DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeA, 0, nullptr);
}

TEST(DnsCache, HitsRotateTheAddressesOfARecordSet) {
    CDnsCache cache(64, 4, 10, 3600, 0);
    cache.SetClock(TestClock);
    QueryHolder stored(kDnsTypeA, "Pool.Test", AnswerWithAddresses("pool.test", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(10, 0, 0, 3)}, 300));
    cache.StoreAnswer(stored.q);
    EXPECT_EQ(cache.entries.load(), 1u);
    // The set is turned with every hit, the first included: it was stored starting at .1, yet the
    // first lookup starts at .2, and the fourth is back at .2 after three steps.
    const u32 firsts[] = {Ip(10, 0, 0, 2), Ip(10, 0, 0, 3), Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)};
    for (u32 want : firsts) {
        // Stored as Pool.Test and asked for as pool.TEST: the case of a name does not matter.
        QueryHolder q(kDnsTypeA, "pool.TEST");
        ASSERT_TRUE(cache.Lookup(q.q));
        EXPECT_TRUE(q.q->flags & DnsQuery::kFromCache);
        ASSERT_NE(q.q->answer, nullptr);
        ASSERT_EQ(q.q->answer->count, 3u);
        EXPECT_EQ(q.q->answer->Entries()[0].value, want);
        EXPECT_STREQ(q.q->answer->Entries()[2].owner, "pool.test") << "pointers re-based into the copy";
    }
    QueryHolder other(kDnsTypeMX, "pool.test");
    EXPECT_FALSE(cache.Lookup(other.q)) << "the type is part of the key";
    EXPECT_EQ(cache.hits.load(), 4u);
    EXPECT_EQ(cache.misses.load(), 1u);
    cache.ResetStatistics();
    EXPECT_EQ(cache.hits.load() + cache.misses.load(), 0u);
}

// The bounds are 60 and 3600 seconds: a TTL of 5 is raised to 60, 600 stays, and 100000 is cut to
// 3600. A name error has no record to take a TTL from and gets the lower bound.
TEST(DnsCache, LifetimesFollowTheTtlWithinTheBounds) {
    struct Case {
        u32 ttl;          // 0: a name error without entries
        u32 lifeSeconds;  // expected
    } cases[] = {{5, 60}, {600, 600}, {100000, 3600}, {0, 60}};
    for (const Case& c : cases) {
        CDnsCache cache(16, 0, 60, 3600, 0);
        cache.SetClock(TestClock);
        DnsAnswer* answer;
        if (c.ttl) {
            answer = AnswerWithAddresses("t.test", {Ip(1, 1, 1, 1)}, c.ttl);
        } else {
            // The last digit of 0x8183 is response code 3, the name error; 0x8180 means success.
            Bytes m = Message(1, 0x8183, "t.test", kDnsTypeA, 0);
            answer = DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeA, 0, nullptr);
        }
        QueryHolder stored(kDnsTypeA, "t.test", answer);
        u64 start = g_now;
        cache.StoreAnswer(stored.q);
        // One second before the end is still a hit, and the exact end is already a miss. The
        // expired entry is removed by the lookup itself, with no purge needed.
        g_now = start + (c.lifeSeconds - 1) * kSecond;
        QueryHolder before(kDnsTypeA, "t.test");
        EXPECT_TRUE(cache.Lookup(before.q)) << "ttl " << c.ttl;
        g_now = start + c.lifeSeconds * kSecond;
        QueryHolder after(kDnsTypeA, "t.test");
        EXPECT_FALSE(cache.Lookup(after.q)) << "ttl " << c.ttl;
        EXPECT_EQ(cache.entries.load(), 0u) << "an expired entry is removed";
        g_now = start;
    }
}

TEST(DnsCache, TimeoutsAreCachedOnlyWithTheFailureFlag) {
    // Without the flag StoreAnswer drops both the timeout and the query that has no answer at all;
    // with it both are kept.
    for (u32 flags : {0u, u32(CDnsCache::kStoreFailures)}) {
        CDnsCache cache(16, 2, 30, 300, flags);
        cache.SetClock(TestClock);
        QueryHolder timedOut(kDnsTypeA, "slow.test", NewTimeoutAnswer());
        QueryHolder unanswered(kDnsTypeTXT, "none.test");
        cache.StoreAnswer(timedOut.q);
        cache.StoreAnswer(unanswered.q);
        EXPECT_EQ(cache.entries.load(), flags ? 2u : 0u);
        QueryHolder q(kDnsTypeTXT, "none.test");
        // A hit can come with a null answer, so callers have to check the pointer even when Lookup
        // returns true.
        EXPECT_EQ(cache.Lookup(q.q), flags != 0);
        EXPECT_EQ(q.q->answer, nullptr) << "a hit without answer";
        // A second insert of the same key leaves the first.
        QueryHolder again(kDnsTypeA, "slow.test", AnswerWithAddresses("slow.test", {1}, 60));
        // Insert does not replace: the later good answer is dropped, and the lookup still finds
        // the timeout.
        cache.Insert(again.q);
        QueryHolder look(kDnsTypeA, "slow.test");
        if (flags) {
            ASSERT_TRUE(cache.Lookup(look.q));
            EXPECT_EQ(look.q->answer->code, kDnsCodeTimeout);
        }
    }
}

TEST(DnsCache, PurgeCountsAndMemory) {
    // Both bounds are 10 seconds, so all entries expire together.
    CDnsCache cache(100, 8, 10, 10, 0);  // 64 buckets
    cache.SetClock(TestClock);
    for (int i = 0; i < 20; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        QueryHolder q(kDnsTypeA, name.c_str(), AnswerWithAddresses(name.c_str(), {u32(i)}, 10));
        cache.Insert(q.q);
    }
    EXPECT_EQ(cache.entries.load(), 20u);
    u64 used = cache.CountUsedBuckets();
    EXPECT_GT(used, 0u);
    // Names can share a bucket, so 20 entries fill at most 20 buckets, and the exact number
    // depends on the hash.
    EXPECT_LE(used, 20u);
    // The floor is 64 bucket pointers of 8 bytes plus 24 bytes for each entry, 512 + 480 = 992.
    // After the purge the 512 bytes of the table remain.
    EXPECT_GT(cache.MemoryUsage(), 64u * 8 + 20 * 24);
    EXPECT_EQ(cache.Purge(false), 0u);
    g_now += 11 * kSecond;
    // The first purge found nothing to remove; 11 seconds later all 20 entries are past their 10.
    EXPECT_EQ(cache.Purge(false), 20u);
    EXPECT_EQ(cache.entries.load(), 0u);
    EXPECT_EQ(cache.MemoryUsage(), 64u * 8);
    g_now -= 11 * kSecond;
}

// Runs on the cache's own clock, where the 60 second lifetime is meant to outlast the loop.
// Several threads may miss the same name and store it at once, but the first entry stays, so 50
// names give 50 entries. Each of the 4 x 300 lookups counts as one hit or one miss, 1200 in all.
TEST(DnsCache, SharedByThreads) {
    CDnsCache cache(256, 16, 60, 60, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 300; i++) {
                std::string name = "h" + std::to_string(i % 50) + ".test";
                QueryHolder q(kDnsTypeA, name.c_str());
                if (!cache.Lookup(q.q)) {
                    q.q->answer = AnswerWithAddresses(name.c_str(), {u32(t), u32(i)}, 60);
                    cache.StoreAnswer(q.q);
                } else {
                    // The addresses depend on which thread stored first, so the count is what can
                    // be checked.
                    EXPECT_EQ(q.q->answer->count, 2u);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(cache.entries.load(), 50u);
    EXPECT_EQ(cache.hits.load() + cache.misses.load(), 1200u);
}

// The first round goes to the server, and its answer is in the cache once GetAddresses has
// returned it. The next two rounds are marked as cached as soon as the lookup starts, so the
// server sees a single query in total.
TEST(DnsCache, ResolverAsksTheCacheFirst) {
    ScriptedServer server;
    server.Start([](ScriptedServer& s, const Query& q) {
        Bytes m = Message(q.id, 0x8180, q.name, q.type, 1);
        PutRecord(m, QuestionPointer(), 1, 300, Bytes{10, 1, 1, 1});
        s.Reply(q, m);
    });
    CDnsCache cache(16, 1, 60, 600, 0);
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, server.Address(), 0, nullptr, 10, 10);
    resolver.SetPort(server.Port());
    resolver.SetCache(&cache);
    for (int i = 0; i < 3; i++) {
        DnsQuery* q = nullptr;
        ASSERT_GT(resolver.StartLookupA("cached.test", &q), 0);
        EXPECT_EQ(bool(q->flags & DnsQuery::kFromCache), i > 0);
        u32 a = 0;
        ASSERT_EQ(resolver.GetAddresses(&a, 1, q), 1);
        EXPECT_EQ(a, Ip(10, 1, 1, 1));
    }
    // The server is stopped before its list of queries is read, so the count is final.
    server.Stop();
    EXPECT_EQ(server.Queries().size(), 1u);
}

}  // namespace
