/*
 * Tests the built-in factory configuration at three levels: its raw bytes, the tree parsed from
 * it, and a full load by the configuration manager. Every test starts from the same string, built
 * from the global text and its length. The byte tests fix the line format and tie the text to
 * config/vigilox.conf, so an edit to one must be made in the other. The tree test looks up chosen
 * paths, and the last test writes the text into a temporary installation and loads it there.
 */
#include "config/DefaultConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConfigTestSupport.h"
#include "streams/CfgTreeSupport.h"
#include "support/SourceDir.h"

namespace {

std::string DefaultText() { return std::string(g_defaultConfigText, g_defaultConfigLength); }

TEST(DefaultConfigTest, TextFormat) {
    const std::string text = DefaultText();
    // strlen stops at the first NUL, so equality shows that the text holds none and that the
    // length leaves out the terminator.
    EXPECT_EQ(strlen(g_defaultConfigText), g_defaultConfigLength);
    EXPECT_EQ(text.rfind("# configuration file for ZORVEK Kestrane\r\n", 0), 0u);
    size_t lines = 0;
    // Each pass takes one line and moves pos behind its CR LF: "a\r\nb\r\n" gives pos 0, 3 and 6,
    // which is the size and ends the loop. The count in the messages starts at 0.
    for (size_t pos = 0; pos < text.size(); lines++) {
        const size_t end = text.find("\r\n", pos);
        // Must stop the test: npos + 2 wraps around to 1, and the loop would start over without
        // end.
        ASSERT_NE(end, std::string::npos) << "last line without CR LF";
        const std::string line = text.substr(pos, end - pos);
        // The search above matches only the pair, so a lone LF or CR stays inside the line and is
        // found here.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in line " << lines;
        EXPECT_EQ(line.find('\r'), std::string::npos) << "bare CR in line " << lines;
        EXPECT_EQ(line.rfind("  ", 0), std::string::npos) << "blank indentation in line " << lines << ": " << line;
        pos = end + 2;
    }
}

TEST(DefaultConfigTest, InstalledFileEqualsBuiltInText) {
    EXPECT_EQ(filetest::ReadFile(VxSourcePath("config/vigilox.conf")), DefaultText());
}

TEST(DefaultConfigTest, ValuesAndNesting) {
    CCfgTree tree;
    CCfgLoadError error{};
    ASSERT_TRUE(LoadCfg(&tree, DefaultText(), &error)) << "line " << error.line << ": " << error.reason;
    struct Case {
        const char* path;
        const char* value;
    };
    // "<missing>" is the fallback passed to the lookup, so that row expects no value, while a row
    // with "" expects an empty one. Quotes in the file stay part of titles and section names.
    const Case cases[] = {
        {"tmppath", "tmp/"},
        {"storepath", "store/"},
        {"quarantinepath", "quarantine/"},
        {"cluster/enable", "no"},
        {"cluster/members", ""},
        {"log/log_global/maxsize", "10M"},
        {"log/log_global/path", "log/global"},
        {"log/log_mail/maxdirsize", "2G"},
        {"log/log_debug/path", "log/debug"},
        {"reports/maxsize", "128M"},
        {"reports/http_overview/title", "\"HTTP Overview\""},
        {"reports/http_overview/filter/flag",
         "notinfected, infected, url, urlcat, country, continent, contenttype, permissionset, transferlimit"},
        {"reports/smtp_overview/filter/direction", "all"},
        {"reports/smtp_overview/filter/flag", "spf,grey,spam,pspam,ham"},
        {"internet/proxy/https_port", "8080"},
        {"services/smtp_t", "no"},
        {"webapi_server/listen", "443"},
        {"ftp_proxy/ftp_port", "2100"},
        {"smtp/path", "mail"},
        {"smtp/receive/greylist/timeout", "21600"},
        {"smtp/send/retrytimes", "5,10,30,60"},
        {"smtp/scansettings/simplescan/virusfilter/warningtext", "ZORVEK Kestrane found a virus in your email"},
        {"smtp/scansettings/example/virusfilter/insertwarning", "no"},
        {"smtp/scansettings/example/spamfilter/p_subject_tag", "*****POSSIBLE SPAM*****"},
        {"smtp/scansettings/example/spamfilter/spamrules/001/result", "always"},
        {"pop3_proxy/scanner_rule", "example"},
        {"smtp_proxy/smtp_server_port", "25"},
        {"access/lockpage/datacollector/forms/form1/fields/000", "name \"Name\" mandatory"},
        {"access/browser_lists/msie_6.0_xpsp2/000",
         "\"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)\""},
        {"access/networks/000", "127.0.0.0/8 allow set permission_all"},
        {"access/networks/003", "192.168.0.0/16 allow set permission_all"},
        {"access/permissions/permission_example/mz_filebad", "inherit"},
        {"wccp/redirection_type", "gre"},
        {"remotemanager/user_root/rights", "read,write"},
        {"remotemanager/ip", "127.0.0.1"},
        {"remotemanager/allowip", ""},
        {"remotemanager/user_root/allowip", "127.0.0.1"},
        {"remotemanager/user_root/auth", "system"},
        {"alerts/\"alert log\"/event", "update,virusfound,lowdiskspace"},
        {"autoupdate/enableautoupdate", "no"},
        {"autoupdate/webserver", "<missing>"},
    };
    // The path goes in as an argument, so a percent sign in it would not be read as a format.
    for (const Case& c : cases) EXPECT_STREQ(tree.GetPathStringF("<missing>", "%s", c.path), c.value) << c.path;
    // Sections that exist without entries.
    for (const char* path : {"autoreporting", "internet/proxy/excludedomains", "smtp/routes", "access/url_lists",
                             "access/permissions/permission_all/urls", "wccp/routers", "messenger",
                             "access/lockpage/datacollector/forms/form2"}) {
        CCfgTree* section = tree.GetSubTree(path);
        ASSERT_NE(section, nullptr) << path;
        EXPECT_EQ(section->GetCount(), 0u) << path;
    }
    // No built-in password: root's comes from vxpasswd.
    EXPECT_STREQ(tree.GetPathStringF("<missing>", "remotemanager/user_root/passwd"), "<missing>");
}

class DefaultConfigLoadTest : public configtest::InstallDirTest {};

// The factory text loads as it stands: no message, HTTP and FTP only, and
// the working directories it names are made.
TEST_F(DefaultConfigLoadTest, LoadsWithoutMessage) {
    // Written without WriteMain, which would put the LOG sections of the base text in front.
    WriteConf("vigilox.conf", DefaultText());
    WriteConf("local.conf", "hostname gw.example.test\n");
    // SetUp has already made these directories; with tmp gone, the check at the end shows that the
    // load makes them.
    std::filesystem::remove_all(dir + "/tmp");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    // Searches for "ERROR" instead of expecting an empty text, because the load reports the
    // directories it creates in the same message.
    EXPECT_EQ(std::string(manager.GetMessageText()).find("ERROR"), std::string::npos) << manager.GetMessageText();
    ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
    // Compares the whole mask, so one more service switched on in the factory text fails here.
    EXPECT_EQ(s->GetServiceMask(), SVC_ALWAYS | SVC_HTTP | SVC_FTP);
    EXPECT_EQ(s->wccp.enabled, 0);
    EXPECT_EQ(s->wccp.redirectionType, WccpSettings::kGre);
    ConfigSnapshot::ReleaseRef(s);
    for (const char* d : {"tmp/mail", "tmp/scan", "tmp/sigqa", "store", "quarantine", "mail/out", "log/global"})
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + d)) << d;
}

}  // namespace
