// The report store end to end: producers publish into the ring, the writer
// folds the events into reportstore.sqlite3, and the sqlite3 tool reads the
// file back.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ReportsTestSupport.h"
#include "reports/ReportStore.h"
#include "service/config/GlobalSettings.h"
#include "service/reporting/ReportEvents.h"

namespace {

using reportstest::Sqlite;

constexpr i64 kHour = 1700000000 - 1700000000 % 3600;  // an hour boundary

// Fixture that gives each test its own installation directory, reports switched on and a small
// size limit. The tests look at the result with the sqlite3 tool and not through the store, so
// what they check is what reached the file. Shutdown also stores the events still waiting, so a
// test can read the complete result right after it.
class ReportStoreTest : public reportstest::InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        savedEnabled = g_globalSettings.reportsEnabled;
        savedMaxSize = g_globalSettings.reportsMaxSize;
        g_globalSettings.reportsEnabled = 1;
        g_globalSettings.reportsMaxSize = kReportsMinSize;
        InstallConfig("");
    }
    void TearDown() override {
        g_globalSettings.reportsEnabled = savedEnabled;
        g_globalSettings.reportsMaxSize = savedMaxSize;
        InstallDirTest::TearDown();
    }

    std::string Db() const { return dir + "/store/reportstore.sqlite3"; }

    // Waits until the writer has stored count events (or 20 s passed).
    static bool WaitStored(ReportStore& store, u64 count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // count is the total since the store began. A test needs this wait only to look at the
        // database while the writer goes on; after Shutdown the events are stored anyway.
        while (store.StoredEvents() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    i32 savedEnabled = 0;
    i64 savedMaxSize = 0;
};

TEST_F(ReportStoreTest, NewDatabaseGetsVersionTablesAndFixedValues) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // The event may be posted before the writer has opened the database: it waits in the ring
    // until then.
    ASSERT_TRUE(store.PostHttp(kHour, 1, 0, 10, nullptr, "example.com", "OK"));
    store.Shutdown();

    // -1 stands for a database without a version, here one that did not exist before.
    EXPECT_EQ(store.VersionFound(), -1);
    EXPECT_NE(GlobalLog().find("ReportStore: Database-Version -1 found"), std::string::npos) << GlobalLog();
    EXPECT_NE(GlobalLog().find("ReportStore initialized"), std::string::npos);
    EXPECT_NE(GlobalLog().find("ReportStore shutdown, status 0"), std::string::npos);
    EXPECT_EQ(Sqlite(Db(), "select name, value from config"), "version|4\n");
    // WAL mode is recorded in the database file, so the tool's own connection reports what the
    // store set.
    EXPECT_EQ(Sqlite(Db(), "pragma journal_mode"), "wal\n");
    EXPECT_EQ(Sqlite(Db(), "select id, value from enum_SMTPRating order by id"),
              "0|?\n1|HAM\n2|PSPAM\n3|SPAM\n4|SPF1\n5|GREY\n");
    EXPECT_EQ(Sqlite(Db(), "select id, value from enum_SMTPDirection order by id"), "0|?\n1|INBOUND\n2|OUTBOUND\n");
    EXPECT_EQ(Sqlite(Db(), "select id, value from enum_HTTPState order by id"),
              "0|?\n1|OK\n2|BLOCKED_URLCATS\n3|BLOCKED_CONTENTTYPE\n4|BLOCKED_URL\n5|BLOCKED_CONTINENTS\n"
              "6|BLOCKED_COUNTRIES\n7|BLOCKED_INFECTED\n8|BLOCKED_PERMISSIONSET\n9|BLOCKED_TRANSFERLIMIT\n");
    // The event had no permission set and there was no mail, so these tables hold just the entry
    // for id 0.
    for (const char* table : {"Mailbox", "PermissionSet"})
        EXPECT_EQ(Sqlite(Db(), std::string("select id, value from ") + table), "0|?\n") << table;
    // Leaves out SQLite's own tables, such as sqlite_sequence. The binary sort order puts capitals
    // before small letters.
    EXPECT_EQ(Sqlite(Db(), "select name from sqlite_master where type='table' and name not like 'sqlite%' order by name"),
              "DestinationDomain\nDestinationTLD\nHTTP\nMailbox\nNWGROUP\nPermissionSet\nSMTP\nconfig\n"
              "enum_HTTPState\nenum_SMTPDirection\nenum_SMTPRating\n");
}

