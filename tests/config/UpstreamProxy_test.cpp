/*
 * Checks how the proxy section of a configuration becomes one upstream proxy entry per protocol,
 * and when a connection goes direct instead. Load fills an FUpstreamProxy from a tree, and Lookup
 * then returns the entry for a protocol and target host, or null for direct. The last test takes
 * the longer path through the current ConfigSnapshot, where the protocol is given by name and the
 * caller's own entry is filled. There the snapshot's proxy settings are loaded before it is made
 * current.
 */
#include "net/proxy/FUpstreamProxy.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "config/DefaultConfig.h"
#include "service/upstream/SnapshotProxyLookup.h"
#include "streams/CfgTreeSupport.h"

namespace {

// The closing tag follows the body directly, so the body must end with a newline.
std::string ProxySection(const std::string& body) { return "<INTERNET>\n<PROXY>\n" + body + "</PROXY>\n</INTERNET>\n"; }

TEST(UpstreamProxyTest, EntriesNeedHostAndPort) {
    CCfgTree tree;
    // Each unusable entry fails for one reason of its own. Port 70000 must be refused rather than
    // cut to 16 bits, which would leave the plausible port 4464. FTP_HOST in capitals beside
    // ftp_port in small letters shows that key case does not matter.
    ASSERT_TRUE(LoadCfg(&tree, ProxySection("http_host proxy.lan\nhttp_port 0\n"
                                            "FTP_HOST ftp-proxy.lan\nftp_port 2121\n"
                                            "ftp_native_host native.lan\nftp_native_port 70000\n"
                                            "https_host\nhttps_port 8443\n"
                                            "auth_user alice\nauth_pass s3cret\n")));
    FUpstreamProxy proxy;
    proxy.Load(&tree);
    EXPECT_EQ(proxy.Lookup(FUpstreamProxy::kHttp, "www.example.com"), nullptr);       // port 0
    EXPECT_EQ(proxy.Lookup(FUpstreamProxy::kFtpNative, "www.example.com"), nullptr);  // port beyond 16 bits
    EXPECT_EQ(proxy.Lookup(FUpstreamProxy::kHttps, "www.example.com"), nullptr);      // empty host
    const FUpstreamProxy::Entry* ftp = proxy.Lookup(FUpstreamProxy::kFtp, "www.example.com");
    ASSERT_NE(ftp, nullptr);
    EXPECT_STREQ(ftp->host, "ftp-proxy.lan");
    EXPECT_EQ(ftp->port, 2121);
    // One pair of credentials for every entry.
    for (u32 i = 0; i < FUpstreamProxy::kEntryCount; i++) {
        // GetEntry also returns entries that Lookup refuses, so the credentials can be checked on
        // those without a usable host or port.
        EXPECT_STREQ(proxy.GetEntry(i).user, "alice") << FUpstreamProxy::EntryName(i);
        EXPECT_STREQ(proxy.GetEntry(i).password, "s3cret") << FUpstreamProxy::EntryName(i);
    }
}

// An excluded domain matches the whole host name or an ending that starts after a dot.
// "badexample.com" therefore still uses the proxy, and so does "example.com.evil.org", where the
// domain is not at the end. The leading dot in ".intra.net" makes no difference: "intra.net"
// itself is excluded too.
TEST(UpstreamProxyTest, ExcludedDomainsAreWholeDomainsOrSubdomains) {
    CCfgTree tree;
    ASSERT_TRUE(LoadCfg(&tree, ProxySection("http_host proxy.lan\nhttp_port 3128\nhttps_host proxy.lan\n"
                                            "https_port 3128\n<excludedomains>\nexample.com\n.intra.net\n"
                                            "</excludedomains>\n")));
    FUpstreamProxy proxy;
    proxy.Load(&tree);
    struct Case {
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"example.com", true},        {"www.example.com", true},  {"WWW.EXAMPLE.COM", true},
        {"a.b.example.com", true},    {"badexample.com", false},  {"example.com.evil.org", false},
        {"example.co", false},        {"intra.net", true},        {"host.intra.net", true},
        {"xintra.net", false},        {"", false},
    };
    for (const Case& c : cases)
        for (u32 index : {FUpstreamProxy::kHttp, FUpstreamProxy::kHttps}) {
            // Both entries have a valid host and port, so null here can only come from the
            // excluded domains.
            const bool direct = proxy.Lookup(index, c.host) == nullptr;
            EXPECT_EQ(direct, c.direct) << "host \"" << c.host << "\", entry " << FUpstreamProxy::EntryName(index);
        }
}

