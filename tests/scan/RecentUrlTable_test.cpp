// The recent-URL table: 30-minute lifetime from the last store, what a store
// keeps or replaces, many URLs across shards and threads, the tick's wrap;
// and FileExtensionUpper.

#include "scan/pipeline/RecentUrlTable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scan/pipeline/FileExtension.h"

namespace {

struct Query {
    FString_G url;
    UrlQuery query;
    explicit Query(const std::string& text) {
        url.SetCStr(text.c_str());
        query.SetUrl(url);
    }
};

UrlQuery Look(RecentUrlTable& table, const std::string& url, u32 now) {
    Query q(url);
    table.Lookup(q.query, now);
    return std::move(q.query);
}

void StoreInfected(RecentUrlTable& table, const std::string& url, u32 id, const char* name, u32 now) {
    Query q(url);
    q.query.signatureId = id;
    q.query.name.SetCStr(name);
    table.Store(q.query, now);
}

void StoreStreaming(RecentUrlTable& table, const std::string& url, u32 now) {
    Query q(url);
    q.query.streaming = 1;
    table.Store(q.query, now);
}

TEST(RecentUrlTable, EntriesLiveThirtyMinutesFromTheLastStore) {
    RecentUrlTable table;
    // Start just below the tick's wrap: ages are differences, not values.
    const u32 t0 = 0xFFFFF000u;
    StoreInfected(table, "http://a.test:80/x", 1000, "EICAR-Test-File", t0);
    UrlQuery hit = Look(table, "http://a.test:80/x", t0 + 1799999);
    EXPECT_EQ(hit.signatureId, 1000u);
    EXPECT_STREQ(hit.name.CStr(), "EICAR-Test-File");
    EXPECT_STREQ(Look(table, "http://a.test:80/x", t0 + 1800000).name.CStr(), "");
    EXPECT_EQ(table.GetActiveCount(), 0u);

    // A caller whose clock reading is a little older than the store's
    // still finds the entry.
    StoreInfected(table, "http://a.test:80/y", 5, "Y", 5000);
    EXPECT_STREQ(Look(table, "http://a.test:80/y", 4990).name.CStr(), "Y");

    // A later store starts the lifetime again.
    StoreStreaming(table, "http://b.test:80/v.mp4", 100);
    StoreStreaming(table, "http://b.test:80/v.mp4", 1000000);
    EXPECT_EQ(Look(table, "http://b.test:80/v.mp4", 2700000).streaming, 1);
    EXPECT_EQ(Look(table, "http://b.test:80/v.mp4", 2800000).streaming, 0);
}

TEST(RecentUrlTable, StoresKeepTheStreamingFlagAndTakeANewName) {
    RecentUrlTable table;
    const std::string url = "http://c.test:80/f";
    StoreStreaming(table, url, 10);
    StoreInfected(table, url, 7, "First", 20);
    UrlQuery both = Look(table, url, 30);
    EXPECT_EQ(both.streaming, 1);
    EXPECT_STREQ(both.name.CStr(), "First");
    StoreInfected(table, url, 8, "Second", 40);
    StoreStreaming(table, url, 50);  // a store without a name keeps it
    UrlQuery last = Look(table, url, 60);
    EXPECT_EQ(last.signatureId, 8u);
    EXPECT_STREQ(last.name.CStr(), "Second");
    // Only the exact URL matches.
    EXPECT_STREQ(Look(table, url + "/", 60).name.CStr(), "");
    EXPECT_STREQ(Look(table, "http://c.test:80/F", 60).name.CStr(), "");
    EXPECT_EQ(table.GetActiveCount(), 1u);
}

TEST(RecentUrlTable, ManyUrlsFromManyThreadsAndTheirExpiry) {
    RecentUrlTable table;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&table, t] {
            for (int i = 0; i < kEach; i++) {
                const std::string url = "http://h" + std::to_string(t) + ".test:80/" + std::to_string(i);
                StoreInfected(table, url, static_cast<u32>(i), "V", 1000);
                if (Look(table, url, 1000).signatureId != static_cast<u32>(i)) ADD_FAILURE() << url;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(table.GetActiveCount(), static_cast<u32>(kThreads * kEach));
    EXPECT_EQ(Look(table, "http://h3.test:80/1999", 1000).signatureId, 1999u);
    // A minute later and 30 minutes on, each store sweeps its shard: the
    // old entries go even though nobody asks for them again, and their
    // places are used again.
    for (u32 i = 0; i < RecentUrlTable::kShards * 8; i++)
        StoreStreaming(table, "http://late.test:80/" + std::to_string(i), 1000 + RecentUrlTable::kLifetimeMs);
    EXPECT_EQ(table.GetActiveCount(), RecentUrlTable::kShards * 8);
}

TEST(FileExtensionUpper, CasesOfUrlsAndNames) {
    struct Case {
        const char* text;
        u32 limit;
        const char* want;
    } cases[] = {
        {"http://a.test:80/deck.ppt", 7, "PPT"},
        {"http://a.test:80/report.Doc", 7, "DOC"},
        {"name.xlsx", 7, "XLSX"},
        {"archive.tar.gz", 7, "GZ"},
        {"file.averyverylongext", 7, "AVERYVE"},
        {"http://a.test:80/dir.d/file", 7, ""},  // '/' after the dot
        {"c:\\dir.x\\file", 7, ""},
        {"host.test:8080", 7, ""},                // ':' after the dot
        {"noextension", 7, ""},
        {"trailing.", 7, ""},
        {"x.ab", 1, "A"},
    };
    for (const Case& c : cases) {
        char out[16];
        const u32 n = FileExtensionUpper(c.text, out, c.limit);
        EXPECT_STREQ(out, c.want) << c.text;
        EXPECT_EQ(n, strlen(c.want)) << c.text;
    }
}

}  // namespace