// The acceptance case: several producers, mixed HTTP and SMTP events, and
// a stop right after the last publish loses nothing.
TEST_F(ReportStoreTest, ConcurrentProducersAreStoredCompletely) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    // Each producer adds up what it posted, and the totals are compared with the sums in the
    // database. They are atomic because four threads add to them.
    std::atomic<long long> httpSize{0}, smtpSize{0}, httpCount{0}, smtpCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // i % 3 picks the hour and below also the kind of event: the multiples of 3 are
                // mails in the first hour, the others HTTP requests in the second and third. Of
                // 3000 events per thread 1000 are mails and 2000 are requests.
                const i64 when = kHour + (i % 3) * 3600 + i % 60;
                // Each event has a size of its own: i stays below 100000, so thread 2 with i = 5
                // gives 200005 and no other event does. A lost event changes the sum of num, and
                // one stored in place of another changes the sum of the sizes.
                const i64 size = t * 100000 + i;
                if (i % 3 != 0) {
                    std::string host = "host" + std::to_string(i % 17) + ".example.com";
                    ASSERT_TRUE(store.PostHttp(when, 0x0100007f + (t << 24), 0x0200000a, size,
                                               i % 2 ? "staff" : nullptr, host.c_str(), i % 5 ? "OK" : "BLOCKED_URL"));
                    httpSize += size;
                    ++httpCount;
                } else {
                    std::string mailbox = "user" + std::to_string(i % 7) + "@example.com";
                    ASSERT_TRUE(store.PostSmtp(when, size, i % 4 == 0, false, i % 2 == 0, mailbox.c_str(),
                                               i % 2 ? "HAM" : "SPAM", "INBOUND"));
                    smtpSize += size;
                    ++smtpCount;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    store.Shutdown();

    EXPECT_EQ(store.StoredEvents(), static_cast<u64>(kThreads * kPerThread));
    EXPECT_EQ(Sqlite(Db(), "select sum(num),sum(size) from HTTP"),
              std::to_string(httpCount.load()) + "|" + std::to_string(httpSize.load()) + "\n");
    EXPECT_EQ(Sqlite(Db(), "select sum(num),sum(size) from SMTP"),
              std::to_string(smtpCount.load()) + "|" + std::to_string(smtpSize.load()) + "\n");
    // Events fold into one row per hour and key: 3 hours x 17 hosts x ...,
    // far fewer rows than events, and every timestamp is an hour.
    EXPECT_EQ(Sqlite(Db(), "select count(*) from HTTP where timestamp % 3600 != 0"), "0\n");
    // The 17 hosts share the domain example.com. With 4 sources, 2 hours, 2 permission sets and 2
    // states, at most 32 rows can arise from the 8000 requests, so the bound of 1000 is generous.
    EXPECT_LT(std::stoi(Sqlite(Db(), "select count(*) from HTTP")), 1000);
}

