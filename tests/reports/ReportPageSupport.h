#pragma once
// Helpers of the HTML report tests: a report store with its writer running
// on a temporary installation directory, a configuration snapshot that
// holds the installed report template, events stored and waited for, a
// fixed clock and time zone, and the data lines of one report.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "ReportsTestSupport.h"
#include "config/ConfigSnapshot.h"
#include "reports/ReportFilter.h"
#include "reports/ReportStore.h"
#include "reports/ReportTemplate.h"
#include "service/config/GlobalSettings.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/SourceDir.h"

namespace reportstest {

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had = false;
    std::string saved;
};

// Local time of the current zone as seconds since the epoch.
inline i64 Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<i64>(mktime(&tm));
}

inline std::string TemplatePath() { return std::string(VxSourceDir()) + "/reports/templates/report_template.html"; }

class ReportPageTest : public InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        savedEnabled = g_globalSettings.reportsEnabled;
        savedMaxSize = g_globalSettings.reportsMaxSize;
        g_globalSettings.reportsEnabled = 1;
        g_globalSettings.reportsMaxSize = kReportsMinSize;
    }
    void TearDown() override {
        if (started) store.Shutdown();
        Report::Filter::SetNowForTesting(0);
        g_globalSettings.reportsEnabled = savedEnabled;
        g_globalSettings.reportsMaxSize = savedMaxSize;
        InstallDirTest::TearDown();
    }

    // Installs a snapshot of text with the installed report template.
    void InstallPageConfig(const std::string& text) {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(snapshot, text));
        snapshot->dirs.store.SetCStr((dir + "/store/").c_str());
        snapshot->dirs.tmp.SetCStr((dir + "/tmp/").c_str());
        snapshot->hostName.SetCStr("gw.example.test");
        ReportTemplate* page = new ReportTemplate();
        FString_G error;
        ASSERT_TRUE(page->Load(TemplatePath().c_str(), error)) << error.CStr();
        snapshot->reportTemplate = page;
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    // Starts the writer and waits until it has opened the database.
    void Start() {
        ASSERT_TRUE(store.StartThread());
        started = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            sqlite3* reader = store.OpenReader();
            if (reader != nullptr) {
                sqlite3_close(reader);
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not open the database";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the writer has stored count events in all.
    void WaitStored(u64 count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (store.StoredEvents() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stored " << store.StoredEvents() << " of " << count;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Posts an HTTP event and counts it.
    void Http(i64 when, const char* host, const char* state, i64 size = 100, u32 source = 0x0100000A,
              const char* permissionSet = "staff") {
        ASSERT_TRUE(store.PostHttp(when, source, 0x0200000A, size, permissionSet, host, state));
        ++posted;
    }
    void Smtp(i64 when, const char* mailbox, const char* rating, const char* direction = "INBOUND", i64 size = 1000,
              bool infected = false, bool blocked = false) {
        ASSERT_TRUE(store.PostSmtp(when, size, false, infected, blocked, mailbox, rating, direction));
        ++posted;
    }
    void WaitPosted() { WaitStored(posted); }

    // The data lines of report name; false with error on failure.
    bool Data(const char* name, std::string& lines, std::string& error) {
        Report::Filter* filter = Report::Filter::Create(name);
        if (filter == nullptr || filter->IsInvalid()) {
            delete filter;
            error = "no valid definition";
            return false;
        }
        CMyStreamBuf data(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
        FString_G message;
        const bool ok = store.RunFilter(&data, *filter, message);
        delete filter;
        error = message.Length() != 0 ? message.CStr() : "";
        data.Seek(0, 0);
        char buffer[4096];
        u32 n;
        lines.clear();
        while ((n = data.Read(buffer, sizeof buffer)) > 0) lines.append(buffer, n);
        return ok;
    }

    std::string Db() const { return dir + "/store/reportstore.sqlite3"; }

    ReportStore store;
    bool started = false;
    u64 posted = 0;
    i32 savedEnabled = 0;
    i64 savedMaxSize = 0;
};

// A configuration with one report section per entry: "<name>" and the
// lines of the report and of its filter.
struct ReportText {
    const char* name;
    const char* report;
    const char* filter;
};

inline std::string ReportsConfig(std::initializer_list<ReportText> reports, const std::string& extra = "") {
    std::string text = "<REPORTS>\n";
    for (const ReportText& r : reports) {
        text += std::string("<") + r.name + ">\n" + r.report + "\n<filter>\n" + r.filter + "\n</filter>\n</" + r.name +
                ">\n";
    }
    return text + "</REPORTS>\n" + extra;
}

} // namespace reportstest
