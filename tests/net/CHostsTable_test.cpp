// The hosts table: file parsing, lookups, reloading on change, and reloads
// while other threads read.

#include "net/dns/CHostsTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "tests/net/DnsTestPeers.h"

using dnstest::Ip;

namespace {

// Exercises the hosts table on temporary files whose text and file time the tests set themselves.
// A table is given a path, loaded, and then searched by name or by address; a later check loads it
// again only if the file's time has changed. The helper owns its file and removes it when the test
// ends. The last test loads over and over while two threads search, so a lookup must find a whole
// table at any moment.
struct TempHosts {
    std::string path;
    explicit TempHosts(const std::string& text) {
        char name[] = "/tmp/vx_hosts_XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
        Write(text);
    }
    ~TempHosts() { unlink(path.c_str()); }
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // when this returns.
    void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
    void SetTime(time_t seconds) {
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
};

TEST(HostsTable, LinesGiveOneEntryPerName) {
    TempHosts file(
        "# comment line\n"
        "127.0.0.1\tlocalhost\n"
        "10.0.0.1 one.test  ONE   uno.test # trailing comment\n"
        "host.test 10.0.0.9\n"
        "10.0.0.2\n"
        "10.0.0.3 \"quoted name\" third.test\n"
        "10.0.0.256 bad.test\n"
        "\n"
        "10.0.0.4 one.test\n");
    CHostsTable table;
    EXPECT_EQ(table.FindByName("one.test"), 0u) << "nothing before the first load";
    table.SetPath(file.path.c_str());
    ASSERT_TRUE(table.Load());
    EXPECT_EQ(table.GetCount(), 7u);
    struct Case {
        const char* name;
        u32 address;
    } cases[] = {{"localhost", Ip(127, 0, 0, 1)}, {"one.test", Ip(10, 0, 0, 1)}, {"One", Ip(10, 0, 0, 1)},
                 {"uno.test", Ip(10, 0, 0, 1)},   {"quoted name", Ip(10, 0, 0, 3)}, {"third.test", Ip(10, 0, 0, 3)},
                 {"host.test", 0},                {"bad.test", 0},                 {"comment", 0}};
    for (const Case& c : cases) EXPECT_EQ(table.FindByName(c.name), c.address) << c.name;
    char name[64];
    ASSERT_TRUE(table.FindByAddress(Ip(10, 0, 0, 1), name, sizeof name));
    EXPECT_STREQ(name, "one.test") << "the first entry of the address";
    // Size 4 leaves room for three characters and the ending zero; a cut name still counts as
    // found.
    ASSERT_TRUE(table.FindByAddress(Ip(10, 0, 0, 3), name, 4));
    EXPECT_STREQ(name, "quo") << "cut to the buffer";
    EXPECT_FALSE(table.FindByAddress(Ip(10, 0, 0, 2), name, sizeof name));
}

// File times are set by hand, so the result does not hang on how quickly the two writes follow
// each other.
TEST(HostsTable, ReloadsOnlyWhenTheFileChanged) {
    TempHosts file("10.0.0.1 a.test\n");
    file.SetTime(1700000000);
    CHostsTable table;
    table.SetPath(file.path.c_str());
    EXPECT_TRUE(table.ReloadIfChanged()) << "first load";
    EXPECT_FALSE(table.ReloadIfChanged()) << "unchanged";
    file.Write("10.0.0.2 a.test\n");
    file.SetTime(1700000000);
    EXPECT_FALSE(table.ReloadIfChanged()) << "same time: not reloaded";
    EXPECT_EQ(table.FindByName("a.test"), Ip(10, 0, 0, 1));
    file.SetTime(1700000060);
    EXPECT_TRUE(table.ReloadIfChanged());
    EXPECT_EQ(table.FindByName("a.test"), Ip(10, 0, 0, 2));
    CHostsTable missing;
    missing.SetPath("/nonexistent/hosts");
    EXPECT_FALSE(missing.Load());
    EXPECT_FALSE(missing.ReloadIfChanged());
}

TEST(HostsTable, ReloadsWhileOthersRead) {
    TempHosts file("10.0.0.1 a.test b.test c.test\n");
    CHostsTable table;
    table.SetPath(file.path.c_str());
    ASSERT_TRUE(table.Load());
    std::atomic<bool> stop{false};
    std::atomic<u64> lookups{0};
    std::thread readers[2];
    for (auto& r : readers) {
        r = std::thread([&] {
            char name[32];
            while (!stop) {
                // Each load reads the same text, so a lookup that fails even once would mean that
                // a reader saw a table half built.
                EXPECT_EQ(table.FindByName("c.test"), Ip(10, 0, 0, 1));
                EXPECT_TRUE(table.FindByAddress(Ip(10, 0, 0, 1), name, sizeof name));
                lookups++;
            }
        });
    }
    // Replaced tables are freed as the loads go (AddressSanitizer would see
    // a read of a freed table).
    for (int i = 0; i < 200; i++) ASSERT_TRUE(table.Load());
    stop = true;
    // The readers use the table and the counters by reference, so they must end before these go
    // out of scope.
    for (auto& r : readers) r.join();
    EXPECT_GT(lookups.load(), 0u);
}

}  // namespace
