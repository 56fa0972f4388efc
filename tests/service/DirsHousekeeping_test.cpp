/*
 * Checks the trimming of a log directory, the core dump limit and the tasks run once at start-up.
 * The fixture sends the global log to a temporary directory, because much of what these functions
 * decide shows only as text in that log. Settings reach them through the current ConfigSnapshot,
 * so a test calls Install before the function it checks. TearDown undoes the process-wide changes
 * made by the fixture.
 */
#include "service/dirs/Housekeeping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"
#include "service/log/FZvLogD.h"
#include "streams/CfgTreeSupport.h"
#include "streams/FileTestUtil.h"

namespace {

namespace fs = std::filesystem;

// The global log writes into a temporary directory for the test.
class HousekeepingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxhouse_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, "<LOG>\n<LOG_GLOBAL>\npath " + dir + "/log\n</LOG_GLOBAL>\n</LOG>\n"));
        g_zvlogGlobal.LoadConfig(s);
        // This snapshot only configures the log and is released without ever becoming the current
        // one.
        ConfigSnapshot::ReleaseRef(s);
        // The machine's name is looked up without asking name servers.
        previousLookup = SetHostLookup([](const char*, struct hostent*, char*, size_t, struct hostent** result,
                                          int* hostError) {
            *result = nullptr;
            *hostError = HOST_NOT_FOUND;
            // A null result with HOST_NOT_FOUND says that there is no such host, in the manner of
            // gethostbyname_r, even though the return value is 0.
            return 0;
        });
    }
    void TearDown() override {
        // The lookup hook is shared by the whole process, so the former one has to come back for
        // later tests.
        SetHostLookup(previousLookup);
        ConfigSnapshot::SetCurrent(nullptr);
        fs::remove_all(dir);
    }
    std::string Log() const { return filetest::ReadFile(dir + "/log/vxlogfile.log"); }
    // A failed ASSERT leaves only this helper: the test then goes on with whichever snapshot was
    // current before.
    static void Install(const std::string& text) {
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, text));
        ConfigSnapshot::SetCurrent(s);
    }

    std::string dir;
    HostLookupFn previousLookup = nullptr;
};

TEST_F(HousekeepingTest, TrimStartsNothingWithoutUsableSettings) {
    struct Case {
        const char* config;
        const char* logged;
    };
    // The cases run from a missing section, a missing path and a path without a value to paths
    // that are refused. The last one holds quotes and option text, which would turn into extra
    // arguments if it were pasted into a quoted command line.
    const Case cases[] = {
        {"<log>\n</log>\n", "trimdir: log/log_proxy section not exists"},
        {"<log>\n<log_proxy>\nmaxdirsize 1M\n</log_proxy>\n</log>\n",
         "trimdir: log/log_proxy/path value not exists or empty "},
        {"<log>\n<log_proxy>\npath\n</log_proxy>\n</log>\n", "trimdir: log/log_proxy/path value not exists or empty "},
        {"<log>\n<log_proxy>\npath log/../../\n</log_proxy>\n</log>\n", "trimdir: log/log_proxy/path 'log/../../' refused"},
        {"<log>\n<log_proxy>\npath log/\" -s 1B -d \"/\n</log_proxy>\n</log>\n", "refused"},
    };
    for (const Case& c : cases) {
        Install(c.config);
        EXPECT_FALSE(TrimLogDirectory("log/log_proxy", "*")) << c.config;
        EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
    }
    // A size of 0 means no limit: nothing to start, nothing logged.
    Install("<log>\n<log_proxy>\npath log/proxy\nmaxdirsize 0\n</log_proxy>\n</log>\n");
    // The return value is false here as in the cases above, so the log has to show the difference.
    EXPECT_FALSE(TrimLogDirectory("log/log_proxy", "*"));
    EXPECT_EQ(Log().find("shrink"), std::string::npos);
}

TEST_F(HousekeepingTest, CoreDumpsEnabled) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    struct rlimit off = saved;
    // Only the soft limit drops to 0. A lowered hard limit could not be raised again without
    // privilege.
    off.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &off), 0);
    EnableCoreDumps();
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &now), 0);
    // Raising a finite hard limit needs privilege, so the expected message follows from the limit
    // actually reached, and the test works for root and for ordinary users.
    if (now.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_max, RLIM_INFINITY);
        EXPECT_NE(Log().find("Coredumps enabled by config"), std::string::npos);
    } else {
        // Without the right to raise the hard limit.
        EXPECT_NE(Log().find("Coredumps enabled by config, but setrlimit RLIMIT_CORE RLIM_INFINITY failed."),
                  std::string::npos);
    }
    // Limits belong to the process and would otherwise carry over into the tests that follow.
    setrlimit(RLIMIT_CORE, &saved);
}

}  // namespace

namespace {

TEST_F(HousekeepingTest, StartupCompressesOneCoreDumpAndDeletesTheRest) {
    const std::string install = dir + "/install/";
    fs::create_directories(install + "dumps");
    // 300000 bytes of two kinds: random ones, which bzip2 can hardly shrink, and a long run of one
    // letter, which shrinks to almost nothing.
    const std::string content = filetest::RandomBytes(200000, 7) + std::string(100000, 'a');
    filetest::WriteFile(install + "core.1", content);
    // Both dumps have the same content, so the comparison after unpacking holds whichever of them
    // was chosen.
    filetest::WriteFile(install + "core.2", content);
    filetest::WriteFile(install + "other", "x");
    // The target is relative and is expected below the installation directory passed to
    // StartupCompleteTask.
    Install("coredumps_compress_to dumps\n");
    StartupCompleteTask(install.c_str());

    EXPECT_NE(Log().find("Startup complete, ready for requests"), std::string::npos);
    EXPECT_FALSE(fs::exists(install + "core.1"));
    EXPECT_FALSE(fs::exists(install + "core.2"));
    EXPECT_TRUE(fs::exists(install + "other"));
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(install + "dumps")) made.push_back(entry.path());
    // Two dumps went in but just one archive may come out; the other dump is deleted without a
    // copy.
    ASSERT_EQ(made.size(), 1u);
    const std::string name = made[0].filename().string();
    EXPECT_EQ(name.substr(name.size() - 4), ".bz2");
    EXPECT_TRUE(name.find("-core.1.bz2") != std::string::npos || name.find("-core.2.bz2") != std::string::npos) << name;
    // bzip2 itself reads the result back.
    const std::string out = dir + "/unpacked";
    ASSERT_EQ(system(("bzip2 -dc '" + made[0].string() + "' > '" + out + "'").c_str()), 0);
    // EXPECT_TRUE on the comparison keeps 300000 binary bytes out of a failure message, where
    // EXPECT_EQ would print both strings.
    EXPECT_TRUE(filetest::ReadFile(out) == content);
    EXPECT_NE(Log().find("Coredump-compress: compressed " + install + "core."), std::string::npos);
}

TEST_F(HousekeepingTest, StartupWithoutTargetKeepsCoreDumps) {
    const std::string install = dir + "/install/";
    fs::create_directories(install);
    filetest::WriteFile(install + "core.1", "dump");
    // Without coredumps_compress_to nothing is compressed, and the dump must then stay, since
    // deleting it would lose the only copy.
    Install("tmppath tmp/\n");
    StartupCompleteTask(install.c_str());
    EXPECT_TRUE(fs::exists(install + "core.1"));
    EXPECT_NE(Log().find("Startup complete, ready for requests"), std::string::npos);
}

}  // namespace
