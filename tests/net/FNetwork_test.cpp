#include "net/socket/FNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestUtil.h"
#include "WaitMethodTest.h"
#include "net/socket/FReadBuffer.h"
#include "net/socket/HostLookup.h"

using nettest::ConnectPair;
using nettest::kLoopback;

namespace {

std::string NetworkErrorText(const FX_NetworkError& e) { return e.GetText() ? e.GetText() : "(null)"; }

// Reads from server until size bytes are in, on a thread of its own.
std::thread ReadAll(FNetwork& server, size_t size, std::vector<u8>& got) {
    return std::thread([&server, size, &got] {
        u8 buf[65536];
        while (got.size() < size) {
            u32 n = server.Read(buf, sizeof(buf));
            got.insert(got.end(), buf, buf + n);
        }
    });
}

// Every transfer test runs once with each wait method.
class FNetworkTransfer : public nettest::WaitMethodTest {};
VX_INSTANTIATE_FOR_WAIT_METHODS(FNetworkTransfer);

TEST_P(FNetworkTransfer, PeerCloseThrowsClosedWithFlagAndTimeoutThrowsWithout) {
    FNetwork client, server;
    ConnectPair(client, server);
    server.SetReceiveTimeout(200);
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    try {
        server.Read(buf, sizeof(buf));
        FAIL() << "no time-out";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "timeout while receiving");
        EXPECT_FALSE(e.IsClosedByPeer());
        EXPECT_EQ(e.GetSource(), &server);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    ASSERT_TRUE(client.Write("hi", 2));
    EXPECT_EQ(server.Read(buf, sizeof(buf)), 2u);
    EXPECT_EQ(server.GetBytesReceived(), 2u);
    client.Close();
    server.SetReceiveTimeout(10000);
    try {
        server.Read(buf, sizeof(buf));
        FAIL() << "no close seen";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "closed while receiving");
        EXPECT_TRUE(e.IsClosedByPeer());
    }
}

TEST_P(FNetworkTransfer, LargeWriteCompletesPartialSendsAndCountsOnce) {
    FNetwork client, server;
    ConnectPair(client, server);
    // Far more than the socket buffers hold: the first send is partial.
    std::vector<u8> data(8 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + (i >> 13));
    std::vector<u8> got;
    std::thread reader = ReadAll(server, data.size(), got);
    EXPECT_TRUE(client.Write(data.data(), static_cast<u32>(data.size())));
    reader.join();
    EXPECT_EQ(client.GetBytesSent(), data.size());
    EXPECT_EQ(server.GetBytesReceived(), data.size());
    EXPECT_TRUE(got == data);
}

// A gathered write of pieces larger than the socket buffers: sendmsg goes
// out in parts, cut inside a piece and between pieces, and the reader gets
// every byte in order (empty pieces included); counted once. A small
// gathered write leaves in one segment: the reader's one read gets it all.
TEST_P(FNetworkTransfer, GatheredWriteKeepsOrderAcrossPartialSends) {
    FNetwork client, server;
    ConnectPair(client, server);
    std::vector<std::vector<u8>> parts = {std::vector<u8>(3 << 20), {}, std::vector<u8>(17), std::vector<u8>(5 << 20)};
    std::vector<u8> data;
    u8 value = 1;
    for (std::vector<u8>& part : parts)
        for (u8& b : part) data.push_back(b = value = static_cast<u8>(value * 13 + 7));
    std::vector<SendPiece> pieces;
    for (const std::vector<u8>& part : parts) pieces.push_back({part.data(), static_cast<u32>(part.size())});
    std::vector<u8> got;
    std::thread reader = ReadAll(server, data.size(), got);
    EXPECT_TRUE(client.WritePieces(pieces.data(), static_cast<u32>(pieces.size())));
    reader.join();
    EXPECT_EQ(client.GetBytesSent(), data.size());
    EXPECT_TRUE(got == data);

    const SendPiece small[] = {{"HTTP/1.1 200 OK\r\n\r\n", 19}, {"body", 4}};
    EXPECT_TRUE(client.WritePieces(small, 2));
    char buf[64];
    server.SetReceiveTimeout(10000);
    EXPECT_EQ(server.Read(buf, sizeof buf), 23u);
    EXPECT_EQ(std::string(buf, 23), "HTTP/1.1 200 OK\r\n\r\nbody");
}