TEST_F(ReportStoreTest, SameHourAndKeyFoldIntoOneRow) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // Same hour, same key: one row. Next hour: a row of its own. Another
    // state or permission set: a row of its own.
    store.PostHttp(kHour + 5, 0x0100007f, 0x0200000a, 100, "staff", "www.example.com", "OK");
    // 3599 is the last second of the hour, so this event joins the one before it: num 2 and size
    // 100 + 50 = 150.
    store.PostHttp(kHour + 3599, 0x0100007f, 0x0200000a, 50, "staff", "www.example.com", "OK");
    store.PostHttp(kHour + 3600, 0x0100007f, 0x0200000a, 7, "staff", "www.example.com", "OK");
    store.PostHttp(kHour + 10, 0x0100007f, 0x0200000a, 1, "staff", "www.example.com", "BLOCKED_URL");
    store.PostHttp(kHour + 10, 0x0100007f, 0x0200000a, 2, "guests", "www.example.com", "OK");
    store.PostSmtp(kHour + 1, 1000, false, false, false, "a@example.com", "HAM", "INBOUND");
    store.PostSmtp(kHour + 2000, 500, false, false, false, "a@example.com", "HAM", "INBOUND");
    // Same hour and mailbox as the two mails above, but Infected and Blocked belong to the key, so
    // this one stays apart while those add up to 1500.
    store.PostSmtp(kHour + 2000, 1, false, true, true, "a@example.com", "HAM", "INBOUND");
    store.Shutdown();

    EXPECT_EQ(Sqlite(Db(), "select H.timestamp - " + std::to_string(kHour) +
                               ", P.value, S.value, H.SourceIP, H.DestinationIP, num, size from HTTP H "
                               "join PermissionSet P on P.id=H.PermissionSet join enum_HTTPState S on S.id=H.HTTPState "
                               "order by H.timestamp, P.value, S.value"),
              "0|guests|OK|16777343|33554442|1|2\n"
              "0|staff|BLOCKED_URL|16777343|33554442|1|1\n"
              "0|staff|OK|16777343|33554442|2|150\n"
              "3600|staff|OK|16777343|33554442|1|7\n");
    EXPECT_EQ(Sqlite(Db(), "select M.value, Infected, Blocked, R.value, D.value, num, size from SMTP "
                           "join Mailbox M on M.id=Mailbox join enum_SMTPRating R on R.id=SMTPRating "
                           "join enum_SMTPDirection D on D.id=SMTPDirection order by Infected"),
              "a@example.com|0|0|HAM|INBOUND|2|1500\n"
              "a@example.com|1|1|HAM|INBOUND|1|1\n");
}

TEST_F(ReportStoreTest, HostsAreKeyedByDomainAndTld) {
    struct Case {
        const char* host;
        const char* domain;  // null: id 0
        const char* tld;
    };
    // For these names the domain keeps two labels, or three below co.uk, and a name without a dot
    // is both domain and TLD. Addresses and empty hosts have neither.
    const Case cases[] = {
        {"a.b.c", "b.c", "c"},
        {"b.c", "b.c", "c"},
        {"localhost", "localhost", "localhost"},
        {"www.example.co.uk", "example.co.uk", "uk"},
        {"10.1.2.3", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char domain[64], tld[64];
        const bool named = ReportStore::SplitHost(c.host, domain, tld);
        EXPECT_EQ(named, c.domain != nullptr) << c.host;
        if (c.domain != nullptr) {
            EXPECT_STREQ(domain, c.domain) << c.host;
            EXPECT_STREQ(tld, c.tld) << c.host;
        }
    }

    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // The source address i + 1 serves as a label by which the loop below finds the row of its
    // case.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        store.PostHttp(kHour, static_cast<u32>(i + 1), 0, 1, nullptr, cases[i].host, "OK");
    store.Shutdown();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // Without a name both ids are 0. They are read without the joins, which would show '?'
        // instead of the id.
        const std::string want = c.domain != nullptr ? std::string(c.domain) + "|" + c.tld + "\n" : "0|0\n";
        const std::string sql =
            c.domain != nullptr
                ? "select D.value, T.value from HTTP join DestinationDomain D on D.id=DestinationDomain "
                  "join DestinationTLD T on T.id=DestinationTLD where SourceIP=" + std::to_string(i + 1)
                : "select DestinationDomain, DestinationTLD from HTTP where SourceIP=" + std::to_string(i + 1);
        EXPECT_EQ(Sqlite(Db(), sql), want) << "host \"" << c.host << "\"";
    }
}

