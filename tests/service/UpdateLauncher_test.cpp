// The update launcher runs a stand-in update program (built with the tests)
// from a scratch installation directory.

#include "service/framework/UpdateLauncher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/FMutex.h"
#include "streams/log/CZvLogFile.h"
#include "streams/store/CInfoStore.h"

namespace fs = std::filesystem;

namespace {

std::string UpdateLauncherReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A scratch installation: <dir>/vxupdate_l64 (the stand-in) with its codes,
// <dir>/update/, a store, a log file and the hooks' records.
struct Fixture {
    fs::path dir;
    FMutex lock;
    CInfoStore store;
    CZvLogFile log;
    UpdateLauncher launcher{&lock, &store, &log};
    std::vector<u32> scheduled;
    int scannerEvents = 0;
    bool enabled = true;
    std::atomic<bool> stop{false};
    bool forUpdate = false;
    std::vector<std::string> changes;

    explicit Fixture(const std::vector<std::string>& codes, bool withProgram = true) {
        char tmpl[] = "/tmp/vxupdXXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "update");
        if (withProgram) fs::copy_file(VX_UPDATE_STUB_PATH, dir / "vxupdate_l64");
        std::ofstream list(dir / "codes");
        for (const std::string& c : codes) list << c << "\n";
        list.close();
        log.Setup(0xFFFFF, 0, (dir / "global.log").c_str(), 1 << 20, nullptr, nullptr, 0, nullptr, nullptr, 2000,
                  10000);
        std::string d = dir.string() + "/";
        launcher.SetDirectories(d.c_str(), d.c_str());
        UpdateLauncher::Hooks hooks;
        hooks.context = this;
        hooks.stopRequested = [](void* c) { return static_cast<Fixture*>(c)->stop.load(); };
        hooks.updateShutdown = [](void* c) { return static_cast<Fixture*>(c)->forUpdate; };
        hooks.autoUpdateEnabled = [](void* c) { return static_cast<Fixture*>(c)->enabled; };
        hooks.scannerEvent = [](void* c) { static_cast<Fixture*>(c)->scannerEvents++; };
        hooks.scheduleRun = [](void* c, u32 delay) { static_cast<Fixture*>(c)->scheduled.push_back(delay); };
        hooks.moduleChanged = [](void* c, const char* before, const char* after) {
            static_cast<Fixture*>(c)->changes.push_back(std::string(before) + "->" + after);
        };
        launcher.SetHooks(hooks);
    }
    ~Fixture() { fs::remove_all(dir); }

    std::vector<std::string> Runs() const { return Lines(UpdateLauncherReadFile(dir / "runs.log")); }
    std::string Log() { return UpdateLauncherReadFile(dir / "global.log"); }
    std::string Value(const char* path) {
        char out[CInfoStore::kValueSize];
        store.GetValueF(out, "%s", path);
        return out;
    }
};

TEST(UpdateLauncher, RunsAgainWhileTheProgramReportsAChange) {
    Fixture f({"1", "1", "1", "0"});
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Runs(), std::vector<std::string>(4, "-update"));
    EXPECT_NE(f.Log().find("Update: Everything is up to date"), std::string::npos) << f.Log();
    EXPECT_EQ(f.Value("update/laststatus"), "0");
    EXPECT_NE(f.Value("update/lastcheck"), "");
    EXPECT_NE(f.Value("update/lastupdate"), "");
    EXPECT_EQ(f.scannerEvents, 0);
    // The periodic chain goes on ten minutes later.
    EXPECT_EQ(f.scheduled, std::vector<u32>{kUpdateIntervalMs});
    // The lock is free again.
    EXPECT_TRUE(f.launcher.Permitted(kUpdateRunPeriodic));
}

TEST(UpdateLauncher, OutcomesOfTheLastRun) {
    struct Case {
        std::vector<std::string> codes;
        size_t runs;
        const char* status;
        const char* line;
        int scannerEvents;
    };
    const Case cases[] = {
        // 3 and 4 make the scanner reload; the program runs again.
        {{"3", "4", "0"}, 3, "0", "Update: Everything is up to date", 2},
        // 255 is -1: a failure, not a change.
        {{"255"}, 1, "-1", "Update failed with error-code -1. The update log (update.log) says why.", 0},
        {{"200"}, 1, "-56", "Update failed with error-code -56.", 0},
    };
    for (const Case& c : cases) {
        Fixture f(c.codes);
        ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
        EXPECT_EQ(f.Runs().size(), c.runs) << c.codes[0];
        EXPECT_EQ(f.Value("update/laststatus"), c.status) << c.codes[0];
        EXPECT_NE(f.Log().find(c.line), std::string::npos) << c.codes[0] << ": " << f.Log();
        EXPECT_EQ(f.scannerEvents, c.scannerEvents) << c.codes[0];
    }
}

