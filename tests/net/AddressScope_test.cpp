// Which addresses count as private or local for tunnel targets.

#include <arpa/inet.h>
#include <gtest/gtest.h>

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

}  // namespace
