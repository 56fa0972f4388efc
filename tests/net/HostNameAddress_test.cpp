/*
 * Checks through a table of host names and IPv4 addresses when a name counts as containing its
 * address: as decimal octets, as eight hexadecimal digits or as one number made from the last two
 * octets.
 */
#include "core/netbase/HostNameAddress.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

u32 Addr(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(HostNameContainsAddress, FindsTheAddressInItsUsualDisguises) {
    struct Case {
        const char* name;
        const char* addr;
        bool want;
    };
    const Case cases[] = {
        {"dsl-192-0-2-1.pool.example", "192.0.2.1", true},
        {"1-2.dyn.example", "198.51.2.1", true},          // octets 3 and 4 in either order
        {"host7.example", "192.0.2.7", false},            // only the fourth octet
        {"c0000201.cable.example", "192.0.2.1", true},    // hexadecimal, big-endian
        {"x010200C0y.example", "192.0.2.1", true},        // the other byte order, upper case
        {"c000020.example", "192.0.2.1", false},          // seven digits only
        {"p513.example", "10.9.2.1", true},               // 2 * 256 + 1
        {"p258.example", "10.9.1.2", true},               // 1 * 256 + 2
        {"ip-3000.example", "10.9.30.0", true},           // "300" counts as 30, the 0 starts anew
        {"ip-300-255.example", "10.9.30.255", true},
        {"mail.example", "192.0.2.1", false},
        {"", "192.0.2.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostNameContainsAddress(c.name, Addr(c.addr)), c.want) << c.name << " / " << c.addr;
    }
    // A null name yields false, like the empty one above.
    EXPECT_FALSE(HostNameContainsAddress(nullptr, Addr("192.0.2.1")));
}

}  // namespace
