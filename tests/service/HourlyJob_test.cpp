// The scheduler job "everyhour" of the main object: the clock check against
// the configured time servers (a fake one on 127.0.0.1; it answers nine
// hours off, which is refused, so the system clock is never moved here) and
// the low-disk-space alert.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"
#include "service/alerts/CAlert.h"
#include "service/dirs/HourlyChecks.h"
#include "service/main/Main.h"
#include "streams/CfgTreeSupport.h"
#include "streams/FileTestUtil.h"
#include "tests/support/FakeTimeServer.h"

namespace {

namespace fs = std::filesystem;

// State behind the fakes below. These are passed as plain function pointers without a context, so
// their values live at file level and SetUp resets them for each test.
u64 g_freeBytes = 0;
bool g_freeKnown = true;
u64 g_now = 0;

// Fills in the figures even when it reports failure, so a caller that ignored the result would see
// a believable number.
BOOL FakeFreeSpace(const char*, u64* available, u64* total, u64* free) {
    *available = *free = g_freeBytes;
    *total = 10 * g_freeBytes;
    return g_freeKnown ? TRUE : FALSE;
}
// In seconds, as the 14400 of the four-hour test shows; time moves only when a test changes g_now.
u64 FakeClock() { return g_now; }

// Replaces host lookup, disk query and clock, then runs the real hourly job by hand, with its log
// and alerts going to a directory of the test's own.
class HourlyJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxhourly_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Reports each name as not found, so no test depends on a name server. The old function is
        // kept for TearDown to put back.
        previousLookup = SetHostLookup([](const char*, struct hostent*, char*, size_t, struct hostent** result,
                                          int* hostError) {
            *result = nullptr;
            *hostError = HOST_NOT_FOUND;
            return 0;
        });
        SetDiskFreeSpaceQuery(FakeFreeSpace);
        SetDiskCheckClock(FakeClock);
        // Alerts are silenced for a time after they fire; without this, one from an earlier test
        // could suppress those expected here.
        ForgetRecentAlerts();
        g_freeBytes = 100ull << 20;
        g_freeKnown = true;
        g_now = 1000000;
        // The main object's own job list, and the hourly job of it.
        g_scheduler.Remove(CScheduler::kByOwner, nullptr, &g_main, nullptr);
        g_main.AddSchedulerJobs();
        ASSERT_TRUE(g_scheduler.Find(&job, CScheduler::kByName, "everyhour", nullptr, nullptr));
        ASSERT_NE(job.callback, nullptr);
        EXPECT_EQ(job.kind, CScheduler::kEverySeconds);
        EXPECT_EQ(job.n, 3600u);
    }
    void TearDown() override {
        g_scheduler.Remove(CScheduler::kByOwner, nullptr, &g_main, nullptr);
        SetDiskFreeSpaceQuery(nullptr);
        SetDiskCheckClock(nullptr);
        ForgetRecentAlerts();
        SetHostLookup(previousLookup);
        ConfigSnapshot::SetCurrent(nullptr);
        fs::remove_all(dir);
    }
    // An empty timeServers leaves the whole TIMESERVER section out instead of writing an empty
    // hostname.
    void Install(const std::string& timeServers) {
        ConfigSnapshot* s = new ConfigSnapshot();
        std::string text = "<LOG>\n<LOG_GLOBAL>\npath " + dir + "/log\n</LOG_GLOBAL>\n</LOG>\n" +
                           "<ALERTS>\n<ALERT LOG>\nTYPE logfile\nARGS " + dir + "/alerts.log\n" +
                           "EVENT update,virusfound,lowdiskspace\n</ALERT LOG>\n</ALERTS>\n";
        if (!timeServers.empty()) text += "<TIMESERVER>\nhostname " + timeServers + "\n</TIMESERVER>\n";
        ASSERT_TRUE(LoadCfg(s, text));
        // Opens the global log below dir before the job runs, because Log() reads its messages
        // from there.
        g_zvlogGlobal.LoadConfig(s);
        ConfigSnapshot::SetCurrent(s);
    }
    // Calls the callback directly, so no test waits for the 3600 s interval.
    void RunJob() { job.callback(&job); }
    std::string Log() const { return filetest::ReadFile(dir + "/log/vxlogfile.log"); }
    std::string Alerts() const { return filetest::ReadFile(dir + "/alerts.log"); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Moves on by one character after a hit, so overlapping matches would count too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }

    std::string dir;
    CScheduler::Job job{};
    HostLookupFn previousLookup = nullptr;
};

TEST_F(HourlyJobTest, QueriesTheConfiguredTimeServers) {
    // The offset is in units of 100 ns: 9 * 3600 * 10000000 is nine hours, negative for a clock
    // that runs behind. That is past the 8-hour bound, so the answer is refused.
    timetest::FakeTimeServer far(timetest::Reply::kGood, -9ll * 3600 * 10000000);
    ASSERT_TRUE(far.ok());
    // 10 GiB free keeps the disk check of the same job from adding an alert.
    g_freeBytes = 10ull << 30;
    // The blanks around the address check that the configured value is trimmed.
    Install(" " + far.Text() + " ");
    RunJob();
    EXPECT_GE(far.requests(), 1);
    EXPECT_NE(Log().find("ntpclient: error: time deviation more than 8 hours(" + far.Text() + ")"), std::string::npos)
        << Log();

    // Without servers nothing is queried or logged.
    const int before = far.requests();
    Install("");
    RunJob();
    EXPECT_EQ(far.requests(), before);
    // Still the one line from the first run, which the second Install has not wiped.
    EXPECT_EQ(Count(Log(), "ntpclient:"), 1u);
}

TEST_F(HourlyJobTest, LowDiskSpaceAlertAtMostEveryFourHours) {
    Install("");
    // Plenty of space: no alert.
    g_freeBytes = (256ull << 20) + 1;
    RunJob();
    EXPECT_EQ(Alerts(), "");

    // At the limit: the alert, with the figures in MiB.
    g_freeBytes = 256ull << 20;
    RunJob();
    std::string alerts = Alerts();
    EXPECT_NE(alerts.find(" low disk space\n"), std::string::npos) << alerts;
    // rfind from position 0 returns 0 only if the file begins with this text.
    EXPECT_EQ(alerts.rfind("ZORVEK Kestrane on ", 0), 0u) << alerts;
    EXPECT_NE(alerts.find("available space : 256 MB\n"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("required  space : 256 MB\n"), std::string::npos) << alerts;

    // Still low: silent until 14400 s have passed.
    g_freeBytes = 12ull << 20;
    // One second short of the four hours: 14399 stays silent, and the next step reaches 14400 and
    // alerts again.
    g_now += 14399;
    RunJob();
    EXPECT_EQ(Count(Alerts(), "low disk space"), 1u);
    g_now += 1;
    RunJob();
    alerts = Alerts();
    EXPECT_EQ(Count(alerts, "low disk space"), 2u);
    EXPECT_NE(alerts.find("available space : 12 MB\n"), std::string::npos) << alerts;

    // A failing query is logged and alerts nothing.
    g_freeKnown = false;
    // Goes well past the 14400 s, so the missing alert is due to the failed query and not to the
    // silent period.
    g_now += 20000;
    RunJob();
    EXPECT_EQ(Count(Alerts(), "low disk space"), 2u);
    EXPECT_NE(Log().find("can't get free diskspace info"), std::string::npos);
}

}  // namespace
