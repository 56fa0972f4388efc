// Transparent binding: foreign source addresses, the client-port offset and
// intercepted connections at accept.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "SocketTestUtil.h"
#include "net/socket/FNetwork.h"
#include "net/socket/NetEnvironment.h"

using nettest::kLoopback;

namespace {

// Restores the transparent-proxy switches after a test changed them.
class TproxyGuard {
public:
    TproxyGuard() : version_(GetTproxyVersion()) {}
    ~TproxyGuard() {
        ApplyTproxySettings(false, false, true);
        SetTproxyVersion(version_);
    }

private:
    i32 version_;
};

TEST(Transparent, ClientPortTransposition) {
    struct Case {
        u16 port;
        i32 offset;
        u16 want;
    } cases[] = {
        {40000, 32000, 7488},   // 72000 - 65536 + 1024
        {30000, 32000, 62000},
        {33535, 32000, 65535},  // the last port without wrapping
        {33536, 32000, 1024},   // wraps past the ports below 1024
        {40000, 0, 40000},      // transposition switched off
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TransposeClientPort(c.port, c.offset), c.want) << "port " << c.port << " offset " << c.offset;
    }
}

TEST(Transparent, Ipv6SourceNeedsIpTransparent) {
    TproxyGuard guard;
    SetTproxyVersion(kTproxyV2);
    FSockAddr source;
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    source.SetFromSystem(reinterpret_cast<sockaddr*>(&six), sizeof(six));
    FNetwork socket;
    try {
        socket.ConnectTransparent6(&source);
        FAIL() << "version 2 bound an IPv6 source";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "TPROXY V2 can only use IPV4");
    }
}

TEST(Transparent, ConnectFromClientAddressOrFromOwnWhenIgnored) {
    if (GetProbedTproxyVersion() != kTproxyTransparent) GTEST_SKIP() << "no IP_TRANSPARENT support here";
    TproxyGuard guard;
    FNetwork listener;
    nettest::ListenLoopback(listener);
    u16 port = listener.GetLocal().GetPort();
    // The "client" 127.0.0.9 port 5555, with the default offset of 32000.
    {
        ApplyTproxySettings(false, false, true);
        FNetwork upstream, accepted;
        upstream.ConnectIPv4(kLoopback, port, 0x7F000009, 5555, false);
        listener.Accept(accepted, 10000);
        EXPECT_EQ(accepted.GetPeer().GetIPv4(), 0x7F000009u);
        EXPECT_EQ(accepted.GetPeer().GetPort(), 5555 + 32000);
        EXPECT_EQ(upstream.GetLocal().GetPort(), 5555 + 32000);
    }
    // tproxy_ignore: the machine's own address.
    {
        ApplyTproxySettings(true, false, true);
        EXPECT_EQ(GetTproxyVersion(), kTproxyNone);
        FNetwork upstream, accepted;
        upstream.ConnectIPv4(kLoopback, port, 0x7F000009, 5555, false);
        listener.Accept(accepted, 10000);
        EXPECT_EQ(accepted.GetPeer().GetIPv4(), kLoopback);
        EXPECT_NE(accepted.GetPeer().GetPort(), 5555 + 32000);
    }
}

// Runs in a child inside a network namespace of its own that has only the
// loopback interface, with 198.18.0.0/24 routed to it as local addresses.
// Returns the child's exit code: 0 pass, 2 namespaces unavailable, else the
// failed step.
int RunInterceptionInNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return 2;
    if (system("ip link set lo up && ip route add local 198.18.0.0/24 dev lo") != 0) return 3;
    try {
        // Listening on 0.0.0.0: a connection to one of the machine's own
        // interface addresses on the listener's port is direct; one to
        // another address was redirected and keeps its destination.
        FNetwork listener;
        listener.Listen(0, 0);
        u16 port = listener.GetLocal().GetPort();
        {
            int raw = nettest::RawConnect(port, kLoopback);
            if (raw < 0) return 4;
            FNetwork accepted;
            listener.Accept(accepted, 10000);
            if (!accepted.GetOriginalDestination().IsEmpty()) return 5;
            if (accepted.GetLocal().GetIPv4() != kLoopback) return 6;
            close(raw);
        }
        {
            int raw = nettest::RawConnect(port, 0xC6120005);  // 198.18.0.5
            if (raw < 0) return 7;
            FNetwork accepted;
            listener.Accept(accepted, 10000);
            const FSockAddr& dest = accepted.GetOriginalDestination();
            if (dest.GetIPv4() != 0xC6120005u || dest.GetPort() != port) return 8;
            // The local side is the listener's.
            if (accepted.GetLocal().GetIPv4() != 0 || accepted.GetLocal().GetPort() != port) return 9;
            if (accepted.GetPeer().GetIPv4() != 0xC6120005u) return 10;  // the client's source
            close(raw);
        }
    } catch (const FX_NetworkError& e) {
        return 11;
    }
    return 0;
}

TEST(Transparent, ListenerInNamespaceSeesRedirectedDestination) {
    if (GetProbedTproxyVersion() != kTproxyTransparent) GTEST_SKIP() << "no IP_TRANSPARENT support here";
    if (system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is not installed";
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(RunInterceptionInNamespace());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    if (code == 2) GTEST_SKIP() << "network namespaces are not permitted here";
    EXPECT_EQ(code, 0) << "step " << code << " failed in the namespace";
}

}  // namespace