TEST(UpdateLauncher, AProgramThatFindsAnotherInstanceWorkingKeepsThatOnesStatus) {
    // 242 is -14: the update program is already running elsewhere.
    Fixture f({"1", "0", "242", "200"});
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Value("update/laststatus"), "0");
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_NE(f.Log().find("Update failed with error-code -14."), std::string::npos) << f.Log();
    EXPECT_EQ(f.Value("update/laststatus"), "0");
    // Any other failure is the outcome of the run that failed.
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Value("update/laststatus"), "-56");
}

TEST(UpdateLauncher, AProgramThatAlwaysReportsAChangeStopsAtTheRunLimit) {
    Fixture f({"2"});
    // The limit is 100 starts; a smaller one keeps the test quick.
    f.launcher.SetRunLimit(7);
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Runs().size(), 7u);
    EXPECT_EQ(f.Value("update/laststatus"), "2");
    EXPECT_NE(f.Log().find("Update failed with error-code 2."), std::string::npos);
}

TEST(UpdateLauncher, AMissingProgramIsNotStartedAndNothingElseRuns) {
    Fixture f({"0"}, false);
    // A program of that name along PATH must not be taken instead.
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Value("update/laststatus"), "-1000");
    EXPECT_NE(f.Log().find("Update failed: Process could not be started."), std::string::npos) << f.Log();
    EXPECT_FALSE(fs::exists(f.dir / "runs.log"));
}

TEST(UpdateLauncher, DisabledUpdatesAndAHeldLockRefuseRuns) {
    Fixture f({"0"});
    f.enabled = false;
    EXPECT_FALSE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_FALSE(f.launcher.StartManual(kUpdateRunManual));
    EXPECT_TRUE(f.scheduled.empty());
    EXPECT_FALSE(fs::exists(f.dir / "runs.log"));
    // The version dump does not ask the configuration.
    EXPECT_TRUE(f.launcher.Permitted(kUpdateRunVersionDump));

    f.enabled = true;
    EXPECT_TRUE(f.launcher.StartManual(kUpdateRunManual));
    EXPECT_EQ(f.scheduled, std::vector<u32>{0});
    // Another thread runs an update: the lock is held.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        f.lock.Lock();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.lock.Unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(f.launcher.Permitted(kUpdateRunVersionDump));
    EXPECT_FALSE(f.launcher.Run(kUpdateRunPeriodic));
    release = true;
    holder.join();
    EXPECT_FALSE(fs::exists(f.dir / "runs.log"));
}

TEST(UpdateLauncher, VersionDumpRunsQuietly) {
    Fixture f({"0"});
    ASSERT_TRUE(f.launcher.Run(kUpdateRunVersionDump));
    EXPECT_EQ(f.Runs(), std::vector<std::string>{"-update -mode fs_dumpversions"});
    EXPECT_EQ(f.Log().find("Update"), std::string::npos) << f.Log();
    EXPECT_EQ(f.Value("update/laststatus"), "");
    EXPECT_TRUE(f.scheduled.empty());
}

TEST(UpdateLauncher, TheFirstConfigurationStartsTheChainOnce) {
    Fixture f({"0"});
    f.launcher.OnConfiguration();
    f.launcher.OnConfiguration();
    EXPECT_EQ(f.scheduled, std::vector<u32>{0});
}

// Updates off at start: the first run is refused and the chain ends. A
// reload that leaves them off starts nothing; the one that switches them on
// starts one chain, which then runs and goes on.
TEST(UpdateLauncher, AReloadThatSwitchesUpdatesOnStartsThem) {
    Fixture f({"0"});
    f.enabled = false;
    f.launcher.OnConfiguration();
    EXPECT_EQ(f.scheduled, std::vector<u32>{0});
    EXPECT_FALSE(f.launcher.Run(kUpdateRunPeriodic));
    f.launcher.OnConfiguration();
    EXPECT_EQ(f.scheduled, std::vector<u32>{0});

    f.enabled = true;
    f.launcher.OnConfiguration();
    f.launcher.OnConfiguration();  // the chain is alive: no second one
    EXPECT_EQ(f.scheduled, (std::vector<u32>{0, 0}));
    EXPECT_NE(f.Log().find("Automatic updates switched on"), std::string::npos) << f.Log();
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Runs(), std::vector<std::string>{"-update"});
    EXPECT_EQ(f.scheduled, (std::vector<u32>{0, 0, kUpdateIntervalMs}));

    // Switched off and on again between two runs: the alive chain goes on.
    f.enabled = false;
    f.launcher.OnConfiguration();
    f.enabled = true;
    f.launcher.OnConfiguration();
    EXPECT_EQ(f.scheduled.size(), 3u);
}

