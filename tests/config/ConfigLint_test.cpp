#include "service/config/ConfigLint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/DefaultConfig.h"
#include "streams/FileTestUtil.h"
#include "support/SourceDir.h"

namespace {

namespace fs = std::filesystem;

// The warnings of one file, empty when it draws none.
std::string Lint(const std::string& path) {
    FString warnings;
    LintConfigFile(path.c_str(), warnings);
    return std::string(warnings.CStr());
}

class ConfigLintTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxlint_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string LintText(const std::string& text) const {
        const std::string path = dir + "/test.conf";
        filetest::WriteFile(path, text);
        return Lint(path);
    }

    std::string dir;
};

// No false alarms: the factory configuration, every configuration file of
// the source tree and the configurations that the tests' installations
// write draw no warning.
TEST_F(ConfigLintTest, KnownConfigurationsDrawNoWarning) {
    EXPECT_EQ(LintText(std::string(g_defaultConfigText, g_defaultConfigLength)), "");

    std::vector<std::string> files;
    for (const char* top : {"config", "tests"})
        for (const auto& entry : fs::recursive_directory_iterator(VxSourcePath(top)))
            if (entry.is_regular_file() && entry.path().extension() == ".conf") files.push_back(entry.path());
    // The factory file and the web API's sample configurations at least.
    ASSERT_GE(files.size(), 4u);
    for (const std::string& file : files) EXPECT_EQ(Lint(file), "") << file;

    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"the configuration tests' base", configtest::BaseText()},
        {"the installations' local.conf", "hostname gw.example.test\n"},
        // Settings that program tests write beyond the factory file.
        {"time-outs and front ends",
         "<HTTP_PROXY>\nHTTP_ADDR 127.0.0.1\nHTTP_PORT 8080\nlisten 127.0.0.1:3128\nthreads_limit 64\n"
         "serverConnect_Timeout 2000\nserverResponse_Timeout 5000\nrequestHeader_Timeout 3000\n"
         "frontend_addresses 127.0.0.2\ntproxy_toggle_admins 127.0.0.1\nrealm test\nadd_XForwardedFor yes\n"
         "<SCIP>\nenable no\nauth no\noutbound_ip 0\noutbound_port 0\n</SCIP>\n</HTTP_PROXY>\n"
         "<FTP_PROXY>\nFTP_ADDR 127.0.0.1\nFTP_PORT 2100\nserverResponse_Timeout 3000\ncache_TTL_File 60\n"
         "</FTP_PROXY>\n"},
        {"mail relay and proxies",
         "<SMTP>\npath mail\n<RECEIVE>\nip 127.0.0.1\nport 2525\nmax_size 1048576\nmax_rcpts 10\n"
         "<GREYLIST>\nMINLASTSEEN 1\n<IGNORE>\n127.0.0.1\n</IGNORE>\n</GREYLIST>\n</RECEIVE>\n"
         "<SEND>\nretrytimes 1,1\nreport5XXtosender yes\ndns1 127.0.0.1\n</SEND>\n<CHECK>\ndeliverunscanned no\n</CHECK>\n"
         "<ROUTES>\n000 @example.test simplescan STATIC 127.0.0.1:2526\ndefault * simplescan MX\n</ROUTES>\n"
         "<SCANSETTINGS>\n<simplescan>\n<spamfilter>\nenable yes\n<antispam>\nrblcheck no\n</antispam>\n"
         "<spamrules>\n<001>\nfield subject\nvalue x\nresult always\n</001>\n</spamrules>\n</spamfilter>\n"
         "<virusfilter>\n<quarantine_store>\npath q\n</quarantine_store>\n</virusfilter>\n</simplescan>\n"
         "</SCANSETTINGS>\n</SMTP>\n"
         "<POP3_PROXY>\nPOP3_PORT 1110\nPOP3_SERVER 127.0.0.1\nPOP3_SERVER_PORT 1111\nALLOWED_SERVERS 127.0.0.1\n"
         "timeoutprevention 5\n</POP3_PROXY>\n"},
        {"logs, users and updates",
         "tproxy_ignore yes\ncoredumps no\n<LOG>\nsockstats yes\n<LOG_GLOBAL>\npath log/global\ntypes ALERT,WARN,DBG\n"
         "<SYSLOG>\nhostname 127.0.0.1\n</SYSLOG>\n</LOG_GLOBAL>\n<LOG_DEBUG>\nenable yes\nmaxsize 1M\n</LOG_DEBUG>\n</LOG>\n"
         "<REMOTEMANAGER>\nPORT 15640\nIP 127.0.0.1\nAUTH_MODE internal_user\ncluster_cafile conf/ca.pem\n"
         "<USER_admin>\nAUTH system\nRIGHTS read\nALLOWIP 127.0.0.1\n</USER_admin>\n</REMOTEMANAGER>\n"
         "<AUTOUPDATE>\nWEBSERVER http://127.0.0.1:1\nENABLEAUTOUPDATE yes\nbinaryupdate modulesonly\n</AUTOUPDATE>\n"
         "<ZORVEKUDB>\nudb_enable yes\n<PATHS>\n<a>\n000 x\n</a>\n</PATHS>\n</ZORVEKUDB>\n"
         "<ACCESS>\n<NETWORKS>\n000 127.0.0.0/8 allow set p\n<GROUPS>\n<lan>\n000 127.0.0.1\n</lan>\n</GROUPS>\n"
         "</NETWORKS>\n<LOCKPAGE>\n<FORMS>\n<f>\nmail_subject s\n<fields>\n000 a \"A\"\n</fields>\n</f>\n</FORMS>\n"
         "</LOCKPAGE>\n</ACCESS>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(LintText(c.text), "") << c.what;
}

