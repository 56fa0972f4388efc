// Automatic reporting: entries read from the configuration, their
// scheduler jobs, and a due job whose run mails the report page through the
// send queue; the queued mails are delivered to an aiosmtpd sink on
// 127.0.0.1 and read back with python's email package.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ReportPageSupport.h"
#include "config/DefaultConfig.h"
#include "reports/AutoReporting.h"
#include "reports/AutoReportingEntry.h"
#include "smtp/settings/SmtpSettings.h"
#include "streams/config/CCfgTree.h"
#include "support/CommandOutput.h"
#include "support/SmtpSinkPeer.h"
#include "support/SourceDir.h"

namespace {

using namespace reportstest;
namespace fs = std::filesystem;

// The factory configuration with the given automatic-reporting entries, a
// route of example.test to port on 127.0.0.1 and a sender address.
std::string ConfigWith(const std::string& entries, u16 port = 1) {
    std::string text(g_defaultConfigText, g_defaultConfigLength);
    auto replace = [&text](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("</AUTOREPORTING>\r\n", entries + "</AUTOREPORTING>\r\n");
    replace("\t</ROUTES>\r\n", "\t\t000 @example.test simplescan STATIC 127.0.0.1:" +
                                   std::to_string(port) + "\r\n\t</ROUTES>\r\n");
    replace("\t#systemadmin vigilox@example.com\r\n",
            "\tsystemadmin postmaster@gw.example.test\r\n");
    return text;
}

std::string Entry(const std::string& name, const std::string& keys) {
    return "<" + name + ">\r\n" + keys + "</" + name + ">\r\n";
}

using smtptest::Sink;

class AutoReportingTest : public ReportPageTest {
protected:
    void SetUp() override {
        ReportPageTest::SetUp();
        for (const char* sub : {"mail/in", "mail/scan", "mail/out", "tmp"})
            fs::create_directories(dir + "/" + sub);
    }
    void TearDown() override {
        // Jobs hold their entries.
        AutoReportingSchedule::Update(scheduler, store, nullptr);
        ReportPageTest::TearDown();
    }

    // The snapshot of text, with the report template, the spool
    // directories and the relay's settings.
    void Install(const std::string& text, bool withTemplate = true) {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(snapshot, text));
        snapshot->dirs.store.SetCStr((dir + "/store/").c_str());
        snapshot->dirs.tmp.SetCStr((dir + "/tmp/").c_str());
        snapshot->dirs.spoolIn.SetCStr((dir + "/mail/in/").c_str());
        snapshot->dirs.spoolScan.SetCStr((dir + "/mail/scan/").c_str());
        snapshot->dirs.spoolOut.SetCStr((dir + "/mail/out/").c_str());
        snapshot->hostName.SetCStr("gw.example.test");
        if (withTemplate) {
            ReportTemplate* page = new ReportTemplate();
            FString_G error;
            ASSERT_TRUE(page->Load(TemplatePath().c_str(), error)) << error.CStr();
            snapshot->reportTemplate = page;
        }
        auto* settings = new SmtpSettings;
        FString_G error;
        ASSERT_TRUE(settings->Load(snapshot, error)) << error.CStr();
        settings->LoadMessengerRelay(snapshot);
        snapshot->smtpSettings = settings;
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    void Reschedule() {
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        AutoReportingSchedule::Update(scheduler, store, snapshot);
        ConfigSnapshot::ReleaseRef(snapshot);
    }

    // Runs every job due at the next run time of the first "autorep" job.
    void RunNextDue() {
        CScheduler::Job job;
        ASSERT_TRUE(scheduler.Find(&job, CScheduler::kByName, "autorep", nullptr, nullptr));
        const FILETIME due = {static_cast<DWORD>(job.nextRunTime + 1),
                              static_cast<DWORD>((job.nextRunTime + 1) >> 32)};
        scheduler.RunDue(true, &due);
    }

    // Waits until the global log holds text (or 60 s passed).
    bool WaitForLog(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (GlobalLog().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::vector<std::string> Queued() const { return smtptest::QueuedMails(dir + "/mail/out/"); }

    CScheduler scheduler{true, false};
};

TEST_F(AutoReportingTest, EntriesAreCheckedAndScheduled) {
    struct Case {
        const char* keys;
        const char* error; // null: valid
        u32 mask;
        bool monthly;
        u16 hour, minute;
    };
    const char* const reports = "REPORTS HTTP_Overview, SMTP_Overview\r\n";
    const char* const mail = "EMAIL admin@example.test\r\n";
    const Case cases[] = {
        {"PERIOD WEEK\r\nDAYS 7\r\nTIME 00:00\r\n", nullptr, 1u << 0, false, 0, 0},
        {"PERIOD WEEK\r\nDAYS 1, 3 ,\t5\r\nTIME 23:59\r\n", nullptr,
         (1u << 1) | (1u << 3) | (1u << 5), false, 23, 59},
        {"PERIOD MONTHLY\r\nDAYS 1,31\r\nTIME 7:5\r\n", nullptr, 1u | (1u << 30), true, 7, 5},
        {"PERIOD WEEK\r\nDAYS 0\r\nTIME 00:00\r\n", "day entry invalid: 0", 0, false, 0, 0},
        {"PERIOD WEEK\r\nDAYS 1,8\r\nTIME 00:00\r\n", "day entry invalid: 8", 0, false, 0, 0},
        {"PERIOD MONTH\r\nDAYS 32\r\nTIME 00:00\r\n", "day entry invalid: 32", 0, false, 0, 0},
        {"PERIOD WEEK\r\nDAYS x\r\nTIME 00:00\r\n", "day entry invalid: x", 0, false, 0, 0},
        {"PERIOD WEEK\r\nDAYS ,\r\nTIME 00:00\r\n", "no day entries", 0, false, 0, 0},
        {"PERIOD DAILY\r\nDAYS 1\r\nTIME 00:00\r\n", "period configuration invalid", 0, false, 0,
         0},
        {"PERIOD WEEK\r\nDAYS 1\r\nTIME 7\r\n", "time entry invalid: 7", 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        Install(ConfigWith(Entry("AR_Case", std::string(reports) + mail + c.keys)));
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        AutoReportingEntry* entry = new AutoReportingEntry("AR_Case", store);
        FString_G error;
        const bool ok =
            entry->Parse(snapshot->GetSubTree("AUTOREPORTING/AR_Case"), snapshot, error);
        ConfigSnapshot::ReleaseRef(snapshot);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.keys << error.CStr();
            EXPECT_EQ(entry->DayMask(), c.mask) << c.keys;
            EXPECT_EQ(entry->Monthly(), c.monthly) << c.keys;
            EXPECT_EQ(entry->Hour(), c.hour) << c.keys;
            EXPECT_EQ(entry->Minute(), c.minute) << c.keys;
            EXPECT_EQ(entry->Reports().Count(), 2u);
        } else {
            EXPECT_FALSE(ok) << c.keys;
            EXPECT_STREQ(error.CStr(), c.error) << c.keys;
        }
        entry->Release();
    }

    // A whole section: the valid entries get jobs, each invalid one a
    // warning. One unknown report spoils its entry.
    const std::string week = "PERIOD WEEK\r\nDAYS 1\r\nTIME 06:30\r\n";
    Install(ConfigWith(Entry("AR_Good", std::string(reports) + mail + week) +
                       Entry("AR_Month", std::string(reports) + mail +
                                             "PERIOD MONTH\r\nDAYS 15\r\nTIME 12:00\r\n") +
                       Entry("AR_Missing", "REPORTS HTTP_Overview, Nope, SMTP_Overview\r\n" +
                                               std::string(mail) + week) +
                       Entry("AR_NoReports", "REPORTS ,\r\n" + std::string(mail) + week) +
                       Entry("AR_BadMail", std::string(reports) +
                                               "EMAIL ok@example.test, not-an-address\r\n" + week) +
                       Entry("AR_NoMail", std::string(reports) + week) +
                       Entry("AR_LateHour", std::string(reports) + mail +
                                                "PERIOD WEEK\r\nDAYS 1\r\nTIME 25:00\r\n")));
    Reschedule();
    const std::string log = GlobalLog();
    for (const char* warning :
         {"AutoReporting entry 'AR_Missing' invalid: report entry not found: Nope",
          "AutoReporting entry 'AR_NoReports' invalid: no report entries",
          "AutoReporting entry 'AR_BadMail' invalid: email entry invalid: not-an-address",
          "AutoReporting entry 'AR_NoMail' invalid: no email entries",
          "AutoReporting entry 'AR_LateHour' invalid: time entry invalid: 25:00"})
        EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
    EXPECT_EQ(scheduler.Count(), 2u);

    // The job of a weekly entry.
    Install(ConfigWith(Entry("AR_Good", std::string(reports) + mail + week)));
    Reschedule();
    EXPECT_EQ(scheduler.Count(), 1u);
    CScheduler::Job job;
    ASSERT_TRUE(scheduler.Find(&job, CScheduler::kByName, "autorep", nullptr, nullptr));
    EXPECT_STREQ(static_cast<AutoReportingEntry*>(job.owner)->Name(), "AR_Good");
    EXPECT_EQ(job.kind, static_cast<u32>(CScheduler::kEveryWeeks));
    EXPECT_EQ(job.n, 1u);
    EXPECT_EQ(job.dayMask, 1u << 1);
    EXPECT_EQ(job.nextRun.wHour, 6);
    EXPECT_EQ(job.nextRun.wMinute, 30);
    EXPECT_EQ(job.nextRun.wDayOfWeek, 1);

    // A reload replaces the jobs; other jobs of the scheduler stay.
    scheduler.Add(
        "everyminute", nullptr, [](const CScheduler::Job*) {}, CScheduler::kEverySeconds, 60, 0, 0,
        0, 0, nullptr);
    Install(ConfigWith(Entry("AR_Month", std::string(reports) + mail +
                                             "PERIOD MONTH\r\nDAYS 15\r\nTIME 12:00\r\n")));
    Reschedule();
    EXPECT_EQ(scheduler.Count(), 2u);
    ASSERT_TRUE(scheduler.Find(&job, CScheduler::kByName, "autorep", nullptr, nullptr));
    EXPECT_EQ(job.kind, static_cast<u32>(CScheduler::kEveryMonths));
    EXPECT_EQ(job.dayMask, 1u << 14);
    Install(ConfigWith(""));
    Reschedule();
    EXPECT_EQ(scheduler.Count(), 1u);
}

// A due job mails the page to each recipient; the queued mails reach the
// sink with report.html attached, and the recipient the sink refuses gets
// nothing. A reload during the run does not cut it short.
TEST_F(AutoReportingTest, ADueEntryMailsTheReportToEachRecipient) {
    if (access(VxPython(), X_OK) != 0)
        GTEST_SKIP() << "needs python3 with aiosmtpd (python3-aiosmtpd)";
    std::string probe;
    if (RunCommandOutput(std::string(VxPython()) + " -c 'import aiosmtpd' 2>&1", &probe) != 0)
        GTEST_SKIP() << "needs python3-aiosmtpd";
    const std::string sinkDir = dir + "/sink";
    fs::create_directories(sinkDir);
    Sink sink(sinkDir);
    const u16 port = sink.port;
    ASSERT_NE(port, 0);

    ScopedTimeZone zone("UTC");
    Install(ConfigWith(Entry("AR_Daily",
                             "REPORTS HTTP_Overview\r\n"
                             "EMAIL one@example.test, reject@example.test, two@example.test\r\n"
                             "PERIOD WEEK\r\nDAYS 1,2,3,4,5,6,7\r\nTIME 03:00\r\n"),
                       port));
    Start();
    Http(time(nullptr) - 3600, "www.example.com", "OK", 4321);
    WaitPosted();
    Reschedule();
    ASSERT_EQ(scheduler.Count(), 1u);

    // The run waits for the database lock while the schedule is replaced
    // under it.
    store.DatabaseMutex().Lock();
    RunNextDue();
    Install(ConfigWith("", port));
    Reschedule();
    EXPECT_EQ(scheduler.Count(), 0u);
    store.DatabaseMutex().Unlock();
    ASSERT_TRUE(WaitForLog("AutoReporting: Successfully processed autoreport AR_Daily")) << GlobalLog();
    const std::string log = GlobalLog();
    EXPECT_NE(log.find("AutoReporting: Starting autoreport AR_Daily"), std::string::npos);
    for (const char* to : {"one", "reject", "two"})
        EXPECT_NE(log.find(std::string("AutoReporting: Autoreport AR_Daily for ") + to +
                           "@example.test queued for sending"),
                  std::string::npos)
            << to << "\n" << log;

    // Deliver what the run queued, as the relay's sender does.
    const std::vector<std::string> queued = Queued();
    ASSERT_EQ(queued.size(), 3u);
    const std::vector<u32> codes = smtptest::DeliverQueued(queued);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 550u), codes.end());

    // python's email package reads each delivered mail: one recipient, the
    // text part, and report.html as text/html holding the report's page.
    const std::string script = std::string(smtptest::kSinkMailLoop) +
        "  html=[p for p in parts if p.get_filename()=='report.html']\n"
        "  assert len(html)==1 and html[0].get_content_type()=='text/html',path\n"
        "  page=html[0].get_payload(decode=True).decode('utf-8','replace')\n"
        "  text=parts[0].get_payload(decode=True).decode()\n"
        "  print(head.decode().split('\\r\\n')[1], m['To'], m['Subject'], repr(text),\n"
        "        '<h2>HTTP&#32;Overview</h2>' in page, '</html>' in page.lower())\n";
    const std::string scriptPath = dir + "/read.py";
    WriteFile(scriptPath, script);
    std::string mails;
    ASSERT_EQ(RunCommandOutput("python3 '" + scriptPath + "' '" + sinkDir + "' 2>&1", &mails), 0)
        << mails;
    EXPECT_EQ(
        mails,
        "RCPT TO:<one@example.test> one@example.test ZORVEK Kestrane Auto-Reporting: AR_Daily "
        "\"Reports for 'AR_Daily':\\r\\nHTTP Overview\\r\\n\" True True\n"
        "RCPT TO:<two@example.test> two@example.test ZORVEK Kestrane Auto-Reporting: AR_Daily "
        "\"Reports for 'AR_Daily':\\r\\nHTTP Overview\\r\\n\" True True\n");
}

// A mail that no route and no mail server takes is queued but not sent:
// the log says so and why, never "success"; with a mail server set the same
// mails go out.
TEST_F(AutoReportingTest, MailsWithoutAWayOutAreLoggedAsNotSent) {
    const std::string entry = Entry("AR_Away", "REPORTS HTTP_Overview\r\n"
                                               "EMAIL one@elsewhere.test, two@example.test\r\n"
                                               "PERIOD MONTH\r\nDAYS 1\r\nTIME 00:00\r\n");
    Install(ConfigWith(entry));
    Start();
    Reschedule();
    RunNextDue();
    ASSERT_TRUE(WaitForLog("AutoReporting: Autoreport AR_Away not sent to 1 of 2 recipients")) << GlobalLog();
    std::string log = GlobalLog();
    EXPECT_NE(log.find("AutoReporting: Autoreport AR_Away for one@elsewhere.test queued, not sent: no mail server "
                       "is set (messenger/smtpserver) and no SMTP route takes the address"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("AutoReporting: Autoreport AR_Away for two@example.test queued for sending"),
              std::string::npos);
    EXPECT_EQ(log.find("Successfully processed"), std::string::npos) << log;
    EXPECT_EQ(Queued().size(), 2u);

    // A mail server for the system's own mails is a way out for every
    // address.
    std::string text = ConfigWith(entry);
    const std::string relay = "\t#smtpserver mail.example.com\r\n";
    ASSERT_NE(text.find(relay), std::string::npos);
    text.replace(text.find(relay), relay.size(), "\tsmtpserver 127.0.0.1\r\n");
    Install(text);
    Reschedule();
    RunNextDue();
    ASSERT_TRUE(WaitForLog("AutoReporting: Successfully processed autoreport AR_Away")) << GlobalLog();
    log = GlobalLog();
    EXPECT_NE(log.find("AutoReporting: Autoreport AR_Away for one@elsewhere.test queued for sending"),
              std::string::npos)
        << log;
    EXPECT_EQ(Queued().size(), 4u);
}

// Failures are logged per recipient, never as success; a page that cannot
// be built sends nothing.
TEST_F(AutoReportingTest, FailuresAreLoggedAndNothingIsQueued) {
    const std::string entry = Entry("AR_Fail", "REPORTS HTTP_Overview\r\n"
                                               "EMAIL one@example.test, two@example.test\r\n"
                                               "PERIOD MONTH\r\nDAYS 1\r\nTIME 00:00\r\n");
    Install(ConfigWith(entry));
    Start();
    Reschedule();
    // The temporary directory is a file: no mail can be written.
    fs::remove_all(dir + "/tmp");
    WriteFile(dir + "/tmp", "not a directory");
    RunNextDue();
    ASSERT_TRUE(WaitForLog("Could not send autoreport AR_Fail to two@example.test")) << GlobalLog();
    EXPECT_NE(
        GlobalLog().find("AutoReporting: Could not send autoreport AR_Fail to one@example.test"),
        std::string::npos);
    EXPECT_EQ(GlobalLog().find("Successfully processed"), std::string::npos) << GlobalLog();

    // No report template: no page, no mail.
    fs::remove(dir + "/tmp");
    fs::create_directories(dir + "/tmp");
    Install(ConfigWith(entry), false);
    Reschedule();
    RunNextDue();
    ASSERT_TRUE(WaitForLog(
        "AutoReporting: Could not create report AR_Fail (Could not add report to output)"))
        << GlobalLog();
    EXPECT_EQ(GlobalLog().find("Successfully processed"), std::string::npos);
    EXPECT_TRUE(Queued().empty());
}

} // namespace