TEST_P(FNetworkTransfer, GatheredWriteToAResetPeerFails) {
    FNetwork client, server;
    ConnectPair(client, server);
    server.SetAbortiveClose();
    server.Close();
    std::vector<u8> data(4 << 20, 'x');
    const SendPiece pieces[] = {{data.data(), static_cast<u32>(data.size())}, {data.data(), 100}};
    try {
        client.WritePieces(pieces, 2);
        client.WritePieces(pieces, 2);
        FAIL() << "writes to a reset peer succeeded";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Connection closed on send");
    }
}

TEST_P(FNetworkTransfer, SendToResetPeerFailsWithoutKillingTheProcess) {
    FNetwork client, server;
    ConnectPair(client, server);
    server.SetAbortiveClose();
    server.Close();  // the peer resets the connection
    std::vector<u8> data(4 << 20, 'x');
    try {
        // The first write may still be taken by the kernel; a second one
        // meets the reset. Without MSG_NOSIGNAL the process would die here.
        client.Write(data.data(), static_cast<u32>(data.size()));
        client.Write(data.data(), static_cast<u32>(data.size()));
        FAIL() << "writes to a reset peer succeeded";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Connection closed on send");
        EXPECT_FALSE(e.IsClosedByPeer());
    }
}

TEST(FNetwork, EmptyWriteSucceedsWithoutASocketAndCloseOfClosedIsMinusOne) {
    FNetwork closed;
    EXPECT_TRUE(closed.Write("", 0));  // no system call: the object has no socket
    EXPECT_EQ(closed.GetBytesSent(), 0u);
    EXPECT_EQ(closed.Close(), -1);
}

TEST(FNetwork, ConnectToClosedPortFailsAndLeavesObjectClosed) {
    FNetwork client;
    try {
        client.ConnectIPv4(kLoopback, nettest::UnusedPort(), 0, 0, false);
        FAIL() << "connect succeeded";
    } catch (const FX_NetworkError& e) {
        // Loopback refuses either at once or after the wait.
        std::string text = NetworkErrorText(e);
        EXPECT_TRUE(text == "Connection refused" || text == "Connect-initiate failed (111)") << text;
    }
    EXPECT_FALSE(client.IsOpen());
}

TEST(FNetwork, ConnectHostResolvesAndReportsUnknownNames) {
    FNetwork listener;
    nettest::ListenLoopback(listener);
    FNetwork client, server;
    client.ConnectHost("127.0.0.1", listener.GetLocal().GetPort());
    listener.Accept(server, 10000);
    EXPECT_EQ(client.GetPeer().GetPort(), listener.GetLocal().GetPort());
    EXPECT_EQ(server.GetPeer().GetPort(), client.GetLocal().GetPort());
    EXPECT_TRUE(server.GetOriginalDestination().IsEmpty());

    FNetwork other;
    try {
        other.ConnectHost("", 80);  // fails in the resolver, no query sent
        FAIL() << "empty name resolved";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Couldn't resolve host-name ''");
    }
}

// A stand-in resolver: "two.test" has a refusing address first and the
// listening one second; "slow.test" answers only when the test lets it.
std::atomic<bool> g_slowReleased{false};
int TestResolve(const char* host, const char*, const addrinfo*, addrinfo** result) {
    if (strcmp(host, "slow.test") == 0) {
        while (!g_slowReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return EAI_NONAME;
    }
    if (strcmp(host, "two.test") != 0) return EAI_NONAME;
    addrinfo* list = nullptr;
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* one = nullptr;
        if (getaddrinfo(address, nullptr, &hints, &one) != 0) return EAI_FAIL;
        one->ai_next = list;  // built back to front: 127.0.0.2 comes first
        list = one;
    }
    *result = list;
    return 0;
}