// Each kind of value the table knows, accepted and refused, in one section.
// The loader keeps the first value of a key: a second one in the same
// section, also in the section opened again or written in another case, is
// named with both lines.
TEST_F(ConfigLintTest, AKeySetTwiceNamesBothLines) {
    const std::string path = dir + "/test.conf";
    EXPECT_EQ(LintText("<SERVICES>\nsmtp yes\nhttp yes\n</SERVICES>\n<SERVICES>\nSMTP no\n</SERVICES>\n"),
              "Config-file '" + path + "' line 6: section 'SERVICES', key 'SMTP': set again (line 2 sets it first) "
              "- keep one of the two lines\n");
    // A bare switch that the factory file writes bare, in a report of the
    // administrator's own name, is its default; the same key set again is not.
    EXPECT_EQ(LintText("<REPORTS>\n<mine>\n<FILTER>\nhourly\n</FILTER>\n</mine>\n</REPORTS>\n"), "");
    EXPECT_EQ(LintText("<REPORTS>\n<mine>\n<FILTER>\nhourly\nhourly yes\n</FILTER>\n</mine>\n</REPORTS>\n"),
              "Config-file '" + path + "' line 5: section 'REPORTS/mine/FILTER', key 'hourly': set again (line 4 sets "
              "it first) - keep one of the two lines\n");
    // The same key in two sections is two keys.
    EXPECT_EQ(LintText("<SMTP>\n<ROUTES>\n000 @a.test simplescan MX\n</ROUTES>\n</SMTP>\n<ACCESS>\n<NETWORKS>\n"
                       "000 127.0.0.1/32 deny\n</NETWORKS>\n</ACCESS>\n")
                  .find("set again"),
              std::string::npos);
}

