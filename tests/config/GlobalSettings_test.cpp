/*
 * Checks how configuration text ends up in a snapshot's service mask and in the process-wide
 * g_globalSettings. Each test loads text into a tree, runs one of two FConfigManager apply
 * functions and compares the result with expected values. Because g_globalSettings outlives a
 * test, the fixture saves it beforehand, puts it back afterwards and resets the transparent-proxy
 * state of the network layer as well. Repeated Apply calls inside one test build on the same
 * struct, which the one-way switches depend on.
 */
#include "service/config/GlobalSettings.h"
#include "net/socket/NetEnvironment.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "service/config/FConfigManager.h"
#include "streams/CfgTreeSupport.h"

namespace {

// The mask starts as HTTP plus FTP, and a recognised keyword sets or clears its own bit: yes and 1
// set, no and 0 clear, in either case. Five extra services switched on therefore add the five bits
// of 0x7C, while "smtp true" changes nothing.
TEST(ServiceSwitchesTest, KeywordsAndDefaults) {
    struct Case {
        const char* services;  // body of <services>, null: no section
        u32 mask;
    };
    const Case cases[] = {
        {nullptr, SVC_HTTP | SVC_FTP},
        {"", SVC_HTTP | SVC_FTP},
        {"http off\nftp 0\n", SVC_HTTP},  // "off" is no keyword: the default
        {"http NO\nftp no\n", 0},
        {"smtp yes\npop3 1\nimap YES\nnntp 1\nsmtp_t yes\n", SVC_HTTP | SVC_FTP | 0x7C},
        {"smtp true\n", SVC_HTTP | SVC_FTP},
    };
    for (const Case& c : cases) {
        std::string text = c.services == nullptr ? "" : std::string("<SERVICES>\n") + c.services + "</SERVICES>\n";
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, text));
        EXPECT_EQ(FConfigManager::ApplyServiceSwitches(s), 1u);
        // SVC_ALWAYS is expected even where the row's mask is 0, so switching off both HTTP and
        // FTP still leaves those bits set.
        EXPECT_EQ(s->GetServiceMask(), c.mask | SVC_ALWAYS) << "services: " << (c.services ? c.services : "<none>");
        ConfigSnapshot::ReleaseRef(s);
    }
}

class GlobalSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { saved = g_globalSettings; }
    // Restoring the struct alone is not enough: applying settings also changes what
    // GetTproxyVersion and GetClientPortOffset report, and that state lives outside the saved
    // copy.
    void TearDown() override {
        g_globalSettings = saved;
        ApplyTproxySettings(false, false, true);
    }

    // ASSERT_TRUE needs a function returning void, and on failure it leaves only Apply, before the
    // settings are touched; the calling test then carries on.
    static void Apply(const std::string& text) {
        CCfgTree tree;
        ASSERT_TRUE(LoadCfg(&tree, text));
        FConfigManager::ApplyGlobalSettings(&tree);
    }

    GlobalSettings saved;
};

TEST_F(GlobalSettingsTest, MissingSectionsGiveTheirDefaults) {
    // These fields get values that differ from the defaults, so the checks prove that Apply writes
    // a default for a missing key instead of leaving the field as it was.
    g_globalSettings.threadsLimit = 1;
    g_globalSettings.ftpServerConnectTimeout = 1;
    g_globalSettings.scanningDisabled = 1;
    g_globalSettings.reportsEnabled = 1;
    g_globalSettings.reportsMaxSize = 1;
    Apply("");
    const GlobalSettings& g = g_globalSettings;
    EXPECT_EQ(g.ignoreCatTimeout, 900);
    EXPECT_EQ(g.ftpServerConnectTimeout, 10000);
    EXPECT_EQ(g.ftpServerResponseTimeout, 60000);
    EXPECT_EQ(g.httpSessionIdleTimeout, 0);
    EXPECT_EQ(g.idleSessionLimitHttpClient, 2000);
    EXPECT_EQ(g.threadsLimit, 10000);
    EXPECT_EQ(g.scanningDisabled, 0);
    EXPECT_EQ(g.disableExceptions, 0);
    EXPECT_EQ(g.sendChunkInterval, 10000);
    EXPECT_EQ(g.slowStreamBytes, 120);
    EXPECT_EQ(g.reportsEnabled, 0);
    EXPECT_EQ(g.reportsMaxSize, kReportsMinSize);
}

