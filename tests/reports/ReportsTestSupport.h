#pragma once
// Helpers of the report tests: a temporary installation directory that is
// the working directory for the test, a current configuration snapshot
// built from text with its store directory there, the global log written to
// a file there, and the sqlite3 command-line tool to read databases the way
// an administrator would.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "streams/CfgTreeSupport.h"

namespace reportstest {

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

// Runs the sqlite3 tool on database with one SQL text; its standard output
// (list mode, "|" between columns, one line a row).
inline std::string Sqlite(const std::string& database, const std::string& sql) {
    std::string command = "sqlite3 -batch '" + database + "' \"" + sql + "\" 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

class InstallDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxreports_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/store");
        std::filesystem::create_directories(dir + "/log");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_zvlogGlobal.OpenFile((dir + "/log/global.log").c_str());
    }
    void TearDown() override {
        g_zvlogGlobal.OpenFile("");
        ConfigSnapshot::SetCurrent(nullptr);
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        std::filesystem::remove_all(dir);
    }

    // Installs a snapshot of text whose store directory is store/ of the
    // installation directory.
    void InstallConfig(const std::string& text) {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(snapshot, text));
        snapshot->dirs.store.SetCStr((dir + "/store/").c_str());
        snapshot->dirs.tmp.SetCStr((dir + "/tmp/").c_str());
        snapshot->hostName.SetCStr("gw.example.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    std::string GlobalLog() const { return ReadFile(dir + "/log/global.log"); }

    std::string dir;
    std::string oldCwd;
};

} // namespace reportstest
