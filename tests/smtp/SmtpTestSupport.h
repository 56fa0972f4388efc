#pragma once
// Helpers of the SMTP relay tests: a temporary installation directory that
// is the working directory for the test, with the spool directories, the
// temporary directory and the mail log there, and a current configuration
// snapshot built from text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "streams/CfgTreeSupport.h"

namespace smtptest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The plain file names of a directory, sorted.
inline std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SpoolDirTest : public ::testing::Test {
protected:
    // Memory-backed directories where a test needs speed more than a disk
    // (the crash test: a kill, not a power loss, is what it checks).
    explicit SpoolDirTest(bool inMemory = false) : m_inMemory(inMemory) {}

    void SetUp() override {
        std::string base = m_inMemory && std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/vxsmtp_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        for (const char* sub : {"mail/in", "mail/scan", "mail/out", "tmp", "log", "conf"})
            std::filesystem::create_directories(dir + "/" + sub);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_zvlogMail.OpenFile((dir + "/log/mail.log").c_str());
        g_zvlogGlobal.OpenFile((dir + "/log/global.log").c_str());
        InstallConfig("");
    }
    void TearDown() override {
        g_zvlogMail.OpenFile("");
        g_zvlogGlobal.OpenFile("");
        ConfigSnapshot::SetCurrent(nullptr);
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        std::filesystem::remove_all(dir);
    }

    // Installs a snapshot of text with the spool and temporary directories
    // of the test's installation directory.
    void InstallConfig(const std::string& text) {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(snapshot, text));
        snapshot->dirs.spoolIn.SetCStr((dir + "/mail/in/").c_str());
        snapshot->dirs.spoolScan.SetCStr((dir + "/mail/scan/").c_str());
        snapshot->dirs.spoolOut.SetCStr((dir + "/mail/out/").c_str());
        snapshot->dirs.tmp.SetCStr((dir + "/tmp/").c_str());
        snapshot->hostName.SetCStr("gw.example.test");
        PrepareSnapshot(snapshot);
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    // Called before a snapshot of InstallConfig is installed.
    virtual void PrepareSnapshot(ConfigSnapshot*) {}

    std::string MailLog() const { return ReadFile(dir + "/log/mail.log"); }
    std::string GlobalLog() const { return ReadFile(dir + "/log/global.log"); }
    std::string In() const { return dir + "/mail/in/"; }
    std::string Scan() const { return dir + "/mail/scan/"; }
    std::string Out() const { return dir + "/mail/out/"; }

    std::string dir;
    std::string oldCwd;

private:
    bool m_inMemory;
};

}  // namespace smtptest