TEST_F(GlobalSettingsTest, ValuesAsGiven) {
    // Values pass through unclamped here: 0x10 is read as hexadecimal 16 and -3 stays -3. The
    // scanner's "enable no" is stored inverted, as scanningDisabled 1.
    Apply("snmp_stack_size yes\nignore_cat_timeout 0x10\n"
          "<ftp_proxy>\nserverConnect_Timeout 5\n</ftp_proxy>\n"
          "<http_proxy>\nserverResponse_POST_Timeout -3\nprotoDetect_Timeout 7\nthreads_limit 50\n</http_proxy>\n"
          "<scanner>\nenable no\ndisable_exceptions yes\n</scanner>\n"
          "<log>\nsockstats YES\n</log>\n<reports>\nenable yes\nmaxsize 1G\n</reports>\n");
    const GlobalSettings& g = g_globalSettings;
    EXPECT_EQ(g.snmpStackSize, 1);
    EXPECT_EQ(g.ignoreCatTimeout, 16);
    EXPECT_EQ(g.ftpServerConnectTimeout, 5);
    EXPECT_EQ(g.ftpServerResponseTimeout, 60000);
    EXPECT_EQ(g.httpServerResponsePostTimeout, -3);
    EXPECT_EQ(g.httpProtoDetectTimeout, 7);
    EXPECT_EQ(g.threadsLimit, 50);
    EXPECT_EQ(g.scanningDisabled, 1);
    EXPECT_EQ(g.disableExceptions, 1);
    EXPECT_EQ(g.sockStats, 1);
    EXPECT_EQ(g.reportsEnabled, 1);
    EXPECT_EQ(g.reportsMaxSize, 1ll << 30);
}

TEST_F(GlobalSettingsTest, ScannerChunkRateAndReportMinimum) {
    struct Case {
        const char* body;
        i32 interval;
        i32 bytes;
    };
    // The byte count fits whole thousands of the interval times the rate: 5000 and 100 give 5 *
    // 100 = 500. A missing or negative rate counts as 12, so 1500 gives 1 * 12 = 12, and an
    // interval of 0 falls back to 10000.
    const Case cases[] = {
        {"send_chunk_interval 5000\nslow_stream_rate 100\n", 5000, 500},
        {"send_chunk_interval 5000\n", 5000, 60},
        {"send_chunk_interval 0\nslow_stream_rate 3\n", 10000, 30},
        {"send_chunk_interval 1500\nslow_stream_rate -7\n", 1500, 12},
    };
    for (const Case& c : cases) {
        Apply(std::string("<scanner>\n") + c.body + "</scanner>\n");
        EXPECT_EQ(g_globalSettings.sendChunkInterval, c.interval) << c.body;
        EXPECT_EQ(g_globalSettings.slowStreamBytes, c.bytes) << c.body;
    }
    Apply("<reports>\nmaxsize 64M\n</reports>\n");
    // 64M is 67108864, below the minimum, so it is raised to 134217728.
    EXPECT_EQ(g_globalSettings.reportsMaxSize, 134217728);
}

TEST_F(GlobalSettingsTest, TransparentSwitchesMoveOneWay) {
    // Support is set by hand because the redirect key is read only when a support level is
    // present.
    g_globalSettings.tproxySupportLevel = 2;
    g_globalSettings.tproxyLevelKnown = 1;
    Apply("tproxy_by_redirect yes\n");
    EXPECT_EQ(g_globalSettings.tproxyByRedirect, 1);
    EXPECT_EQ(g_globalSettings.transparentSourcePortOffset, 32000);
    EXPECT_EQ(GetClientPortOffset(), 32000);
    Apply("tproxy_clientport_transpose no\ntproxy_ignore yes\n");
    EXPECT_EQ(g_globalSettings.transparentSourcePortOffset, 0);
    EXPECT_EQ(g_globalSettings.tproxySupportLevel, 0);
    // The network layer follows: no transparent binding, no port offset.
    EXPECT_EQ(GetTproxyVersion(), 0);
    EXPECT_EQ(GetClientPortOffset(), 0);
    // A later configuration that says the opposite restores nothing.
    Apply("tproxy_clientport_transpose yes\ntproxy_ignore no\ntproxy_by_redirect no\n");
    EXPECT_EQ(g_globalSettings.transparentSourcePortOffset, 0);
    EXPECT_EQ(g_globalSettings.tproxySupportLevel, 0);
    EXPECT_EQ(g_globalSettings.tproxyByRedirect, 1);

    // Without detected support the redirect mode is not read.
    g_globalSettings.tproxyByRedirect = 0;
    // The support level is still 0 from the earlier tproxy_ignore, as Apply never raised it again,
    // so this "yes" has no effect.
    Apply("tproxy_by_redirect yes\n");
    EXPECT_EQ(g_globalSettings.tproxyByRedirect, 0);
}

}  // namespace
