// Which addresses count as private or local for tunnel targets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "net/socket/AddressScope.h"
#include "net/socket/FNetwork.h"
#include "net/socket/NetEnvironment.h"

namespace {

FSockAddr Parse(const char* text) {
    FSockAddr address;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        address.SetFromSystem(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        address.SetFromSystem(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    return address;
}

TEST(AddressScope, PrivateLocalAndPublicAddresses) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.255.0.9", true},    {"10.1.2.3", true},         {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false},    {"192.168.200.1", true},    {"192.169.0.1", false},
        {"169.254.1.1", true},    {"100.64.0.1", true},     {"100.128.0.1", false},     {"0.0.0.0", true},
        {"8.8.8.8", false},       {"203.0.113.9", false},   {"::1", true},              {"::", true},
        {"fe80::1", true},        {"fd00::1", true},        {"fc01::2", true},          {"2001:db8::1", false},
        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.4.4", false}, {"::127.0.0.1", true},
    };
    for (const Case& c : cases) {
        const FSockAddr address = Parse(c.address);
        ASSERT_FALSE(address.IsEmpty()) << c.address;
        EXPECT_EQ(IsPrivateOrLocalAddress(address), c.local) << c.address;
    }
    EXPECT_TRUE(IsPrivateOrLocalAddress(FSockAddr())) << "an empty address is never a public target";
}

TEST(AddressScope, OwnInterfaceAddressesAreLocal) {
    u32 count = 0;
    const NetInterfaceEntry* table = GetNetInterfaces(&count);
    for (u32 i = 0; i < count; ++i)
        EXPECT_TRUE(IsPrivateOrLocalIPv4(table[i].address)) << table[i].name;
}

// ConnectHost without private targets skips loopback addresses unconnected.
TEST(AddressScope, ConnectHostRefusesPrivateTargetsUnlessAllowed) {
    FNetwork listener;
    listener.Listen(0x7F000001, 0);
    const u16 port = listener.GetLocal().GetPort();
    FNetwork refused;
    try {
        refused.ConnectHost("127.0.0.1", port, false);
        ADD_FAILURE() << "connected to a loopback target";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "access denied to private/local network");
    }
    EXPECT_FALSE(refused.IsOpen());
    FNetwork allowed;
    allowed.ConnectHost("127.0.0.1", port, true);
    EXPECT_TRUE(allowed.IsOpen());
}

// The gateway's own targets: loopback, link-local, unspecified and its own
// addresses; private LAN and public addresses are not.
TEST(AddressScope, GatewayLocalAddresses) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},     {"127.9.9.9", true},     {"0.0.0.0", true},       {"169.254.169.254", true},
        {"::1", true},           {"::", true},            {"fe80::1", true},       {"::ffff:127.0.0.1", true},
        {"::ffff:169.254.1.1", true}, {"10.1.2.3", false}, {"192.168.1.1", false}, {"172.16.0.1", false},
        {"fd00::1", false},      {"8.8.8.8", false},      {"2001:db8::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsGatewayLocalAddress(Parse(c.address)), c.local) << c.address;
}

// Whether a configured text names an address itself: only an address
// literal of that very address does (it opens the gateway's own addresses
// to the administrator's word); names, short spellings and the other
// family's form of it do not.
TEST(AddressScope, AddressLiteralNamesOnlyItsOwnAddress) {
    const struct {
        const char* text;
        const char* address;
        bool names;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},     {"10.201.0.1", "10.201.0.1", true},  {"[::1]", "::1", true},
        {"::1", "::1", true},                 {"0:0::1", "::1", true},             {"10.201.0.1", "10.201.0.2", false},
        {"127.1", "127.0.0.1", false},        {"2130706433", "127.0.0.1", false},  {"localhost", "127.0.0.1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", false}, {"127.0.0.1", "::ffff:127.0.0.1", false},
        {"", "127.0.0.1", false},             {"127.0.0.1:110", "127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressLiteralNames(c.text, Parse(c.address)), c.names) << c.text;
}

// An address added after start (DHCP, a new alias) is the machine's own at
// once: the interface table read at start does not hold it. Runs in a
// network namespace of its own.
TEST(AddressScope, AddressesAddedAfterStartAreOwn) {
    InitNetworkEnvironment();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(125);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr = {};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) _exit(125);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) _exit(125);
        const u32 alias = 0x0A4D0001;  // 10.77.0.1
        if (IsLocalInterfaceAddress(alias)) _exit(1);
        ifreq add = {};
        strncpy(add.ifr_name, "lo:7", IFNAMSIZ - 1);
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&add.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(alias);
        if (ioctl(fd, SIOCSIFADDR, &add) != 0) _exit(125);
        // The interfaces are read again at most once a second.
        bool seen = false;
        for (int i = 0; i < 100 && !(seen = IsLocalInterfaceAddress(alias)); ++i) usleep(50000);
        if (!seen) _exit(2);
        FSockAddr address;
        address.SetIPv4(alias, 80);
        if (!IsGatewayLocalAddress(address)) _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bracketed IPv6 literal, as URLs write it, is connected to.
TEST(AddressScope, ConnectHostTakesBracketedIPv6) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sin = {};
    sin.sin6_family = AF_INET6;
    sin.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    FNetwork client;
    client.ConnectHost("[::1]", ntohs(sin.sin6_port), true);
    EXPECT_TRUE(client.IsOpen());
    close(fd);
}

}  // namespace
