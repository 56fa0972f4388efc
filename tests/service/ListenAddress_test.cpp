/*
 * Checks how listener settings become address and port pairs, and how one address text is
 * resolved. Endpoints loads a section's text into a tree, reads the endpoints and prints them as
 * one string, so a case compares count, order and values at once.
 */
#include "service/listen/ListenAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket/NetEnvironment.h"
#include "streams/CfgTreeSupport.h"

namespace {

std::string Endpoints(const std::string& sectionText, const char* prefix = "HTTP", const char* def = "8080") {
    CCfgTree tree;
    EXPECT_TRUE(LoadCfg(&tree, sectionText)) << sectionText;
    ListenEndpoint out[16];
    // Empty text is passed as a null section, not as an empty tree, to reach the fallback to the
    // default port.
    u32 n = ReadListenEndpoints(sectionText.empty() ? nullptr : &tree, prefix, def, out, 16);
    std::string text;
    for (u32 i = 0; i < n; ++i) {
        char one[40];
        // The first octet sits in the top byte: 0x7F000001 prints as 127.0.0.1.
        snprintf(one, sizeof(one), "%s%u.%u.%u.%u:%u", i ? " " : "", out[i].address >> 24,
                 (out[i].address >> 16) & 255, (out[i].address >> 8) & 255, out[i].address & 255, out[i].port);
        text += one;
    }
    return text;
}

// Entries of listen come before HTTP_port, and with listen alone the default port is not added.
TEST(ListenAddress, EndpointsFromTheServiceKeys) {
    struct Case {
        const char* section;
        const char* want;
    } cases[] = {
        {"", "0.0.0.0:8080"},  // no section: the default port
        {"HTTP_port 3128\nHTTP_alternate_ports 8081, 8082\n", "0.0.0.0:3128 0.0.0.0:8081 0.0.0.0:8082"},
        {"HTTP_port 3128\nHTTP_addr 127.0.0.1\n", "127.0.0.1:3128"},
        {"listen 10.0.0.1:3128 lo:3129;nosuchif0:3130\n", "10.0.0.1:3128 127.0.0.1:3129 0.0.0.0:3130"},
        {"listen \"127.0.0.1:81\"\nHTTP_port 82\n", "127.0.0.1:81 0.0.0.0:82"},
        // Port 0, ports out of range and words are skipped; repeats too.
        {"HTTP_port 0\nHTTP_alternate_ports 70000,x,3128,3128;;\n", "0.0.0.0:3128"},
    };
    for (const Case& c : cases) EXPECT_EQ(Endpoints(c.section), c.want) << "section: " << c.section;
}

TEST(ListenAddress, ResolveDottedInterfaceOrNothing) {
    EXPECT_EQ(ResolveListenAddress("192.168.10.20"), 0xC0A80A14u);
    EXPECT_EQ(ResolveListenAddress("lo"), FindInterfaceAddress("lo"));
    EXPECT_EQ(ResolveListenAddress("lo"), 0x7F000001u);
    EXPECT_EQ(ResolveListenAddress("no-such-interface"), 0u);
    EXPECT_EQ(ResolveListenAddress("1.2.3"), 0u);  // not a dotted quad, not an interface
}

}  // namespace