TEST(FNetwork, ConnectHostTriesEachAddressWithinTheTimeout) {
    SetHostResolver(TestResolve);
    FNetwork listener;
    listener.Listen(kLoopback, 0);
    FNetwork client, server;
    client.ConnectHost("two.test", listener.GetLocal().GetPort());
    listener.Accept(server, 10000);
    EXPECT_EQ(client.GetPeer().GetIPv4(), kLoopback);
    EXPECT_EQ(client.GetConnectTimeout(), FNetwork::kDefaultConnectTimeout);

    // A lookup that hangs is bounded by the connect time-out.
    FNetwork slow;
    slow.SetConnectTimeout(300);
    auto start = std::chrono::steady_clock::now();
    try {
        slow.ConnectHost("slow.test", 80);
        FAIL() << "resolved";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Couldn't resolve host-name 'slow.test'");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    g_slowReleased = true;
    SetHostResolver(nullptr);
}

// The threads of this process, from /proc/self/status.
int ThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// 300 sessions waiting on a name server that hangs: the helper threads are
// bounded, so the process does not grow to a thread per waiting lookup on
// top of the sessions' own.
TEST(FNetwork, HangingLookupsShareABoundedSetOfHelpers) {
    SetHostResolver(TestResolve);
    g_slowReleased = false;
    const int before = ThreadCount();
    constexpr int kCallers = 300;
    std::atomic<int> timedOut{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            addrinfo* result = nullptr;
            if (ResolveHostWithin("slow.test", 1500, &result) == EAI_AGAIN) timedOut++;
            if (result != nullptr) freeaddrinfo(result);
            finished++;
        });
    int peak = 0;
    while (finished.load() < kCallers) {
        peak = std::max(peak, ThreadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(timedOut.load(), kCallers);
    EXPECT_LT(peak, before + kCallers + 64) << "helpers per lookup";
    g_slowReleased = true;
    SetHostResolver(nullptr);
}

TEST(FNetwork, AcceptTimesOutAndListenOnBusyPortFails) {
    FNetwork listener, client;
    nettest::ListenLoopback(listener);
    try {
        listener.Accept(client, 100);
        FAIL() << "accepted nothing";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Timeout on accept (timeout=100)");
    }
    FNetwork second;
    try {
        second.Listen(kLoopback, listener.GetLocal().GetPort());
        FAIL() << "second listener on the same port";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(NetworkErrorText(e), "Couldn't bind socket to specified address/port (Address already in use)");
    }
    EXPECT_FALSE(second.IsOpen());
}

// 2,000 simultaneous connects overflowed a backlog of 128. With the
// system's largest backlog, 600 connects to a listener that accepts nothing
// all complete their handshake.
TEST(FNetwork, ListenBacklogHoldsABurstOfConnects) {
    FNetwork listener;
    nettest::ListenLoopback(listener);
    const u16 port = listener.GetLocal().GetPort();
    std::vector<pollfd> clients;
    for (int i = 0; i < 600; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(kLoopback);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
        clients.push_back({fd, POLLOUT, 0});
    }
    // A dropped SYN is retried only after a second: wait up to 3 s for all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t done = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        done = 0;
        for (pollfd& p : clients) p.revents = 0;
        poll(clients.data(), clients.size(), 100);
        for (const pollfd& p : clients) done += (p.revents & POLLOUT) != 0 ? 1 : 0;
        if (done == clients.size()) break;
    }
    EXPECT_EQ(done, clients.size());
    for (const pollfd& p : clients) close(p.fd);
}

// Out of descriptors, an accept leaves the connection pending and says so
// instead of throwing; once a descriptor is free it is accepted.
TEST(FNetwork, AcceptWithoutDescriptorsLeavesTheConnectionPending) {
    FNetwork listener, accepted;
    nettest::ListenLoopback(listener);
    int client = nettest::RawConnect(listener.GetLocal().GetPort());
    ASSERT_GE(client, 0);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every descriptor below a low limit.
    int highest = dup(0);
    close(highest);
    std::vector<int> filler;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    i32 rc = listener.TryAccept(accepted);
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, FNetwork::kAcceptNoDescriptors);
    EXPECT_FALSE(accepted.IsOpen());
    EXPECT_EQ(listener.TryAccept(accepted), 1);
    EXPECT_TRUE(accepted.IsOpen());
    close(client);
}