// The reload lands between a run's refusal and the end of its chain: the
// refused run sees updates on again and starts the chain itself.
TEST(UpdateLauncher, AReloadDuringARefusalIsNotLost) {
    Fixture f({"0"});
    UpdateLauncher::Hooks hooks;
    static int asked;
    asked = 0;
    hooks.context = &f;
    hooks.autoUpdateEnabled = [](void*) { return ++asked > 2; };
    hooks.scheduleRun = [](void* c, u32 delay) { static_cast<Fixture*>(c)->scheduled.push_back(delay); };
    f.launcher.SetHooks(hooks);
    f.launcher.OnConfiguration();  // off, and off for the run; on for the recheck
    ASSERT_EQ(f.scheduled, std::vector<u32>{0});
    EXPECT_FALSE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.scheduled, (std::vector<u32>{0, 0}));
    f.launcher.OnConfiguration();
    EXPECT_EQ(f.scheduled.size(), 2u);
}

TEST(UpdateLauncher, UpdaterVersionIsReadAndAChangeReported) {
    Fixture f({"0"});
    // A missing version file is created empty; the version is "".
    FString_G version;
    f.launcher.ReadUpdaterVersion(&version);
    EXPECT_EQ(version.Length(), 0u);
    EXPECT_TRUE(fs::exists(f.dir / "update" / "update.data"));
    EXPECT_EQ(fs::file_size(f.dir / "update" / "update.data"), 0u);

    std::ofstream(f.dir / "update" / "update.data") << "<AUTOUPDATE>\n\tVERSION 4.2.1\n</AUTOUPDATE>\n";
    f.launcher.ReadUpdaterVersion(&version);
    EXPECT_STREQ(version.CStr(), "4.2.1");
    // The first version seen is kept; it is no update.
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.Value("modules/vxupdate"), "4.2.1");
    EXPECT_TRUE(f.changes.empty());
    // Unchanged (in any case) next time: no report.
    std::ofstream(f.dir / "update" / "update.data") << "<AUTOUPDATE>\n\tVERSION 4.2.1\n</AUTOUPDATE>\n";
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_TRUE(f.changes.empty());
    // A new version is reported with the one before.
    std::ofstream(f.dir / "update" / "update.data") << "<AUTOUPDATE>\n\tVERSION 4.3.0\n</AUTOUPDATE>\n";
    ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
    EXPECT_EQ(f.changes, std::vector<std::string>{"4.2.1->4.3.0"});
}

// The pid of the stand-in that runs now, from /proc; 0 when none.
pid_t RunningStub(const fs::path& dir) {
    std::string program = (dir / "vxupdate_l64").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.string() == program) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

TEST(UpdateLauncher, AStopEndsTheRunAndTerminatesTheProgramUnlessItIsForTheUpdate) {
    for (bool forUpdate : {false, true}) {
        Fixture f({"wait"});
        f.forUpdate = forUpdate;
        f.launcher.SetPollLimit(50);
        std::thread stopper([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!fs::exists(f.dir / "runs.log") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            f.stop = true;
        });
        // The status of an earlier run that did the work.
        f.store.SetValueF("-3", "update/laststatus");
        ASSERT_TRUE(f.launcher.Run(kUpdateRunPeriodic));
        stopper.join();
        // A run cut short knows no outcome: it claims none.
        EXPECT_EQ(f.Value("update/laststatus"), "-3");
        EXPECT_EQ(f.Log().find("Everything is up to date"), std::string::npos) << f.Log();
        EXPECT_NE(f.Log().find("Update: run ended by the service stop"), std::string::npos) << f.Log();
        pid_t left = RunningStub(f.dir);
        if (forUpdate) {
            // The program that asked for the stop goes on.
            EXPECT_NE(left, 0);
            if (left != 0) kill(left, SIGKILL);
        } else {
            // SIGTERM ends it; wait for /proc to show that.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((left = RunningStub(f.dir)) != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(left, 0);
        }
    }
}

} // namespace
