#pragma once
// Helpers of the configuration tests: a temporary installation directory
// that becomes the working directory for the test, configuration files in
// its conf/, and a manager whose notifications are counted instead of
// reaching the process's modules.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "service/config/FConfigManager.h"
#include "streams/FileTestUtil.h"

namespace configtest {

// LOG sections that keep the named logs inside the installation directory,
// and a host name, so that no load asks the resolver for the machine's name.
inline std::string BaseText() {
    return "hostname gw.example.test\n"
           "<LOG>\n"
           "<LOG_GLOBAL>\npath log/global\n</LOG_GLOBAL>\n"
           "<LOG_PROXY>\npath log/proxy\n</LOG_PROXY>\n"
           "<LOG_MAIL>\npath log/mail\n</LOG_MAIL>\n"
           "<LOG_WEBAPI>\npath log/webapi\n</LOG_WEBAPI>\n"
           "</LOG>\n";
}

class CountingManager : public FConfigManager {
public:
    int notifications = 0;

protected:
    void NotifyDependentModules() override { notifications++; }
};

class InstallDirTest : public ::testing::Test {
protected:
    static constexpr const char* kWorkingDirs[] = {"conf/certs", "tmp/mail", "tmp/scan", "tmp/sigqa",
                                                   "store",      "quarantine", "mail/out"};

    void SetUp() override {
        char pattern[] = "/tmp/vxconfig_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/conf");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // The working directories exist, so loads report nothing about them.
        for (const char* d : kWorkingDirs) std::filesystem::create_directories(dir + "/" + d);
        g_configLoadHooks = ConfigLoadHooks();
        manager.SetConfigDirectory((dir + "/conf/").c_str());
    }
    void TearDown() override {
        g_configLoadHooks = ConfigLoadHooks();
        ConfigSnapshot::SetCurrent(nullptr);
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        std::filesystem::remove_all(dir);
    }

    std::string Conf(const char* name) const { return dir + "/conf/" + name; }
    void WriteConf(const char* name, const std::string& text) const { filetest::WriteFile(Conf(name), text); }
    // The main file: text after the LOG sections.
    void WriteMain(const std::string& text) const { WriteConf("vigilox.conf", BaseText() + text); }

    // The value at path of the current snapshot, "<none>" without one.
    static std::string Current(const char* path) {
        ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
        if (s == nullptr) return "<no snapshot>";
        std::string value = s->GetPathStringF("<none>", "%s", path);
        ConfigSnapshot::ReleaseRef(s);
        return value;
    }

    std::string dir;
    std::string oldCwd;
    CountingManager manager;
};

}  // namespace configtest