TEST_F(ReportStoreTest, UnknownStateTextIsAddedOnFirstUse) {
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    store.PostHttp(kHour, 1, 0, 1, nullptr, "x.test", "BLOCKED_SOMETHING_NEW");
    store.PostHttp(kHour, 2, 0, 1, nullptr, "x.test", "BLOCKED_SOMETHING_NEW");
    store.Shutdown();
    // The fixed states take the ids 0 to 9, so the new text gets 10, and the second event reuses
    // it. The two sources differ, so there are two rows to count.
    EXPECT_EQ(Sqlite(Db(), "select id from enum_HTTPState where value='BLOCKED_SOMETHING_NEW'"), "10\n");
    EXPECT_EQ(Sqlite(Db(), "select count(*) from HTTP where HTTPState=10"), "2\n");
}

TEST_F(ReportStoreTest, VersionOneDatabaseIsUpgradedInPlace) {
    // A version 1 store as an older program left it: eight HTTP states, one
    // data row, no NWGROUP.
    std::string setup = "CREATE TABLE config (name TEXT PRIMARY KEY, value TEXT);"
                        "INSERT INTO config VALUES ('version','1');"
                        "CREATE TABLE HTTP (timestamp INT, PermissionSet INT, SourceIP INT, DestinationTLD INT, "
                        "DestinationDomain INT, DestinationIP INT, HTTPState INT, num INT, size INT, PRIMARY KEY "
                        "(timestamp, PermissionSet, SourceIP, DestinationTLD, DestinationDomain, DestinationIP, "
                        "HTTPState));"
                        "CREATE TABLE SMTP (timestamp INT, Mailbox INT, AttachmentsBlocked INT, Infected INT, "
                        "SMTPRating INT, SMTPDirection INT, Blocked INT, num INT, size INT, PRIMARY KEY (timestamp, "
                        "Mailbox, AttachmentsBlocked, Infected, SMTPRating, SMTPDirection, Blocked));"
                        "INSERT INTO HTTP VALUES (3600, 0, 5, 0, 0, 0, 1, 3, 300);";
    // Inserting '?' with id 0 by hand leaves AUTOINCREMENT to go on at 1, so the eight states
    // below get 1 to 8 and the mailbox gets 1.
    for (const char* t : {"enum_SMTPRating", "enum_SMTPDirection", "Mailbox", "enum_HTTPState", "PermissionSet",
                          "DestinationTLD", "DestinationDomain"})
        setup += std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT UNIQUE);"
                 "INSERT INTO " + t + " (id, value) VALUES (0,'?');";
    for (const char* s : {"OK", "BLOCKED_URLCATS", "BLOCKED_CONTENTTYPE", "BLOCKED_URL", "BLOCKED_CONTINENTS",
                          "BLOCKED_COUNTRIES", "BLOCKED_INFECTED", "BLOCKED_PERMISSIONSET"})
        setup += std::string("INSERT INTO enum_HTTPState (value) VALUES ('") + s + "');";
    setup += "INSERT INTO Mailbox (value) VALUES ('kept@example.com');";
    // The tool creates the file; the statements print nothing when they succeed.
    ASSERT_EQ(Sqlite(Db(), setup), "");

    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // No event is posted: opening the database is enough for the upgrade.
    store.Shutdown();
    EXPECT_EQ(store.VersionFound(), 1);
    // The missing state takes the next free id, 9, the same as in a new database, and the count of
    // 10 includes '?'.
    EXPECT_EQ(Sqlite(Db(), "select id from enum_HTTPState where value='BLOCKED_TRANSFERLIMIT'"), "9\n");
    EXPECT_EQ(Sqlite(Db(), "select count(*) from enum_HTTPState"), "10\n");
    EXPECT_EQ(Sqlite(Db(), "select count(*) from NWGROUP"), "0\n");
    // The old row keeps its ids and figures, so the value tables must keep their numbering as
    // well.
    EXPECT_EQ(Sqlite(Db(), "select * from HTTP"), "3600|0|5|0|0|0|1|3|300\n");
    EXPECT_EQ(Sqlite(Db(), "select value from Mailbox where id=1"), "kept@example.com\n");
    EXPECT_EQ(Sqlite(Db(), "select value from config where name='version'"), "4\n");
}