TEST_F(ConfigLintTest, ValuesAreCheckedByTheirKeysType) {
    struct Case {
        const char* section;
        const char* line;
        const char* problem;  // null: no warning
    };
    const Case cases[] = {
        {"SERVICES", "smtp 1", nullptr},
        {"SERVICES", "smtp true", "not yes or no - the value read is 'true'\n"},
        {"SERVICES", "http maybe", "not yes or no - the value read is 'maybe'\n"},
        // No comments after a value: the whole rest of the line is the value,
        // which the refusal shows.
        {"SERVICES", "smtp yes # mail on",
         "not yes or no - the value read is 'yes # mail on' ('#' starts a comment only at the start of a line)\n"},
        // A long value is shown by its first 64 bytes.
        {"SERVICES", "smtp 0123456789012345678901234567890123456789012345678901234567890123456789",
         "not yes or no - the value read is '0123456789012345678901234567890123456789012345678901234567890123...'\n"},
        {"SCANNER", "enable on", nullptr},
        {"SCANNER", "enable maybe", "not yes or no - the value read is 'maybe'\n"},
        {"SCANNER", "scan_threads 0x10", nullptr},
        {"SCANNER", "scan_threads 4 threads", "not a whole number"},
        // Counts that the readers' unsigned reading would wrap around.
        {"SCANNER", "scan_threads 2147483647", nullptr},
        {"SCANNER", "scan_threads 0x7FFFFFFF", nullptr},
        {"SCANNER", "scan_threads 2147483648",
         "not a whole number from 0 to 2147483647 - the value read is '2147483648'\n"},
        {"SCANNER", "scan_threads -1", "not a whole number from 0 to 2147483647 - the value read is '-1'\n"},
        {"SCANNER", "scan_threads 000000000000010", nullptr},
        {"REPORTS", "maxsize 128M", nullptr},
        {"REPORTS", "maxsize 2GB", nullptr},
        {"REPORTS", "maxsize 12X", "not a size"},
        // Sizes that would wrap around to a small one, or to 0.
        {"REPORTS", "maxsize 8388607T", nullptr},
        {"REPORTS", "maxsize 8388608T", "a size too large (more than 8 exabytes) - the value read is '8388608T'\n"},
        {"REPORTS", "maxsize 18446744073709551616", "a size too large"},
        {"REPORTS", "maxsize 8796093022207", nullptr},
        {"REPORTS", "maxsize 8796093022208", "a size too large"},
        {"REMOTEMANAGER", "PORT 65535", nullptr},
        {"REMOTEMANAGER", "PORT 65536", "not a port"},
        {"REMOTEMANAGER", "PORT -25", "not a port"},
        // Numbers are read as decimal or, after "0x", hexadecimal.
        {"REMOTEMANAGER", "PORT 0x3D0F", nullptr},
        {"REMOTEMANAGER", "IP 127.0.0.1", nullptr},
        {"REMOTEMANAGER", "IP localhost", "not an IPv4 address"},
        {"REMOTEMANAGER", "AUTH_MODE LDAP_GROUP", nullptr},
        {"REMOTEMANAGER", "AUTH_MODE ldap", "not one of internal_user, ldap_group - the value read is 'ldap'\n"},
        // An empty value stands for the default, as the factory file has it;
        // a bare switch or choice only where the factory file writes it so
        // ("smtp" alone would read as "no", "mz_filebad" alone as "no").
        {"REMOTEMANAGER", "PORT", nullptr},
        {"SERVICES", "smtp", "no value - write yes or no\n"},
        {"SCANNER", "mz_filebad", "no value - write yes or no\n"},
        {"REMOTEMANAGER", "AUTH_MODE", "no value - write one of internal_user, ldap_group\n"},
        {"WCCP", "ip_address", nullptr},
        {"WCCP", "redirection_type layer3", "not one of gre, layer2 - the value read is 'layer3'\n"},

        {"WCCP", "Service_Groups http", nullptr},
    };
    for (const Case& c : cases) {
        const std::string section = c.section;
        const std::string text = "<" + section + ">\n" + c.line + "\n</" + section + ">\n";
        const std::string warnings = LintText(text);
        if (c.problem == nullptr) {
            EXPECT_EQ(warnings, "") << c.line;
            continue;
        }
        const std::string key = std::string(c.line).substr(0, std::string(c.line).find(' '));
        const std::string head =
            "Config-file '" + dir + "/test.conf' line 2: section '" + section + "', key '" + key + "': " + c.problem;
        EXPECT_EQ(warnings.rfind(head, 0), 0u) << c.line << "\n" << warnings;
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    }
    // Choices of words, with their words named.
    const std::string file = "Config-file '" + dir + "/test.conf' line 3: section ";
    EXPECT_EQ(LintText("<LOG>\n<LOG_PROXY>\noverflow zip\ntimespan month\n</LOG_PROXY>\n</LOG>\n"),
              file + "'LOG/LOG_PROXY', key 'overflow': not one of trimfile, savebak - the value read is 'zip'\n" +
                  "Config-file '" + dir + "/test.conf' line 4: section 'LOG/LOG_PROXY', key 'timespan': not one of "
                  "day, week - the value read is 'month'\n");
    EXPECT_EQ(LintText("<SMTP>\n<SCANSETTINGS>\n<strict>\n<spamfilter>\n<spamrules>\n<r1>\nresult sometimes\n"
                       "</r1>\n</spamrules>\n</spamfilter>\n</strict>\n</SCANSETTINGS>\n</SMTP>\n"),
              "Config-file '" + dir + "/test.conf' line 7: section 'SMTP/SCANSETTINGS/strict/spamfilter/spamrules/r1', "
              "key 'result': not one of never, possible, always - the value read is 'sometimes'\n");
    // The mail scan settings' switches read only as words: 1 is not yes
    // there, where the same 1 switches the virus filter on.
    EXPECT_EQ(LintText("<SMTP>\n<SCANSETTINGS>\n<strict>\n<attachmentfilter>\nenable 1\nenablewarning 0\n"
                       "savetoquarantine yes\n</attachmentfilter>\n<virusfilter>\nenable 1\nmz_filebad 1\n"
                       "</virusfilter>\n</strict>\n</SCANSETTINGS>\n</SMTP>\n"),
              "Config-file '" + dir + "/test.conf' line 5: section 'SMTP/SCANSETTINGS/strict/attachmentfilter', "
              "key 'enable': not the word yes or no - the value read is '1'\n" +
                  "Config-file '" + dir + "/test.conf' line 11: section 'SMTP/SCANSETTINGS/strict/virusfilter', "
                  "key 'mz_filebad': not the word yes or no - the value read is '1'\n");
}