TEST(FNetwork, DatagramsToOwnAddressAndMoveFrom) {
    FNetwork udp(true);
    udp.Listen(kLoopback, 0);  // a datagram object only binds
    ASSERT_NE(udp.GetLocal().GetPort(), 0);
    ASSERT_TRUE(udp.SendTo("ping", 4, 0, 0));
    char buf[16];
    FSockAddr sender;
    ASSERT_EQ(udp.ReceiveFrom(buf, sizeof(buf), &sender), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(sender.GetIPv4(), kLoopback);
    EXPECT_EQ(sender.GetPort(), udp.GetLocal().GetPort());

    FNetwork moved(true);
    moved.MoveFrom(udp);
    EXPECT_FALSE(udp.IsOpen());
    EXPECT_EQ(udp.Close(), -1);
    ASSERT_TRUE(moved.SendTo("pong", 4, 0, 0));
    ASSERT_EQ(moved.ReceiveFrom(buf, sizeof(buf), &sender), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(moved.GetBytesReceived(), 8u);
}

TEST(FNetwork, SelectModeRefusesDescriptorsBeyondItsSets) {
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    // Raising the hard limit needs root; elsewhere the test cannot run.
    raised.rlim_cur = 70000;
    if (raised.rlim_max < 70000) raised.rlim_max = 70000;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "cannot open descriptors beyond 65536 here";
    }
    NetWaitMethod method = GetNetWaitMethod();
    SetNetWaitMethod(NetWaitMethod::kSelect);
    {
        FNetwork listener, client;
        nettest::ListenLoopback(listener);
        int raw = nettest::RawConnect(listener.GetLocal().GetPort());
        ASSERT_GE(raw, 0);
        int high = dup2(raw, 65600);
        ASSERT_EQ(high, 65600);
        close(raw);
        try {
            listener.AttachAccepted(client, high, listener);
            FAIL() << "descriptor 65600 taken into the select sets";
        } catch (const FX_NetworkError& e) {
            EXPECT_EQ(NetworkErrorText(e), "Socket descriptor beyond the select set");
        }
        EXPECT_FALSE(client.IsOpen());
        EXPECT_EQ(fcntl(65600, F_GETFD), -1);  // closed, not leaked
    }
    SetNetWaitMethod(method);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(FSockAddr, TextPortsAndHostComparison) {
    FSockAddr none;
    EXPECT_EQ(std::string(none.ToString().CStr()), "0.0.0.0");
    EXPECT_EQ(none.GetPort(), 0);
    EXPECT_EQ(none.GetIPv4(), 0u);

    FSockAddr a, b;
    a.SetIPv4(0xC0A80105, 3128);
    b.SetIPv4(0xC0A80105, 80);
    EXPECT_EQ(a.GetLength(), 16u);
    EXPECT_EQ(std::string(a.ToString().CStr()), "192.168.1.5");
    EXPECT_EQ(ntohs(a.GetV4()->sin_port), 3128);  // network order inside
    EXPECT_TRUE(a.SameHost(b));
    EXPECT_FALSE(a.SameBytes(b));

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr);
    FSockAddr v6;
    v6.SetFromSystem(reinterpret_cast<sockaddr*>(&six), sizeof(six));
    EXPECT_EQ(v6.GetLength(), 28u);
    EXPECT_EQ(std::string(v6.ToString().CStr()), "2001:db8::1");
    EXPECT_EQ(v6.GetPort(), 443);
    EXPECT_EQ(v6.GetIPv4(), 0u);
    EXPECT_FALSE(v6.SameHost(a));

    FSockAddr bad;
    bad.SetFromSystem(reinterpret_cast<sockaddr*>(&six), 20);  // neither 16 nor 28
    EXPECT_TRUE(bad.IsEmpty());
}

}  // namespace
