// The antispam binding against the built filter library (databases made by
// mkfilterdb at test time) and against small libraries that lack
// AntiSpam_Reload or fault inside it.

#include "scan/antispam/CScanSpam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/SampleFiles.h"

namespace {

// A multipart mail whose single part is itself a whole message (message/rfc822). That nesting is
// what rule 5 of BuildDatabase scores, so with the test database a scan of this text gives -7 and
// the name NESTED_MESSAGE.
const char kAttached[] =
    "Subject: outer\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
    "--q\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n--q--\r\n";

// A file that cannot be opened reads as an empty text, so counting in a log that does not exist
// gives 0 rather than an error.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Returns "<missing>" for a path with no value, so a test can tell an absent value from an empty
// one. The path goes in as an argument, not as the format.
std::string StoreValue(const char* path) {
    char value[CInfoStore::kValueSize];
    return g_infoStore.GetValueF(value, "%s", path) ? value : "<missing>";
}

// Gives each test its own install directory, and resets the log, the store and the current
// configuration. Those three are process-wide, so two of these tests must not run at once in one
// process.
class ScanSpamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing slash matters: the paths below are made by plain concatenation.
        install = dir.path() + "/";
        std::filesystem::create_directories(install + "antispam");
        g_zvlogGlobal.OpenFile((install + "global.log").c_str());
        // The module values another test's load left behind go.
        g_infoStore.Load(nullptr);
        // Alerts name this host: no look-up of the machine's name.
        auto* snapshot = new ConfigSnapshot();
        snapshot->hostName.SetCStr("gw.example.test");
        // The snapshot is filled in and its texts terminated before SetCurrent makes it visible to
        // other code.
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }
    // Runs before the dir member is destroyed, and leaves no store values or host name behind for
    // the next test.
    void TearDown() override {
        g_infoStore.Load(nullptr);
        g_zvlogGlobal.OpenFile("");
        ConfigSnapshot::SetCurrent(nullptr);
    }

    // Whatever library is given, it lands under the one file name the tests expect to be loaded,
    // replacing an earlier copy. Call it before Load.
    void InstallLibrary(const char* path) {
        std::filesystem::copy_file(path, install + "antispam/filtra_l64.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Builds antispam.sdb: version serial, rule 5 (an attached message)
    // worth -7 points.
    void BuildDatabase(int serial) {
        const std::string description = install + "asdb.txt";
        // The stream is a temporary, so the description is flushed and closed at the end of this
        // statement, before the command below reads it.
        std::ofstream(description) << "version " << serial << "\nbuilt 2025-03-04 05:06:07\n"
                                   << "rule 5 -7 NESTED_MESSAGE\nrule 12 10 UNKNOWN_HOST\n";
        // The database is built beside the live file and then renamed over it, so a reader finds
        // the old file or the new one, not a half-written one. If the build fails, && skips the
        // rename and the old database stays.
        const std::string command = std::string(VX_MKFILTERDB) + " '" + description + "' '" + install +
                                    "antispam/antispam.sdb.new' && mv '" + install + "antispam/antispam.sdb.new' '" +
                                    install + "antispam/antispam.sdb'";
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Scans text; the request asks for names and makes no DNS lookups.
    i32 Scan(CScanSpam& spam, const std::string& text, i32* points, std::string* report) {
        // Stream, request and output text are local to the call, which lets the thread test run
        // this helper from eight threads on one CScanSpam.
        CMyStreamBuf mail(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        mail.Write(text.data(), static_cast<u32>(text.size()));
        // Back to the start, since writing left the position behind the last byte.
        mail.Seek(0, 0);
        AntiSpamScanRequest request{};
        request.size = sizeof request;
        request.flags = kAntiSpamSkipRelayLists | kAntiSpamSkipUrlLists | kAntiSpamSkipDigestLists;
        request.detailLevel = 1;
        FString_G out;
        // A marker that must disappear: tests expecting an empty report thereby prove that
        // ScanStream writes it even when nothing was checked.
        out.SetCStr("unchanged");
        const i32 rc = spam.ScanStream(&mail, &request, points, &out);
        *report = out.CStr();
        return rc;
    }
    std::string Log() { return ReadFile(install + "global.log"); }

    vxtest::TempDir dir;
    std::string install;
};

TEST_F(ScanSpamTest, LoadsScansAndReloadsTheDatabase) {
    InstallLibrary(VX_FILTRA_LIB);
    BuildDatabase(9);
    // An older module ran before: this load is an update.
    g_infoStore.SetValueF("0.0.1", "modules/antispam");
    CScanSpam spam;
    ASSERT_EQ(spam.Load(install.c_str()), 0);
    ASSERT_TRUE(spam.HasEngine());
    EXPECT_TRUE(std::regex_match(spam.GetModuleVersionText(), std::regex(R"(\d+\.\d+\.\d+)")))
        << spam.GetModuleVersionText();
    // Only the year and the serial are fixed here; day, month and time are checked for their shape
    // alone.
    EXPECT_TRUE(std::regex_match(spam.GetDatabaseText(), std::regex(R"(\d\d\.\d\d\.2025 \d\d:\d\d:\d\d \(9\))")))
        << spam.GetDatabaseText();
    EXPECT_EQ(spam.GetDatabaseSerial(), 9u);
    EXPECT_EQ(StoreValue("modules/sdb"), spam.GetDatabaseText());
    EXPECT_EQ(StoreValue("modules/antispam"), spam.GetModuleVersionText());
    EXPECT_EQ(CountOf(Log(), "Module 'antispam'"), 1u) << Log();
    EXPECT_EQ(CountOf(Log(), "antispam_old: 0.0.1"), 1u) << Log();

    // A negative total stays negative: ham, not a huge spam score.
    i32 points = 99;
    std::string report;
    ASSERT_EQ(Scan(spam, kAttached, &points, &report), 0);
    EXPECT_EQ(points, -7);
    EXPECT_EQ(report, "NESTED_MESSAGE");
    // points still holds -7 and report the rule name from the scan before, so 0 and "" show that
    // both are set afresh.
    ASSERT_EQ(Scan(spam, "Subject: hi\r\n\r\nbody\r\n", &points, &report), 0);
    EXPECT_EQ(points, 0);
    EXPECT_EQ(report, "");

    BuildDatabase(10);
    EXPECT_EQ(spam.Reload(), 1);
    EXPECT_EQ(spam.GetDatabaseSerial(), 10u);
    EXPECT_NE(StoreValue("modules/sdb").find("(10)"), std::string::npos);
    // The module did not change: no second module alert.
    EXPECT_EQ(CountOf(Log(), "Module 'antispam'"), 1u);
    EXPECT_EQ(spam.Load(install.c_str()), 0);  // already loaded
}

// Library and database count separately: Load succeeds with the library alone, scans then return 0
// with 0 points, and Reload gives -1 until a database is there. The same object then recovers
// without another Load.
TEST_F(ScanSpamTest, MissingDatabaseThenInstalledByAReload) {
    InstallLibrary(VX_FILTRA_LIB);
    CScanSpam spam;
    ASSERT_EQ(spam.Load(install.c_str()), 0);
    EXPECT_TRUE(spam.HasLibrary());
    EXPECT_FALSE(spam.HasEngine());
    EXPECT_EQ(StoreValue("modules/sdb"), "<missing>");
    i32 points = 99;
    std::string report;
    EXPECT_EQ(Scan(spam, kAttached, &points, &report), 0);
    EXPECT_EQ(points, 0);
    EXPECT_EQ(report, "");
    // The operator learns once that spam checks are off, and why.
    EXPECT_EQ(Scan(spam, kAttached, &points, &report), 0);
    EXPECT_EQ(CountOf(Log(), "spam checks are off"), 1u) << Log();
    EXPECT_NE(Log().find("Antispam: the database " + install + "antispam/antispam.sdb could not be loaded: spam "
                         "checks are off"),
              std::string::npos)
        << Log();
    EXPECT_EQ(spam.Reload(), -1);

    BuildDatabase(3);
    EXPECT_EQ(spam.Reload(), 1);
    EXPECT_TRUE(spam.HasEngine());
    EXPECT_NE(StoreValue("modules/sdb").find("(3)"), std::string::npos);
    ASSERT_EQ(Scan(spam, kAttached, &points, &report), 0);
    EXPECT_EQ(points, -7);
}

TEST_F(ScanSpamTest, WithoutLibraryOrReloadEntryNoSpamCheck) {
    struct Case {
        const char* name;
        const char* library;  // null: none installed
    } cases[] = {{"no library", nullptr}, {"no AntiSpam_Reload", VX_ANTISPAM_NORELOAD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(install + "antispam/filtra_l64.so");
        if (c.library != nullptr)
            InstallLibrary(c.library);
        CScanSpam spam;
        EXPECT_EQ(spam.Load(install.c_str()), -1);
        EXPECT_FALSE(spam.HasLibrary());
        i32 points = 99;
        std::string report;
        // The log is shared by both cases, so the count is taken relative to this one. Two scans
        // add one line, and the second CScanSpam reports again: 0 to 1, then 1 to 2.
        const size_t before = CountOf(Log(), "spam checks are off");
        EXPECT_EQ(Scan(spam, kAttached, &points, &report), 0);
        EXPECT_EQ(points, 0);
        EXPECT_EQ(report, "");
        EXPECT_EQ(Scan(spam, kAttached, &points, &report), 0);
        EXPECT_EQ(CountOf(Log(), "Antispam: the filter library antispam/filtra_l64.so is not loaded: spam checks are off"),
                  before + 1)
            << Log();
        EXPECT_EQ(spam.Reload(), -1);
    }
}

// No database is built here: serial 5 and version 3.2.1 come with the small library. A caught
// fault returns -2, distinct from the -1 of a reload that had nothing to load.
TEST_F(ScanSpamTest, FaultInsideReloadIsCaught) {
    InstallLibrary(VX_ANTISPAM_FAULTING);
    CScanSpam spam;
    ASSERT_EQ(spam.Load(install.c_str()), 0);
    ASSERT_TRUE(spam.HasEngine());
    EXPECT_EQ(spam.GetDatabaseSerial(), 5u);
    EXPECT_STREQ(spam.GetModuleVersionText(), "3.2.1");
    EXPECT_EQ(spam.Reload(), -2);
    // The service goes on: scans still work, a second fault is caught too.
    i32 points = 99;
    std::string report;
    EXPECT_EQ(Scan(spam, "Subject: s\r\n\r\nb\r\n", &points, &report), 0);
    EXPECT_EQ(points, 0);
    EXPECT_EQ(spam.Reload(), -2);
}

TEST_F(ScanSpamTest, ScansOnEightThreadsWhileTheDatabaseReloads) {
    InstallLibrary(VX_FILTRA_LIB);
    BuildDatabase(1);
    CScanSpam spam;
    ASSERT_EQ(spam.Load(install.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> scans{0};
    // The threads use the locals above by reference, so they must be joined before the test
    // returns. From here on only EXPECT is used: an ASSERT returning early would destroy joinable
    // threads and end the process.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                i32 points = 0;
                std::string report;
                // Failures are counted, not asserted, in the threads. The database content stays
                // the same, so any total but -7 means a scan was disturbed by a reload.
                if (Scan(spam, kAttached, &points, &report) != 0 || points != -7)
                    bad++;
                scans++;
            }
        });
    int reloaded = 0;
    // Reload returns 1 even though the database file has not changed since Load.
    for (int i = 0; i < 3; ++i)
        reloaded += spam.Reload() == 1 ? 1 : 0;
    // The reloads may be over before the threads have done much; waiting for 16 scans, two per
    // thread on average, keeps the check on bad from passing with nothing scanned.
    while (scans.load() < 16)
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(reloaded, 3);
}

} // namespace