// Warnings and refusals go apart when the caller asks: names nobody reads
// are warnings of a load that goes on, values that do not parse refuse it.
TEST_F(ConfigLintTest, RefusalsAreToldApartFromWarnings) {
    const std::string path = dir + "/test.conf";
    filetest::WriteFile(path, "<SERVICES>\nsmtpp yes\nsmtp on\n</SERVICES>\n<SMTP>\n<RECEIVE>\nport 99999\n");
    FString warnings, errors;
    u32 refused = 0;
    EXPECT_EQ(LintConfigFile(path.c_str(), warnings, &errors, &refused), 1u);
    EXPECT_EQ(refused, 4u);
    const std::string file = "Config-file '" + path + "' line ";
    EXPECT_EQ(std::string(warnings.CStr()),
              file + "2: section 'SERVICES', key 'smtpp': unknown key - no service of this name\n");
    // Sections left open at the end: the file may have been cut short.
    EXPECT_EQ(std::string(errors.CStr()),
              file + "3: section 'SERVICES', key 'smtp': not yes or no - the value read is 'on'\n" + file +
                  "7: section 'SMTP/RECEIVE', key 'port': not a port (0 to 65535) - the value read is '99999'\n" + file +
                  "7: section 'SMTP/RECEIVE': section opened at line 6 is not closed - add </RECEIVE> where it ends\n" +
                  file + "7: section 'SMTP': section opened at line 5 is not closed - add </SMTP> where it ends\n");
}

}  // namespace