TEST_F(ReportStoreTest, DisabledStoreDropsEventsAndOpensNothing) {
    // Set before the writer starts, so that it never opens the database.
    g_globalSettings.reportsEnabled = 0;
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // More events than the commit queue holds: the writer, which lets them
    // gather between its looks, still drops them all in time.
    for (u64 i = 0; i < 3 * ReportEvents::kCommitSlots; ++i)
        ASSERT_TRUE(store.PostHttp(kHour, 1, 0, 1, nullptr, "x.test", "OK"));
    store.Shutdown();
    // Posting succeeded for each event, yet none was stored: a producer cannot tell from the
    // result that reports are off.
    EXPECT_EQ(store.StoredEvents(), 0u);
    EXPECT_FALSE(std::filesystem::exists(Db()));
}

TEST_F(ReportStoreTest, OpenFailureSwitchesReportsOff) {
    // SQLite creates a missing file but not a missing directory, so opening fails.
    std::filesystem::remove_all(dir + "/store");
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    store.PostHttp(kHour, 1, 0, 1, nullptr, "x.test", "OK");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The writer thread clears the setting, so it is read atomically here. If that does not happen
    // within 20 seconds, the loop ends and the check below fails.
    while (__atomic_load_n(&g_globalSettings.reportsEnabled, __ATOMIC_SEQ_CST) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.Shutdown();
    EXPECT_EQ(g_globalSettings.reportsEnabled, 0);
    EXPECT_NE(GlobalLog().find("ReportStore: Failed to open/create database ("), std::string::npos) << GlobalLog();
}

TEST_F(ReportStoreTest, TrimKeepsTheFileBelowItsLimit) {
    // Set before the store is created. 256 KiB are 262144 bytes, and a twentieth of that, 13107,
    // is the margin: the checks below use 262144 - 13107 = 249037.
    g_globalSettings.reportsMaxSize = 256 * 1024;
    ReportStore store;
    ASSERT_TRUE(store.StartThread());
    // Distinct source addresses: one row each, no growth of the value tables.
    constexpr u32 kRows = 12000;
    for (u32 i = 1; i <= kRows; ++i) ASSERT_TRUE(store.PostHttp(kHour, i, 0, 1, nullptr, "x.test", "OK"));
    ASSERT_TRUE(WaitStored(store, kRows));
    const int before = std::stoi(Sqlite(Db(), "select count(*) from HTTP"));
    // Deleting rows moves pages to the free list and does not by itself shrink the file, so the
    // pages in use are page_count less the free ones.
    const i64 usedBefore = std::stoll(Sqlite(Db(), "select (select page_count from pragma_page_count) - "
                                                   "(select freelist_count from pragma_freelist_count)")) *
                           std::stoll(Sqlite(Db(), "pragma page_size"));
    ASSERT_EQ(before, static_cast<int>(kRows));
    ASSERT_GT(usedBefore, 256 * 1024 - 256 * 1024 / 20) << "the fixture must exceed the limit";
    // The next batch trims first.
    store.PostHttp(kHour, kRows + 1, 0, 1, nullptr, "x.test", "OK");
    store.Shutdown();
    const int after = std::stoi(Sqlite(Db(), "select count(*) from HTTP"));
    const i64 usedAfter = std::stoll(Sqlite(Db(), "select (select page_count from pragma_page_count) - "
                                                  "(select freelist_count from pragma_freelist_count)")) *
                          std::stoll(Sqlite(Db(), "pragma page_size"));
    EXPECT_LT(after, before);
    EXPECT_LE(usedAfter, 256 * 1024 - 256 * 1024 / 20);
    // The oldest rows went first.
    EXPECT_EQ(Sqlite(Db(), "select count(*) from HTTP where SourceIP=" + std::to_string(kRows + 1)), "1\n");
    EXPECT_EQ(Sqlite(Db(), "select count(*) from HTTP where SourceIP=1"), "0\n");
}

} // namespace
