// CLoadBalanceList over loopback servers, with its clock in the test's hand.

#include "net/tcp/CLoadBalanceList.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp/CTcpConnection.h"
#include "tests/net/TcpTestPeer.h"

using tcptest::Listener;

namespace {

u32 g_balanceNow = 1000000;
u32 BalanceClock() { return g_balanceNow; }

struct LogLine {
    u32 type;
    std::string text;
};
std::vector<LogLine> g_log;

void Collect(void*, u32 type, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_log.push_back({type, text});
}

u16 DeadPort() {
    Listener gone;
    return gone.port;
}

std::string Entry(u16 port) { return "127.0.0.1:" + std::to_string(port); }

// Connects once; the port connected to (host order), 0 when none.
u16 ConnectOnce(CLoadBalanceList& list) {
    CTcpConnection conn(CMyStream::kReadBuffer);
    if (!list.Connect(&conn, Collect, nullptr)) return 0;
    return ntohs(conn.GetPeerPort());
}

TEST(CLoadBalanceList, InitSplitsTrimsAndReadsAddresses) {
    CLoadBalanceList list;
    EXPECT_EQ(list.Init(" 10.1.2.3:2525 ;\tmx.example.test, 192.0.2.7 ,,", htons(25), 180), 3u);
    EXPECT_STREQ(list.GetEntry(0)->text, "10.1.2.3:2525");
    EXPECT_EQ(list.GetEntry(0)->address, htonl(0x0A010203));
    EXPECT_EQ(list.GetEntry(0)->port, htons(2525));
    EXPECT_STREQ(list.GetEntry(1)->text, "mx.example.test");
    EXPECT_EQ(list.GetEntry(1)->address, 0u);
    EXPECT_EQ(list.GetEntry(1)->port, htons(25));
    EXPECT_EQ(list.GetEntry(2)->address, htonl(0xC0000207));
    EXPECT_EQ(list.Init("", htons(25), 180), 0u);
    EXPECT_EQ(list.Init(" ; , ", htons(25), 180), 0u);
    // An empty list connects nowhere.
    g_log.clear();
    EXPECT_EQ(ConnectOnce(list), 0);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].text, "loadbalance: no server is available");
}

TEST(CLoadBalanceList, ADeadServerIsRetriedAfterItsDelaysAndWarnedAboutHourly) {
    // Connections are never accepted here: the queues must hold them all.
    Listener a(256), c(256);
    const u16 b = DeadPort();
    CLoadBalanceList list;
    list.SetClock(BalanceClock);
    ASSERT_EQ(list.Init((Entry(a.port) + ";" + Entry(b) + ";" + Entry(c.port)).c_str(), htons(25), 180), 3u);
    const std::string bName = Entry(b);
    const std::string notAvailable = "loadbalance: server " + bName + " is not available failcount:";
    const u32 t0 = g_balanceNow = 1000000;
    g_log.clear();

    // b fails once and is then passed over: connects go to a and c.
    std::map<u16, int> used;
    for (int i = 0; i < 6; i++) used[ConnectOnce(list)]++;
    EXPECT_EQ(used.count(b), 0u);
    EXPECT_GE(used[a.port], 2);
    EXPECT_GE(used[c.port], 2);
    EXPECT_EQ(used.count(0), 0u);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].type, 0xF00u);
    EXPECT_EQ(g_log[0].text, notAvailable + "1 (" + std::to_string(ECONNREFUSED) + ")");

    // Tries of b at a given time: connects until one round has passed.
    auto failuresAt = [&](u32 when) {
        g_balanceNow = when;
        g_log.clear();
        for (int i = 0; i < 3; i++) ConnectOnce(list);
        return g_log;
    };
    // Down for 180 / 10 + 1 = 19 seconds.
    EXPECT_TRUE(failuresAt(t0 + 19).empty());
    const u32 t2 = t0 + 20;
    auto second = failuresAt(t2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, notAvailable + "2 (" + std::to_string(ECONNREFUSED) + ")");
    EXPECT_EQ(second[0].type, 0xF00u);
    // Third and fourth failure: 19 seconds each.
    EXPECT_EQ(failuresAt(t2 + 20).size(), 1u);
    EXPECT_EQ(failuresAt(t2 + 40).size(), 1u);
    // The fourth failure still gave 19 seconds; the fifth gives 180.
    auto fifth = failuresAt(t2 + 60);
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_EQ(fifth[0].text, notAvailable + "5 (" + std::to_string(ECONNREFUSED) + ")");
    EXPECT_TRUE(failuresAt(t2 + 60 + 179).empty());
    // More than 180 s after the first failure: a warning, then information
    // again for an hour.
    auto sixth = failuresAt(t2 + 60 + 181);
    ASSERT_EQ(sixth.size(), 1u);
    EXPECT_EQ(sixth[0].type, 0xF0u);
    auto seventh = failuresAt(t2 + 60 + 181 + 181);
    ASSERT_EQ(seventh.size(), 1u);
    EXPECT_EQ(seventh[0].type, 0xF00u);
    auto hourLater = failuresAt(t2 + 60 + 181 + 3600);
    ASSERT_EQ(hourLater.size(), 1u);
    EXPECT_EQ(hourLater[0].type, 0xF0u);
}

TEST(CLoadBalanceList, WhenAllAreDownEachIsStillTriedOnce) {
    const u16 x = DeadPort();
    const u16 y = DeadPort();
    CLoadBalanceList list;
    list.SetClock(BalanceClock);
    g_balanceNow = 2000000;
    ASSERT_EQ(list.Init((Entry(x) + "," + Entry(y)).c_str(), htons(25), 180), 2u);
    g_log.clear();
    EXPECT_EQ(ConnectOnce(list), 0);
    // Both fail once (not twice), then the alert.
    ASSERT_EQ(g_log.size(), 3u);
    EXPECT_EQ(g_log[2].type, 0xFu);
    EXPECT_EQ(g_log[2].text, "loadbalance: no server is available");

    // A server that comes back while every entry is marked down is found
    // by the second pass, before the clock has moved at all.
    const u16 z = DeadPort();
    CLoadBalanceList again;
    again.SetClock(BalanceClock);
    ASSERT_EQ(again.Init((Entry(x) + "," + Entry(z)).c_str(), htons(25), 180), 2u);
    g_log.clear();
    EXPECT_EQ(ConnectOnce(again), 0);
    EXPECT_EQ(g_log.size(), 3u);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(z);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    g_log.clear();
    EXPECT_EQ(ConnectOnce(again), z);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back().text, "loadbalance: server " + Entry(z) + " is back");
    EXPECT_EQ(g_log.back().type, 0xF00u);
    close(fd);
}

TEST(CLoadBalanceList, NamesAreResolvedOnceAndRemembered) {
    Listener server;
    CLoadBalanceList list;
    ASSERT_EQ(list.Init(("localhost:" + std::to_string(server.port)).c_str(), htons(25), 180), 1u);
    EXPECT_EQ(list.GetEntry(0)->address, 0u);
    EXPECT_EQ(ConnectOnce(list), server.port);
    EXPECT_EQ(list.GetEntry(0)->address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(list.GetEntry(0)->port, htons(server.port));
}

}  // namespace
