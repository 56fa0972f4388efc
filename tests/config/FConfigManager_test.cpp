#include "service/config/FConfigManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/DefaultConfig.h"
#include "service/config/GlobalSettings.h"

namespace {

namespace fs = std::filesystem;
using configtest::InstallDirTest;

class ConfigManagerTest : public InstallDirTest {};

TEST_F(ConfigManagerTest, LoadsMainFileWithoutLocalFile) {
    WriteMain("<SERVICES>\npop3 yes\n</SERVICES>\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedMain);
    EXPECT_STREQ(manager.GetMessageText(), "");
    EXPECT_EQ(manager.notifications, 1);
    EXPECT_FALSE(manager.IsFirstLoad());

    ConfigSnapshot* s = FConfigManager::AcquireSnapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetServiceMask(), SVC_ALWAYS | SVC_HTTP | SVC_FTP | SVC_POP3);
    EXPECT_STREQ(s->hostName.CStr(), "gw.example.test");
    EXPECT_FALSE(s->restartRequired);
    EXPECT_EQ(s->warningCount, 0);
    ConfigSnapshot::ReleaseRef(s);
    EXPECT_STREQ(manager.GetConfigFileName(), Conf("vigilox.conf").c_str());
}

TEST_F(ConfigManagerTest, LocalFileOverridesSingleKeys) {
    WriteMain("<HTTP_PROXY>\nhttp_port 8080\nhttp_addr 10.0.0.1\n</HTTP_PROXY>\ntmppath tmp/\n");
    WriteConf("local.conf", "<http_proxy>\nHTTP_PORT 3128\n</http_proxy>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    EXPECT_EQ(Current("http_proxy/http_port"), "3128");
    EXPECT_EQ(Current("http_proxy/http_addr"), "10.0.0.1");
    EXPECT_EQ(Current("tmppath"), "tmp/");
}

// A local.conf that does not parse would drop its lines after the error:
// the load fails (the backup would read it too), the settings stay.
TEST_F(ConfigManagerTest, BrokenLocalFileFailsTheLoadAndKeepsTheSettings) {
    WriteMain("coredumps_compress_to main\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    WriteConf("vigilox.conf~", "coredumps_compress_to backup\n");
    WriteMain("coredumps_compress_to new\n");
    WriteConf("local.conf", "<UNCLOSED\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    // What stopped the load comes first.
    EXPECT_EQ(std::string(manager.GetMessageText()), "Config-file '" + Conf("local.conf") +
                                                         "' line 1: section line without '>'\nFailed to parse config-file '" +
                                                         Conf("local.conf") + "'");
    EXPECT_EQ(Current("coredumps_compress_to"), "main");
}

// A local.conf setting that fails the load would fail the backup's attempt
// too (it is read with the same local.conf): the backup is not tried, the
// lines each name their file and line, the line that failed the load comes
// before the warnings of lines that did not, and the settings in force stay.
TEST_F(ConfigManagerTest, LocalSettingThatFailsIsNamedOnLinesOfTheirOwnWithoutTheBackup) {
    WriteMain("coredumps_compress_to main\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    WriteConf("vigilox.conf~", configtest::BaseText() + "coredumps_compress_to backup\n");
    WriteConf("local.conf", "hostnam x\ntmppath ../outside/\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    const std::string named = "Config-file '" + Conf("local.conf") +
                              "' line 2: ERROR: Invalid path '../outside/' (specified via option 'tmppath')\n";
    const std::string warning =
        "Config-file '" + Conf("local.conf") + "' line 1: section '', key 'hostnam': unknown key - it is not used\n";
    EXPECT_EQ(std::string(manager.GetMessageText()),
              named + warning);
    EXPECT_EQ(Current("coredumps_compress_to"), "main");
}

// Every way the main file can fail, with an intact backup: the backup is
// loaded (result 1), the modules are notified, and the message text tells
// what happened in the main file's words.
TEST_F(ConfigManagerTest, BackupReplacesBrokenMainFile) {
    struct Case {
        const char* name;
        const char* main;  // null: no main file
        std::string message;
    };
    const std::string mainPath = Conf("vigilox.conf");
    const Case cases[] = {
        {"missing", nullptr,
         "Failed to open config-file '" + mainPath + "' for reading\nTrying to use backup-configuration instead."},
        {"empty", "", "Failed to parse config-file '" + mainPath + "'\nTrying to use backup-configuration instead."},
        {"syntax", "<SECTION\n",
         "Config-file '" + mainPath + "' line 1: section line without '>'\nFailed to parse config-file '" + mainPath +
             "'\nTrying to use backup-configuration instead."},
        // The option's line is named; the service goes on (with the backup).
        {"tmppath", "hostname h.test\ntmppath ../outside/\n",
         "Config-file '" + mainPath + "' line 2: ERROR: Invalid path '../outside/' (specified via option 'tmppath')\n"
         "\nTrying to use backup-configuration instead."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mainPath);
        if (c.main != nullptr) filetest::WriteFile(mainPath, c.main);
        WriteConf("vigilox.conf~", configtest::BaseText() + "coredumps_compress_to backup\n");
        manager.notifications = 0;
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedBackup);
        EXPECT_EQ(std::string(manager.GetMessageText()), c.message);
        EXPECT_EQ(manager.notifications, 1);
        EXPECT_EQ(Current("coredumps_compress_to"), "backup");
        EXPECT_NE(filetest::ReadFile(dir + "/log/global/vxlogfile.log")
                      .find("Config: backup-configuration '" + mainPath + "~' is in force"),
                  std::string::npos);
        ConfigSnapshot::SetCurrent(nullptr);
    }
}

TEST_F(ConfigManagerTest, FailedReloadKeepsPreviousSnapshotAndHolders) {
    WriteMain("gen 1\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    ConfigSnapshot* held = ConfigSnapshot::AcquireCurrent();
    const u64 liveBefore = ConfigSnapshot::GetLiveCount();

    WriteConf("vigilox.conf", "<BROKEN\n");
    manager.notifications = 0;
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_EQ(std::string(manager.GetMessageText()),
              "Config-file '" + Conf("vigilox.conf") + "' line 1: section line without '>'\nFailed to parse config-file '" +
                  Conf("vigilox.conf") +
                  "'\nTrying to use backup-configuration instead.\nBackup-configuration not present or unable to open");
    EXPECT_EQ(manager.notifications, 0);
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), liveBefore);
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    EXPECT_EQ(current, held);
    ConfigSnapshot::ReleaseRef(current);

    // A successful reload swaps; the holder still reads its old values and
    // the old snapshot goes with the holder's release, not at the reload.
    WriteMain("gen 2\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain);
    EXPECT_EQ(Current("gen"), "2");
    EXPECT_STREQ(held->GetString("gen", ""), "1");
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), liveBefore + 1);
    ConfigSnapshot::ReleaseRef(held);
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), liveBefore);
}

TEST_F(ConfigManagerTest, OverrideFileNeverFallsBack) {
    WriteMain("gen main\n");
    WriteConf("vigilox.conf~", configtest::BaseText() + "gen backup\n");
    manager.Update();
    ASSERT_EQ(Current("gen"), "main");

    const std::string upload = dir + "/upload.conf";
    const std::string base = configtest::BaseText();
    const size_t baseLines = static_cast<size_t>(std::count(base.begin(), base.end(), '\n'));
    struct Case {
        const char* name;
        const char* text;  // null: the file does not exist
        std::string message;
    };
    const Case cases[] = {
        {"unparseable", "<BROKEN\n",
         "Config-file '" + upload + "' line " + std::to_string(baseLines + 1) +
             ": section line without '>'\nFailed to parse config-file '" + upload + "'"},
        {"missing", nullptr, "Failed to open config-file '" + upload + "' for reading"},
        {"bad path", "storepath \n",
         "Config-file '" + upload + "' line 16: ERROR: Invalid path '' (specified via option 'storepath')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(upload);
        if (c.text != nullptr) filetest::WriteFile(upload, configtest::BaseText() + c.text);
        manager.SetOverrideFile(upload.c_str());
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
        EXPECT_EQ(std::string(manager.GetMessageText()), c.message);
        EXPECT_EQ(Current("gen"), "main");
    }

    // Used once: a good upload loads, and the next load reads the main file.
    filetest::WriteFile(upload, configtest::BaseText() + "gen upload\n");
    manager.SetOverrideFile(upload.c_str());
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedMain);
    EXPECT_EQ(Current("gen"), "upload");
    manager.Update();
    EXPECT_EQ(Current("gen"), "main");
}

// The steps that other subsystems fill: an access-control failure tries the
// backup, a missing report template fails without it, warnings add up.
TEST_F(ConfigManagerTest, ComponentStepsDecideTheOutcome) {
    WriteMain("coredumps_compress_to main\n");
    WriteConf("vigilox.conf~", configtest::BaseText() + "coredumps_compress_to backup\n");

    static int accessResult;
    static bool templateFound;
    g_configLoadHooks.initAccessControl = [](ConfigSnapshot* s, FString& messages) {
        messages.AppendFormat("acl(%s)", s->GetString("coredumps_compress_to", "?"));
        return strcmp(s->GetString("coredumps_compress_to", ""), "main") == 0 ? accessResult : 1;
    };
    g_configLoadHooks.loadReportTemplate = [](ConfigSnapshot*, FString& messages) {
        if (!templateFound) messages.AppendCString("Report template not found");
        return templateFound;
    };

    struct Case {
        int access;
        bool found;
        unsigned result;
        const char* origin;
        int warnings;
    };
    const Case cases[] = {
        {1, true, FConfigManager::kLoadedMain, "main", 0},
        {3, true, FConfigManager::kLoadedMain, "main", 2},
        {0, true, FConfigManager::kLoadedBackup, "backup", 0},
        {1, false, FConfigManager::kLoadFailed, "<no snapshot>", 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        ConfigSnapshot::SetCurrent(nullptr);
        accessResult = c.access;
        templateFound = c.found;
        manager.Update();
        EXPECT_EQ(manager.GetResult(), c.result) << manager.GetMessageText();
        EXPECT_EQ(Current("coredumps_compress_to"), c.origin);
        if (ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent()) {
            EXPECT_EQ(s->warningCount, c.warnings);
            ConfigSnapshot::ReleaseRef(s);
        }
    }
    // No service at all would skip the access-control step; the fixed bits
    // keep the mask non-zero, so it always runs.
    EXPECT_NE(std::string(manager.GetMessageText()).find("acl(main)"), std::string::npos);
}

TEST_F(ConfigManagerTest, ThrowingStepFailsWithoutBackup) {
    WriteMain("coredumps_compress_to main\n");
    manager.Update();
    ASSERT_EQ(Current("coredumps_compress_to"), "main");
    const u64 live = ConfigSnapshot::GetLiveCount();
    WriteConf("vigilox.conf~", configtest::BaseText() + "coredumps_compress_to backup\n");
    g_configLoadHooks.loadCertificates = [](ConfigSnapshot*) { throw FX_NoMem(); };
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_STREQ(manager.GetMessageText(), "Out of memory");
    EXPECT_EQ(Current("coredumps_compress_to"), "main");
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), live);
}