TEST(UpstreamProxyTest, NoSectionAndDefaultTextGiveNoProxy) {
    CCfgTree none;
    ASSERT_TRUE(LoadCfg(&none, "<INTERNET>\n</INTERNET>\n"));
    CCfgTree defaults;
    // The default text is taken by its stated length, not up to a terminator.
    ASSERT_TRUE(LoadCfg(&defaults, std::string(g_defaultConfigText, g_defaultConfigLength)));
    for (CCfgTree* tree : {&none, &defaults}) {
        // A fresh object for each tree keeps the second pass from seeing anything left by the
        // first.
        FUpstreamProxy proxy;
        proxy.Load(tree);
        for (u32 i = 0; i < FUpstreamProxy::kEntryCount; i++)
            EXPECT_EQ(proxy.Lookup(i, "www.example.com"), nullptr) << FUpstreamProxy::EntryName(i);
        EXPECT_EQ(proxy.GetExcludedDomains().count, 0u);
    }
    // The default text has the ports, only the hosts are missing.
    EXPECT_STREQ(defaults.GetPathStringF("", "internet/proxy/http_port"), "8080");
}

TEST(UpstreamProxyTest, ReloadReplacesEverything) {
    CCfgTree first, second;
    ASSERT_TRUE(LoadCfg(&first, ProxySection("http_host a.lan\nhttp_port 1\nauth_user u\n<excludedomains>\n"
                                             "example.com\n</excludedomains>\n")));
    ASSERT_TRUE(LoadCfg(&second, ProxySection("ftp_host b.lan\nftp_port 2\n")));
    FUpstreamProxy proxy;
    proxy.Load(&first);
    proxy.Load(&second);
    // "x.org" was never excluded, so null shows that the first configuration's HTTP proxy is gone.
    // The next check uses "example.com", which the first configuration did exclude, to show that
    // the domain list was replaced as well.
    EXPECT_EQ(proxy.Lookup(FUpstreamProxy::kHttp, "x.org"), nullptr);
    EXPECT_NE(proxy.Lookup(FUpstreamProxy::kFtp, "example.com"), nullptr);
    EXPECT_STREQ(proxy.GetEntry(FUpstreamProxy::kFtp).user, "");
}

}  // namespace

namespace {

// The upstream clients' lookup reads the current snapshot's settings.
TEST(UpstreamProxyTest, SnapshotLookupFollowsTheCurrentConfiguration) {
    FString_G host;
    host.SetCStr("www.example.com");
    FString_G excluded;
    excluded.SetCStr("intranet.example.org");
    UpstreamProxyEntry entry;
    // Start without a current snapshot, whatever ran before; the lookup must then answer false.
    ConfigSnapshot::SetCurrent(nullptr);
    EXPECT_FALSE(LookupSnapshotUpstreamProxy("http", host, &entry));

    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, ProxySection("http_host proxy.lan\nhttp_port 3128\nauth_user bob\nauth_pass pw\n"
                                        "<excludedomains>\nexample.org\n</excludedomains>\n")));
    // The snapshot serves as its own configuration tree here. LoadCfg only fills that tree, so the
    // proxy settings have to be read from it before the snapshot becomes current.
    s->upstreamProxy.Load(s);
    ConfigSnapshot::SetCurrent(s);
    ASSERT_TRUE(LookupSnapshotUpstreamProxy("http", host, &entry));
    EXPECT_STREQ(entry.host.CStr(), "proxy.lan");
    EXPECT_EQ(entry.port, 3128);
    EXPECT_STREQ(entry.user.CStr(), "bob");
    EXPECT_STREQ(entry.password.CStr(), "pw");
    // "intranet.example.org" is a subdomain of the excluded "example.org", so the entry that
    // worked for the other host is refused.
    EXPECT_FALSE(LookupSnapshotUpstreamProxy("http", excluded, &entry));  // excluded domain
    EXPECT_FALSE(LookupSnapshotUpstreamProxy("https", host, &entry));     // entry without a proxy
    EXPECT_FALSE(LookupSnapshotUpstreamProxy("gopher", host, &entry));    // no such entry

    // A reload without the section sends everything direct.
    ConfigSnapshot* next = new ConfigSnapshot();
    next->upstreamProxy.Load(next);
    ConfigSnapshot::SetCurrent(next);
    EXPECT_FALSE(LookupSnapshotUpstreamProxy("http", host, &entry));
    // Leaves no current snapshot behind for tests that run later.
    ConfigSnapshot::SetCurrent(nullptr);
}

}  // namespace