TEST_F(ConfigManagerTest, SmtpSettingsOnlyWithAMailService) {
    static int calls;
    calls = 0;
    g_configLoadHooks.loadSmtpSettings = [](ConfigSnapshot*, FString& messages) {
        calls++;
        messages.AppendCString("SMTP settings broken");
        return false;
    };
    WriteMain("<services>\nhttp yes\n</services>\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedMain);
    EXPECT_EQ(calls, 0);
    WriteMain("<services>\npop3 yes\n</services>\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_EQ(calls, 1);  // no backup file: one attempt
}

TEST_F(ConfigManagerTest, ProcessSettingsChangeOnlyWithAnInstall) {
    WriteMain("<http_proxy>\nthreads_limit 123\n</http_proxy>\n<reports>\nmaxsize 256M\n</reports>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    EXPECT_EQ(g_globalSettings.threadsLimit, 123);
    EXPECT_EQ(g_globalSettings.reportsMaxSize, 256 << 20);

    // Fails after the point where the settings are read.
    WriteMain("<http_proxy>\nthreads_limit 456\n</http_proxy>\nquarantinepath ..\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_EQ(g_globalSettings.threadsLimit, 123);
    EXPECT_EQ(g_globalSettings.reportsMaxSize, 256 << 20);
}

TEST_F(ConfigManagerTest, WorkingDirectoriesAreCreated) {
    fs::remove_all(dir + "/tmp");
    fs::remove_all(dir + "/mail");
    WriteMain("<services>\nsmtp yes\n</services>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain);
    // Missing directories of a fresh tree are no warning: one line names
    // them all.
    const std::string expected = "Created directories: tmp/ tmp/mail/ tmp/scan/ tmp/sigqa/ mail/in/ mail/scan/ mail/out/\n";
    EXPECT_EQ(std::string(manager.GetMessageText()), expected);
    // The global log, set up by this first load, tells the same as information.
    const std::string log = filetest::ReadFile(dir + "/log/global/vxlogfile.log");
    EXPECT_NE(log.find("Config: Created directories: tmp/ tmp/mail/"), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
    for (const char* d : {"conf/certs", "tmp", "tmp/mail", "tmp/scan", "tmp/sigqa", "store", "quarantine", "mail/in",
                          "mail/scan", "mail/out"})
        EXPECT_TRUE(fs::is_directory(dir + "/" + d)) << d;
    ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
    EXPECT_STREQ(s->dirs.tmpScan.CStr(), "tmp/scan/");
    EXPECT_STREQ(s->dirs.spoolOut.CStr(), "mail/out/");
    ConfigSnapshot::ReleaseRef(s);
}

TEST_F(ConfigManagerTest, RefusedLogPathsNameTheirOption) {
    struct Case {
        const char* section;
        const char* path;
    };
    const Case cases[] = {{"LOG_GLOBAL", ""}, {"LOG_PROXY", "log/../../etc"}, {"LOG_DEBUG", ".."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        WriteConf("vigilox.conf", std::string("<LOG>\n<") + c.section + ">\npath " + c.path + "\n</" + c.section +
                                      ">\n</LOG>\n");
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
        std::string option = std::string("log/") + c.section + "/path";
        for (char& ch : option) ch = static_cast<char>(tolower(ch));
        EXPECT_NE(std::string(manager.GetMessageText()).find("(specified via option '" + option + "')"),
                  std::string::npos)
            << manager.GetMessageText();
    }
}

TEST_F(ConfigManagerTest, ScipAndWccpSettings) {
    WriteMain(
        "<http_proxy>\n<scip>\nenable yes\nauth yes\ninbound_ip 10.0.0.1\noutbound_ip 10.0.0.2\noutbound_port 0\n"
        "</scip>\n</http_proxy>\n"
        "<wccp>\nenable yes\nip_address 192.168.0.1\n<routers>\n000 192.168.0.6\n"
        "001 192.168.0.5\n10.1.1.1\n002 not-an-address\n</routers>\n</wccp>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
    EXPECT_EQ(s->scip.enabled, 0);  // port 0
    EXPECT_EQ(s->scip.auth, 1);
    EXPECT_EQ(s->scip.inboundIp, 0x0A000001u);
    EXPECT_EQ(s->wccp.enabled, 1);
    EXPECT_EQ(s->wccp.ipAddress, 0xC0A80001u);
    EXPECT_EQ(s->wccp.redirectionType, WccpSettings::kGre);  // not set
    ASSERT_EQ(s->wccpRouters.GetCount(), 3u);
    EXPECT_EQ(s->wccpRouters.At(0), 0x0A010101u);  // the entry's name
    EXPECT_EQ(s->wccpRouters.At(1), 0xC0A80005u);
    EXPECT_EQ(s->wccpRouters.At(2), 0xC0A80006u);
    ConfigSnapshot::ReleaseRef(s);

    WriteMain(
        "<http_proxy>\n<scip>\nenable yes\ninbound_ip 10.0.0.1\noutbound_ip 10.0.0.2\noutbound_port 4000\n"
        "</scip>\n</http_proxy>\n<wccp>\nredirection_type LAYER2\n</wccp>\n");
    manager.Update();
    s = ConfigSnapshot::AcquireCurrent();
    EXPECT_EQ(s->scip.enabled, 1);
    EXPECT_EQ(s->scip.outboundPort, 4000);
    EXPECT_EQ(s->wccp.enabled, 0);
    EXPECT_EQ(s->wccp.redirectionType, WccpSettings::kLayer2);
    EXPECT_EQ(s->wccpRouters.GetCount(), 0u);
    ConfigSnapshot::ReleaseRef(s);
}

// Readers take and drop references to whatever is current while the
// configuration is reloaded 1000 times; every snapshot they see holds one
// consistent generation, and every snapshot built is destroyed once.
TEST_F(ConfigManagerTest, ReloadStress) {
    const u64 liveBefore = ConfigSnapshot::GetLiveCount();
    WriteMain("gen 0\ncopy 0\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();

    std::atomic<bool> stop{false};
    std::atomic<long> acquisitions{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
                if (s == nullptr) continue;
                if (strcmp(s->GetString("gen", "a"), s->GetString("copy", "b")) != 0) mismatches++;
                ConfigSnapshot* again = s;
                again->AddRef();
                ConfigSnapshot::ReleaseRef(s);
                ConfigSnapshot::ReleaseRef(again);
                acquisitions++;
            }
        });
    for (int i = 1; i <= 1000; i++) {
        const std::string gen = std::to_string(i);
        WriteMain("gen " + gen + "\ncopy " + gen + "\n");
        manager.Update();
        ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(acquisitions.load(), 0);
    EXPECT_EQ(Current("gen"), "1000");
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), liveBefore + 1);
    ConfigSnapshot::SetCurrent(nullptr);
    EXPECT_EQ(ConfigSnapshot::GetLiveCount(), liveBefore);
}

// Lines the grammar cannot read are named with their line numbers and make
// the load one with warnings; the rest of the file still loads.
TEST_F(ConfigManagerTest, UnreadableLinesAreWarningsWithTheirLineNumbers) {
    const std::string base = configtest::BaseText();
    const u32 first = static_cast<u32>(std::count(base.begin(), base.end(), '\n')) + 1;
    WriteMain("coredumps_compress_to one\n\x01\x02\x7fgarbage\x1b[0m\n\"open key value\ncoredumps_compress_too two\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    const std::string main = Conf("vigilox.conf");
    const std::string want = "Config-file '" + main + "' line " + std::to_string(first + 1) +
                             ": control characters - line ignored\n"
                             "Config-file '" + main + "' line " + std::to_string(first + 2) +
                             ": key quote not closed - the whole line is the key\n"
                             // The configuration check reads the key as the loader does.
                             "Config-file '" + main + "' line " + std::to_string(first + 2) +
                             ": section '', key 'open key value': unknown key - it is not used\n"
                             "Config-file '" + main + "' line " + std::to_string(first + 3) +
                             ": section '', key 'coredumps_compress_too': unknown key - it is not used\n";
    EXPECT_EQ(std::string(manager.GetMessageText()), want);
    ConfigSnapshot* s = FConfigManager::AcquireSnapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->warningCount, 4);
    ConfigSnapshot::ReleaseRef(s);
    EXPECT_EQ(Current("coredumps_compress_to"), "one");
}

// What the service cannot read as written fails the load, in local.conf as
// in the main file, naming file, line and reason: a closing line that
// closes nothing or another section (the lines after it would be dropped or
// land in another section), a local.conf that is there but cannot be read,
// and values of known keys that do not parse or lie outside their range.
// The settings in force stay.
TEST_F(ConfigManagerTest, WhatCannotBeReadFailsTheLoadNamingFileLineAndReason) {
    WriteMain("<SERVICES>\nsmtp yes\n</SERVICES>\n");
    WriteConf("local.conf", "origin good\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    const std::string local = Conf("local.conf");
    const std::string base = configtest::BaseText();
    const u32 first = static_cast<u32>(std::count(base.begin(), base.end(), '\n')) + 1;
    struct Case {
        const char* name;
        bool inMain;  // the text goes after the main file's base, else into local.conf
        std::string text;
        std::string message;  // after "Config-file '<file>' "
    };
    const Case cases[] = {
        {"stray closing line", false, "origin bad\n<ACCESS>\n</ACCESS>\n</URLS>\n<ACCESS>\n</ACCESS>\n",
         "line 4: closing line </URLS> without an open section"},
        {"doubled closing line", true, "</SERVICES>\n",
         "line " + std::to_string(first + 3) + ": closing line </SERVICES> without an open section"},
        {"closing line of another section", false, "origin bad\n<SERVICES>\nsmtp yes\n</SMTP>\n",
         "line 4: closing line </SMTP> does not close section <SERVICES> of line 2"},
        {"comment after a switch", false,
         "origin bad\n<SMTP>\n<SCANSETTINGS>\n<s>\n<virusfilter>\nmz_filebad yes # block programs\n",
         "line 6: section 'SMTP/SCANSETTINGS/s/virusfilter', key 'mz_filebad': not the word yes or no - the value read "
         "is 'yes # block programs' ('#' starts a comment only at the start of a line)"},
        {"switch word not taken", false, "<SERVICES>\nsmtp on\n</SERVICES>\n",
         "line 2: section 'SERVICES', key 'smtp': not yes or no - the value read is 'on'"},
        {"port too large", false, "<SMTP>\n<RECEIVE>\nport 99999\n",
         "line 3: section 'SMTP/RECEIVE', key 'port': not a port (0 to 65535) - the value read is '99999'"},
        {"negative port", false, "<SMTP>\n<RECEIVE>\nport -25\n",
         "line 3: section 'SMTP/RECEIVE', key 'port': not a port (0 to 65535) - the value read is '-25'"},
        {"negative count", true, "<SMTP>\n<RECEIVE>\nmax_connections -1\n</RECEIVE>\n</SMTP>\n",
         "line " + std::to_string(first + 5) +
             ": section 'SMTP/RECEIVE', key 'max_connections': not a whole number from 0 to 2147483647 - the "
             "value read is '-1'"},
        {"count too large", false, "<SMTP>\n<RECEIVE>\nmax_connections 99999999999999999999\n",
         "line 3: section 'SMTP/RECEIVE', key 'max_connections': not a whole number from 0 to 2147483647 - the "
         "value read is '99999999999999999999'"},
        {"count past 2^31", false, "<SMTP>\n<RECEIVE>\nmax_connections 0x80000000\n",
         "line 3: section 'SMTP/RECEIVE', key 'max_connections': not a whole number from 0 to 2147483647 - the "
         "value read is '0x80000000'"},
        // The loader keeps the first of a key set twice: the line added
        // below would change nothing.
        {"key set twice", false, "<SERVICES>\nsmtp yes\n</SERVICES>\n<SERVICES>\nsmtp no\n</SERVICES>\n",
         "line 5: section 'SERVICES', key 'smtp': set again (line 2 sets it first) - keep one of the two lines"},
        {"key named like a section", true, "<SMTP>\n<RECEIVE>\n</RECEIVE>\nreceive yes\n</SMTP>\n",
         "line " + std::to_string(first + 6) +
             ": section 'SMTP', key 'receive': named like the section of line " + std::to_string(first + 4) +
             " - rename the key or the section"},
        // A bare switch reads as its default, here the weaker one.
        {"bare switch", false, "<SMTP>\n<SCANSETTINGS>\n<s>\n<virusfilter>\nmz_filebad\n",
         "line 5: section 'SMTP/SCANSETTINGS/s/virusfilter', key 'mz_filebad': no value - write the word yes or no"},
    };
    for (const Case& c : cases) {
        WriteConf("local.conf", c.inMain ? "origin good\n" : c.text);
        WriteMain("<SERVICES>\nsmtp yes\n</SERVICES>\n" + std::string(c.inMain ? c.text : ""));
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed) << c.name;
        const std::string text = manager.GetMessageText();
        const std::string file = c.inMain ? Conf("vigilox.conf") : local;
        // The cause comes first.
        EXPECT_EQ(text.rfind("Config-file '" + file + "' " + c.message + "\n", 0), 0u) << c.name << "\n" << text;
        EXPECT_EQ(Current("origin"), "good") << c.name;
        EXPECT_EQ(Current("services/smtp"), "yes") << c.name;
    }

    // A local.conf that is there but cannot be read is no absent one.
    fs::remove(local);
    const struct {
        const char* name;
        std::function<void()> make;
        const char* why;
    } unreadable[] = {
        {"dangling link", [&] { fs::create_symlink(Conf("nowhere.conf"), local); },
         "a symbolic link to a file that does not exist"},
        {"directory", [&] { fs::create_directory(local); }, "a directory, not a file"},
        {"link to a directory", [&] { fs::create_directory_symlink(Conf(""), local); }, "a directory, not a file"},
        // Opened, it would hold the load until someone writes to it.
        {"FIFO", [&] { ASSERT_EQ(mkfifo(local.c_str(), 0600), 0); }, "a FIFO (named pipe), not a file"},
    };
    for (const auto& u : unreadable) {
        u.make();
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed) << u.name;
        EXPECT_EQ(std::string(manager.GetMessageText()).rfind("Config-file '" + local + "' cannot be read: " + u.why, 0),
                  0u)
            << u.name << "\n" << manager.GetMessageText();
        EXPECT_EQ(Current("origin"), "good") << u.name;
        fs::remove(local);
    }
    // Not there at all: no local settings.
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    EXPECT_EQ(Current("origin"), "<none>");
}

// A file with NUL bytes is no configuration: at the first load the backup
// takes over; at a reload the running configuration stays, backup or not.
TEST_F(ConfigManagerTest, BinaryFileIsNotAConfiguration) {
    const std::string main = Conf("vigilox.conf");
    WriteConf("vigilox.conf~", configtest::BaseText() + "origin backup\n");
    filetest::WriteFile(main, configtest::BaseText() + std::string("origin main\nbin\0ary\x01\x02\n", 22));
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedBackup);
    const std::string base = configtest::BaseText();
    const std::string nulLine = std::to_string(std::count(base.begin(), base.end(), '\n') + 2);
    EXPECT_NE(std::string(manager.GetMessageText())
                  .find("Config-file '" + main + "' is not a configuration file (NUL byte in line " + nulLine + ")"),
              std::string::npos)
        << manager.GetMessageText();
    EXPECT_EQ(Current("origin"), "backup");

    WriteMain("origin main\n");
    manager.Update();
    ASSERT_EQ(Current("origin"), "main");
    filetest::WriteFile(main, std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
    manager.notifications = 0;
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_NE(std::string(manager.GetMessageText()).find("is not a configuration file (NUL byte in line 1)"),
              std::string::npos)
        << manager.GetMessageText();
    EXPECT_EQ(manager.notifications, 0);
    EXPECT_EQ(Current("origin"), "main");
}

// A listening port no socket can have fails the load with the option named,
// instead of dropping the listener without a word.
TEST_F(ConfigManagerTest, OutOfRangeListenPortsFailTheLoad) {
    // An address that is neither an address nor a known interface fails
    // the load too, named with its option: it is never read as 0.0.0.0.
    struct Case {
        const char* section;
        const char* option;
        const char* token;
        const char* what;
    };
    const Case cases[] = {
        {"HTTP_port 99999\n", "HTTP_PROXY/HTTP_port", "99999", "port"},
        {"HTTP_port 8080\nHTTP_alternate_ports 3128,-5\n", "HTTP_PROXY/HTTP_alternate_ports", "-5", "port"},
        {"listen 127.0.0.1:70000\n", "HTTP_PROXY/listen", "127.0.0.1:70000", "port"},
        {"HTTP_port 000000000000000080000\n", "HTTP_PROXY/HTTP_port", "000000000000000080000", "port"},
        {"HTTP_port 8080x\n", "HTTP_PROXY/HTTP_port", "8080x", "port"},
        {"HTTP_port 8080,none\n", "HTTP_PROXY/HTTP_port", "none", "port"},
        {"listen 127.0.0.1:\n", "HTTP_PROXY/listen", "127.0.0.1:", "port"},
        {"listen 127.0.0.l:8080\n", "HTTP_PROXY/listen", "127.0.0.l:8080", "address"},
        {"listen eth7:8080\n", "HTTP_PROXY/listen", "eth7:8080", "address"},
        {"HTTP_addr 10.0.0.300\n", "HTTP_PROXY/HTTP_addr", "10.0.0.300", "address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ConfigSnapshot::SetCurrent(nullptr);
        WriteMain(std::string("<HTTP_PROXY>\n") + c.section + "</HTTP_PROXY>\n");
        manager.Update();
        EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
        // The line of the option: after the base text and the section line.
        const std::string base = configtest::BaseText();
        const std::string key = std::string(c.option).substr(std::string(c.option).find('/') + 1);
        const std::string section = c.section;
        const size_t keyAt = section.find(key + " ");
        const size_t line = std::count(base.begin(), base.end(), '\n') + 2 +
                            std::count(section.begin(), section.begin() + static_cast<long>(keyAt), '\n');
        EXPECT_EQ(std::string(manager.GetMessageText()),
                  "Config-file '" + Conf("vigilox.conf") + "' line " + std::to_string(line) + ": " +
                      std::string("ERROR: Invalid ") + c.what + " '" + c.token + "' (specified via option '" + c.option +
                      "')\n\nTrying to use backup-configuration instead.\n"
                      "Backup-configuration not present or unable to open");
    }
    // Ports within range, 0, empty tokens and the loopback interface by
    // name are read as before; a switched-off service is not checked.
    WriteMain("<HTTP_PROXY>\nHTTP_port 8080,0,,65535\nlisten lo:3128 127.0.0.1:3129\n</HTTP_PROXY>\n"
              "<SERVICES>\nftp no\n</SERVICES>\n<FTP_PROXY>\nFTP_port 99999\n</FTP_PROXY>\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
}

// Typos in names load as they stand, but each is named: file (the one that
// holds the line), line, section and key. Values that do not parse fail the
// load, each named the same way. The factory file itself draws no warning.
TEST_F(ConfigManagerTest, TyposAreWarningsNamingFileLineSectionAndKey) {
    const std::string localText = (
              "<SERVICES>\n"                                              // 1
              "smtpp yes\n"                                               // 2
              "smtp yess\n"                                               // 3
              "</SERVICES>\n"                                             // 4
              "<SMTPP>\n"                                                 // 5
              "</SMTPP>\n"                                                // 6
              "<FOOBAR>\n"                                                // 7
              "x 1\n"                                                     // 8
              "</FOOBAR>\n"                                               // 9
              "<ACCESS>\n<NETWORKS>\n"                                    // 10, 11
              "000 10.0.0.0/33 allow set permission_all\n"                // 12
              "001 192.168.1.0/24 allow set permission_all\n"             // 13
              "</NETWORKS>\n</ACCESS>\n"                                  // 14, 15
              "<SMTP>\n<ROUTES>\n"                                        // 16, 17
              "000 @example.test simplescan STATIC 127.0.0.300:2526\n"    // 18
              "001 @b.test simplescan STATIC 127.0.0.1:99999\n"           // 19
              "002 @c.test simplescan STATIC mail.c.test:2526\n"          // 20
              "</ROUTES>\n");                                             // 21
    // Lines 16 to 15 + n of the main file follow its base text.
    const std::string base = configtest::BaseText();
    const u32 first = static_cast<u32>(std::count(base.begin(), base.end(), '\n')) + 1;
    // Typos at every depth; list sections, route lines and the entries of
    // a URL list are data and draw nothing.
    const std::string mainText = (
        "<SMTP>\n<RECEIVE>\n"                                           // +0, +1
        "ip 10.0.0.999\n"                                                // +2
        "port 25\n"                                                      // +3
        "max_conections 20\n"                                            // +4
        "<GREYLST>\nTIMEOUT 6h\n</GREYLST>\n"                            // +5 .. +7: nothing checked inside
        "</RECEIVE>\n<ROUTES>\n"                                         // +8, +9
        "default @x.test simplescan MX\n"                                // +10
        "</ROUTES>\n<SCANSETTINGS>\n<strict>\n"                          // +11 .. +13
        "<virusfiltr>\n</virusfiltr>\n"                                  // +14, +15
        "<virusfilter>\nemailaction dropmail\nenable yes\n</virusfilter>\n"  // +16 .. +19
        "</strict>\n</SCANSETTINGS>\n</SMTP>\n"                          // +20 .. +22
        "<SERVICES>\nhttp maybe\nftp on\n</SERVICES>\n"                  // +23 .. +26
        "<HTTP_PROXY>\nthreads_limt 10\nserverConnect_Timeout 10s\n</HTTP_PROXY>\n"  // +27 .. +30
        "<ACCESS>\n<URL_LISTS>\n<my_list>\n"                             // +31 .. +33
        "000 example.com\nanything goes\n"                               // +34, +35
        "</my_list>\n</URL_LISTS>\n<PERMISSIONS>\n<permission_all>\n"   // +36 .. +39
        "transferlimit 10X\n"                                            // +40
        "<URL>\n</URL>\n"                                                // +41, +42
        "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n"                 // +43 .. +45
        "<REMOTEMANAGER>\nPORT 156390\n<USER_ROOT>\nRIGHT read,write\n</USER_ROOT>\n</REMOTEMANAGER>\n"  // +46 .. +51
        "<CLUSTER>\nhosts_down_limit two\n</CLUSTER>\n");                // +52 .. +54
    WriteConf("local.conf", localText);
    WriteMain(mainText);
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadFailed) << manager.GetMessageText();

    const std::string local = Conf("local.conf");
    const std::string main = Conf("vigilox.conf");
    struct Case {
        std::string file;
        u32 line;
        const char* section;
        const char* key;  // null: the section's own problem
        const char* problem;
    };
    // Values the service cannot read: the load fails on local.conf, whose
    // refusals come first.
    const Case refusals[] = {
        {local, 3, "SERVICES", "smtp", "not yes or no"},
        {local, 12, "ACCESS/NETWORKS", "000", "not a network"},
        {local, 18, "SMTP/ROUTES", "000", "not an IPv4 address"},
        {local, 19, "SMTP/ROUTES", "001", "not a port"},
        {local, 21, "SMTP", nullptr, "section opened at line 16 is not closed - add </SMTP> where it ends"},
    };
    // Values the service cannot read in the main file, with a local.conf
    // that reads.
    const Case mainRefusals[] = {
        {main, first + 2, "SMTP/RECEIVE", "ip", "not an IPv4 address"},
        {main, first + 17, "SMTP/SCANSETTINGS/strict/virusfilter", "emailaction", "not one of deleteitem, dropemail"},
        {main, first + 24, "SERVICES", "http", "not yes or no"},
        // The service switches take yes, no, 1 and 0 only.
        {main, first + 25, "SERVICES", "ftp", "not yes or no"},
        {main, first + 29, "HTTP_PROXY", "serverConnect_Timeout", "not a whole number"},
        {main, first + 40, "ACCESS/PERMISSIONS/permission_all", "transferlimit", "not a size"},
        {main, first + 47, "REMOTEMANAGER", "PORT", "not a port"},
        {main, first + 53, "CLUSTER", "hosts_down_limit", "not a whole number"},
    };
    // Names nobody reads: warnings of a load that goes on.
    const Case cases[] = {
        {local, 2, "SERVICES", "smtpp", "unknown key"},
        {local, 5, "SMTPP", nullptr, "unknown section"},
        {local, 7, "FOOBAR", nullptr, "unknown section"},
        {main, first + 4, "SMTP/RECEIVE", "max_conections", "unknown key"},
        {main, first + 5, "SMTP/RECEIVE/GREYLST", nullptr, "unknown section"},
        {main, first + 14, "SMTP/SCANSETTINGS/strict/virusfiltr", nullptr, "unknown section"},
        {main, first + 28, "HTTP_PROXY", "threads_limt", "unknown key"},
        {main, first + 41, "ACCESS/PERMISSIONS/permission_all/URL", nullptr, "unknown section"},
        {main, first + 49, "REMOTEMANAGER/USER_ROOT", "RIGHT", "unknown key"},
    };
    auto named = [&](const Case& c, const std::string& text) {
        std::string head = "Config-file '" + c.file + "' line " + std::to_string(c.line) + ": section '" + c.section + "'";
        if (c.key != nullptr) head += std::string(", key '") + c.key + "'";
        head += ": ";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << head << "\n" << text;
        EXPECT_EQ(text.compare(at + head.size(), strlen(c.problem), c.problem), 0)
            << head << "\n" << text.substr(at, 200);
    };
    std::string text = manager.GetMessageText();
    for (const Case& c : refusals) named(c, text);
    EXPECT_EQ(text.rfind("Config-file '" + local + "' line 3:", 0), 0u) << text;
    EXPECT_EQ(text.find(main), std::string::npos) << text;  // not read

    // The same values made good in local.conf: the main file's refusals.
    auto replace = [](std::string in, const std::vector<std::pair<std::string, std::string>>& swaps) {
        for (const auto& [bad, good] : swaps) in.replace(in.find(bad), bad.size(), good);
        return in;
    };
    WriteConf("local.conf", replace(localText, {{"smtp yess", "smtp no"}, {"/33", "/32"}, {".300:", ".3:"},
                                                {":99999", ":9999"}, {"</ROUTES>\n", "</ROUTES>\n</SMTP>\n"}}));
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadFailed) << manager.GetMessageText();
    text = manager.GetMessageText();
    for (const Case& c : mainRefusals) named(c, text);
    EXPECT_EQ(text.rfind("Config-file '" + main + "' line " + std::to_string(first + 2) + ":", 0), 0u) << text;

    // Both files made good: the warnings alone, and the load goes on.
    WriteMain(replace(mainText, {{"10.0.0.999", "10.0.0.9"}, {"dropmail", "dropemail"}, {"http maybe", "http yes"},
                                 {"ftp on", "ftp no"}, {"10s\n", "10\n"}, {"10X", "10M"}, {"156390", "15639"},
                                 {"two", "2"}}));
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    text = manager.GetMessageText();
    for (const Case& c : cases) named(c, text);
    // Nothing else is warned about: no more lines than the table.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), std::size(cases)) << text;
    ConfigSnapshot* s = FConfigManager::AcquireSnapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->warningCount, static_cast<i32>(std::size(cases)));
    ConfigSnapshot::ReleaseRef(s);
    // The keys stand as they were written.
    EXPECT_EQ(Current("services/smtpp"), "yes");
    EXPECT_EQ(Current("services/smtp"), "no");

    // The factory configuration draws none of these warnings.
    WriteConf("local.conf", "hostname gw.example.test\n");
    WriteConf("vigilox.conf", std::string(g_defaultConfigText, g_defaultConfigLength));
    manager.Update();
    EXPECT_EQ(std::string(manager.GetMessageText()).find("Config-file '"), std::string::npos)
        << manager.GetMessageText();
}

} // namespace
