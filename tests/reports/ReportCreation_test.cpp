// HTML report pages: the template's pieces, the page assembly, and
// CreateReport on a store filled by the writer; the page of the factory
// reports is rendered by headless chromium.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "ReportPageSupport.h"
#include "config/DefaultConfig.h"
#include "reports/ReportDocument.h"
#include "support/CommandOutput.h"

namespace {

using namespace reportstest;
namespace fs = std::filesystem;

// Rewinds first, because the stream has just been written and stands at its end, then reads until
// Read returns 0.
std::string StreamText(CMyStreamBuf& s) {
    s.Seek(0, 0);
    std::string text;
    char buffer[65536];
    u32 n;
    while ((n = s.Read(buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
}

// The command's result is dropped: a command that fails shows up only as text missing from the
// output, which the callers check.
std::string CommandOutput(const std::string& command) {
    std::string out;
    RunCommandOutput(command, &out);
    return out;
}

// The search goes on one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each marker but the last is followed by a short text of its own, so a piece that was cut at the
// wrong place or stored under the wrong number is recognised by its content. The last marker ends
// the string; the test adds "tail" behind it.
const char kMarkers[] =
    "%%chartcode_pie_filled%%F%%chartcode_pie_sliced%%S%%chartcode_pie_empty%%E%%chartcode_line%%L"
    "%%chartcode_table%%T%%chartcode_bar_vertical%%V%%chartcode_bar_vertical_stacked%%VS"
    "%%chartcode_bar_horizontal%%H%%chartcode_bar_horizontal_stacked%%HS%%chartcode%%M"
    "%%chartentry_start%%N%%chartentry_end%%";

TEST(ReportTemplateTest, PiecesAndErrors) {
    ReportTemplate page;
    FString_G error;
    // Markers in any case; a byte-order mark is not part of the page.
    std::string text = "\xEF\xBB\xBFhead" + std::string(kMarkers) + "tail";
    text.replace(text.find("%%chartcode%%"), 13, "%%ChartCode%%");
    ASSERT_TRUE(page.SetText(text.data(), static_cast<u32>(text.size()), error)) << error.CStr();
    // Twelve markers cut the page into thirteen pieces, counting the text before the first and
    // after the last. The array follows the order of the Piece values and is indexed up to
    // kPieceCount, so a new piece needs an entry here as well.
    const char* const expected[] = {"head", "F", "S", "E", "L", "T", "V", "VS", "H", "HS", "M", "N", "tail"};
    for (int i = 0; i < ReportTemplate::kPieceCount; ++i) {
        FString_G piece;
        page.AppendPiece(static_cast<ReportTemplate::Piece>(i), piece);
        EXPECT_STREQ(piece.CStr(), expected[i]) << "piece " << i;
    }

    std::string missing = kMarkers;
    // Erases to the end of the string, which removes just this marker because it is the last one
    // in kMarkers.
    missing.erase(missing.find("%%chartentry_end%%"));
    EXPECT_FALSE(page.SetText(missing.data(), static_cast<u32>(missing.size()), error));
    EXPECT_STREQ(error.CStr(), "report-template: %%chartentry_end%% keyword missing");

    // Puts the marker in front and removes its old place, found from the back, so it still occurs
    // once and only its position is wrong. The 20 is the length of the marker.
    std::string swapped = "%%chartentry_start%%" + std::string(kMarkers);
    swapped.erase(swapped.rfind("%%chartentry_start%%"), 20);
    EXPECT_FALSE(page.SetText(swapped.data(), static_cast<u32>(swapped.size()), error));
    EXPECT_STREQ(error.CStr(), "report-template: %%chartentry_start%% out of order");

    // The file name becomes part of the message. The same object then loads a good template, so
    // earlier errors do not stick to it.
    EXPECT_FALSE(page.Load("/nonexistent/report_template.html", error));
    EXPECT_STREQ(error.CStr(), "report-template '/nonexistent/report_template.html': Failed to open");
    ASSERT_TRUE(page.Load(TemplatePath().c_str(), error)) << error.CStr();
}

// Fixture for tests that run reports on a real store. Tests with events fix the filter's clock,
// install the configuration, call Start and then Seed; the events are dated back from kNow, so the
// clock and Seed must agree or the reports' 30 days would miss them.
class ReportCreationTest : public ReportPageTest {
protected:
    // The factory configuration, a few more reports and a network group.
    void InstallFactoryConfig(const std::string& extra = "") {
        InstallPageConfig(std::string(g_defaultConfigText, g_defaultConfigLength) + extra);
    }

    // Returns CreateReport's result and hands back both the page and the message. The page is
    // copied on failure too, so a test can check that nothing was written before the error.
    bool Create(const char* names, std::string& page, std::string& error) {
        CMyStreamBuf out(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
        FString_G message;
        const bool ok = store.CreateReport(&out, names, message);
        page = StreamText(out);
        error = message.Length() != 0 ? message.CStr() : "";
        return ok;
    }

    // A known event set in the 30 days before the fixed "now".
    void Seed() {
        const char* const states[] = {"OK", "BLOCKED_URLCATS", "BLOCKED_COUNTRIES", "BLOCKED_CONTINENTS",
                                      "BLOCKED_INFECTED", "BLOCKED_PERMISSIONSET", "BLOCKED_CONTENTTYPE",
                                      "BLOCKED_URL", "BLOCKED_TRANSFERLIMIT"};
        const char* const ratings[] = {"HAM", "HAM", "HAM", "SPAM", "PSPAM", "SPF1", "GREY"};
        // The last event, i = 399, lies 399 * 6271 = 2502129 seconds back, just under 29 days, and
        // so still falls into the reports' period.
        for (int i = 0; i < 400; ++i) {
            const i64 when = kNow - static_cast<i64>(i) * 6271;  // about 29 days back
            Http(when, i % 4 ? "www.example.com" : "files.example.org", states[i % 3 == 0 ? 0 : 1 + i % 8],
                 1000 + i, 0x0100000A + (static_cast<u32>(i % 5) << 24));
            if (i % 3 == 0) Smtp(when, i % 2 ? "alice@example.com" : "bob@example.com", ratings[i % 7]);
        }
        // Outside the 30 days: counted by no report.
        Http(kNow - 31 * 86400, "old.example.com", "OK");
        Smtp(kNow - 31 * 86400, "old@example.com", "HAM");
        // The tests query the database right after Seed, so the posted events have to be written
        // before it returns.
        WaitPosted();
    }

    static constexpr i64 kNow = 1767225600 + 12 * 3600 + 1234;  // 2026-01-01 12:20:34 UTC
};

// The acceptance case: both factory reports on one page, data lines equal
// to the golden files and to sqlite3's sums, rendered by chromium.
TEST_F(ReportCreationTest, FactoryReportsMakeOnePage) {
    // The start of the day is computed below with kNow % 86400, which is midnight only in UTC.
    ScopedTimeZone zone("UTC");
    Report::Filter::SetNowForTesting(kNow);
    InstallFactoryConfig();
    Start();
    Seed();

    const std::string golden = std::string(VxSourceDir()) + "/tests/reports/golden/";
    // Thirty days are today since midnight and the 29 days before it. kNow is 44434 seconds into
    // its day, so the range starts at 1767270034 - 44434 - 2505600 = 1764720000, which is
    // 2025-12-03 00:00 UTC.
    const std::string range = " timestamp BETWEEN " + std::to_string(kNow - kNow % 86400 - 29 * 86400) + " AND " +
                              std::to_string(kNow);
    for (const char* name : {"HTTP_Overview", "SMTP_Overview"}) {
        std::string lines, error;
        ASSERT_TRUE(Data(name, lines, error)) << name << ": " << error;
        EXPECT_EQ(lines, ReadFile(golden + name + ".txt")) << name;
    }
    // Every state's count as sqlite3 sums it, in the order of the columns.
    std::string lines, error;
    ASSERT_TRUE(Data("HTTP_Overview", lines, error));
    std::string sums = "http_flag=total [count]\n";
    // Pairs the name in the report's data line with the state's text in the database. The lines
    // are compared as one string, so the pairs must keep the report's column order.
    const char* const columns[][2] = {{"http_blocked_urlcat", "BLOCKED_URLCATS"},
                                      {"http_blocked_country", "BLOCKED_COUNTRIES"},
                                      {"http_blocked_continent", "BLOCKED_CONTINENTS"},
                                      {"http_blocked_infected", "BLOCKED_INFECTED"},
                                      {"http_blocked_permissionset", "BLOCKED_PERMISSIONSET"},
                                      {"http_blocked_contenttype", "BLOCKED_CONTENTTYPE"},
                                      {"http_blocked_url", "BLOCKED_URL"},
                                      {"http_blocked_transferlimit", "BLOCKED_TRANSFERLIMIT"},
                                      {"http_notinfected", "OK"}};
    // total() gives 0.0 where no row matches, while sum() would give NULL and leave the line
    // without a number. The tool's own line end closes each line.
    for (const auto& c : columns)
        sums += std::string(c[0]) + "=" +
                Sqlite(Db(), "select total(num) from HTTP h join enum_HTTPState e on h.HTTPState=e.id where e.value='" +
                                 std::string(c[1]) + "' and" + range + "").substr(0, std::string::npos);
    // total() prints a real number: compare without its ".0".
    for (size_t at; (at = sums.find(".0\n")) != std::string::npos;) sums.replace(at, 3, "\n");
    EXPECT_EQ(lines, sums);
    ASSERT_TRUE(Data("SMTP_Overview", lines, error));
    sums = "smtp_flag=total [count]\n";
    const char* const ratings[][2] = {{"smtp_spf1", "SPF1"}, {"smtp_grey", "GREY"}, {"smtp_spam", "SPAM"},
                                      {"smtp_pspam", "PSPAM"}, {"smtp_ham", "HAM"}};
    for (const auto& r : ratings)
        sums += std::string(r[0]) + "=" +
                Sqlite(Db(), "select total(num) from SMTP s join enum_SMTPRating e on s.SMTPRating=e.id where e.value='" +
                                 std::string(r[1]) + "' and" + range);
    for (size_t at; (at = sums.find(".0\n")) != std::string::npos;) sums.replace(at, 3, "\n");
    EXPECT_EQ(lines, sums);

    std::string page;
    // The list may have blanks after the comma and quotes around a name. Its order sets the chart
    // numbers: HTTP_Overview becomes c0 and SMTP_Overview c1.
    ASSERT_TRUE(Create("HTTP_Overview, \"SMTP_Overview\"", page, error)) << error;
    EXPECT_NE(page.find("var c0_s0 = [['blocked URL categories',"), std::string::npos);
    EXPECT_NE(page.find("var c1_s0 = [['SPF',"), std::string::npos);
    EXPECT_NE(page.find("vxPie(1, c1_s0, 'pie', true);"), std::string::npos);
    EXPECT_NE(page.find("<h2>HTTP&#32;Overview</h2>"), std::string::npos);
    EXPECT_NE(page.find("Period: last 30 days"), std::string::npos);
    // Nothing left unfilled, and nothing loaded from elsewhere.
    EXPECT_EQ(page.find("%chart"), std::string::npos);
    EXPECT_EQ(page.find("%overview"), std::string::npos);
    EXPECT_EQ(page.find("%%"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    // The library's banner is found in the page itself: the script is embedded, which is why the
    // page can draw its charts without any src attribute.
    EXPECT_NE(page.find("Chart.js v4"), std::string::npos);

    // The page in the build folder, and chromium's rendering of it.
    char self[4096];
    // readlink does not end the text with a null, so one byte is kept free for it and set from the
    // returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The page goes next to the test program and not into the test's install directory, so it can
    // be opened after the run.
    const fs::path out = fs::path(self).parent_path() / "report_page";
    fs::create_directories(out);
    WriteFile((out / "report.html").string(), page);
    // Everything before this point has been checked without a browser; only the rendering checks
    // are skipped.
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (Debian package chromium).";
    // The browser's profile lies in the test's own directory, so no user's profile is touched and
    // no old state influences the rendering.
    const std::string flags =
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" + dir + "/chromium --window-size=1000,1300 ";
    const std::string url = "file://" + (out / "report.html").string();
    // The dump is the document after its scripts have run, so it shows what they added: one canvas
    // and one table of values for each of the two charts.
    const std::string dom = CommandOutput("/usr/bin/chromium" + flags + "--dump-dom " + url + " 2>/dev/null");
    EXPECT_EQ(Count(dom, "data-rendered=\"1\""), 2u) << dom.substr(0, 2000);
    EXPECT_EQ(Count(dom, "<canvas"), 2u);
    // Beside each chart, its numbers: one table of values whose total is
    // the sum of the report's data lines (as the browser writes it, with
    // thousands separators).
    EXPECT_EQ(Count(dom, "<table class=\"data values\">"), 2u) << dom.substr(0, 2000);
    for (const char* name : {"HTTP_Overview", "SMTP_Overview"}) {
        ASSERT_TRUE(Data(name, lines, error)) << name << ": " << error;
        // Starts at the first line end to skip the header, then adds the number after each '=';
        // stoll stops at the line end. The loop ends at the last line end, behind which there is
        // no further line.
        long long total = 0;
        for (size_t at = lines.find('\n'); at != std::string::npos && at + 1 < lines.size();
             at = lines.find('\n', at + 1))
            total += std::stoll(lines.substr(lines.find('=', at) + 1));
        std::string digits = std::to_string(total);
        // Inserts from the right, so the places still to come do not shift: 1234567 becomes
        // 1234,567 and then 1,234,567.
        for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
        EXPECT_GT(total, 0) << name;
        EXPECT_NE(dom.find("<td>Total</td><td>" + digits + "</td><td>100.0 %</td>"), std::string::npos)
            << name << ": " << digits;
    }
    EXPECT_NE(dom.find("<td>blocked URL categories</td>"), std::string::npos);
    // A picture from an earlier run would let the check below pass although no new one was made.
    fs::remove(out / "report.png");
    CommandOutput("/usr/bin/chromium" + flags + "--screenshot=" + (out / "report.png").string() + " " + url +
                  " 2>/dev/null");
    struct stat st;
    ASSERT_EQ(stat((out / "report.png").c_str(), &st), 0) << "no screenshot";
    EXPECT_GT(st.st_size, 10000);
}

TEST_F(ReportCreationTest, NameListErrors) {
    InstallFactoryConfig(ReportsConfig({{"Broken", "type HTTP\nchart pie\nshape sliced", "time day 1\ngroup all\nflag all"}}));
    Start();
    std::string page, error;
    // Both entries of this list are blank, and that is an error of the whole call, not an error
    // entry on a page.
    EXPECT_FALSE(Create(" , ", page, error));
    EXPECT_EQ(error, "Empty report name");
    // One bad name refuses the whole list. The good report stands first here and the page is still
    // empty, so the names are checked before anything is written.
    EXPECT_FALSE(Create("HTTP_Overview,Missing", page, error));
    EXPECT_EQ(error, "Report not found");
    EXPECT_EQ(page, "");
    EXPECT_FALSE(Create("SMTP_Overview,Broken", page, error));
    EXPECT_EQ(error, "Configuration parsing");
    EXPECT_EQ(page, "");
}

// A report whose query fails is an error entry; the next one is chart 0.
TEST_F(ReportCreationTest, FailingFirstReportLeavesAnErrorEntry) {
    ScopedTimeZone zone("UTC");
    Report::Filter::SetNowForTesting(kNow);
    // The period ends in 2001, long before the seeded events, so the query finds no rows and the
    // report fails while running. Its configuration itself is accepted, which is the difference to
    // the errors in the name list.
    InstallFactoryConfig(ReportsConfig({{"Nothing", "type HTTP\nchart pie\nshape fill\ntitle <Nothing> & \"more\"",
                                         "time day 1\nenddate 2001-01-01\ngroup all\nflag country"}}));
    Start();
    Seed();
    std::string page, error;
    // The call succeeds although one report failed: errors while running a report become part of
    // the page.
    ASSERT_TRUE(Create("Nothing,HTTP_Overview", page, error)) << error;
    EXPECT_NE(page.find("id=\"chart_error\" style=\"width:0px;height:0px\""), std::string::npos);
    // Blanks in texts are written as &#32; in the page, so a search for the plain message would
    // not find it.
    EXPECT_NE(page.find("Report&#32;could&#32;not&#32;be&#32;created:&#32;Executing&#32;database&#32;query&#32;(no&#32;"
                        "data&#32;:&#32;0&#32;,&#32;1)&#32;"),
              std::string::npos);
    // Titles are escaped for HTML.
    EXPECT_NE(page.find("<h2>&lt;Nothing&gt;&#32;&amp;&#32;&quot;more&quot;</h2>"), std::string::npos);
    EXPECT_NE(page.find("var c0_s0"), std::string::npos);
    EXPECT_NE(page.find("id=\"chart0\" style=\"width:400px;height:400px\""), std::string::npos);
    // Failed reports use up no chart number, so two names with one failure leave only chart 0.
    EXPECT_EQ(page.find("c1_s0"), std::string::npos);
}

TEST_F(ReportCreationTest, DisabledStoreGivesErrorEntries) {
    InstallFactoryConfig();
    // Start is not called in this test. The page is still made, with one error entry for each name
    // in the list.
    g_globalSettings.reportsEnabled = 0;
    std::string page, error;
    ASSERT_TRUE(Create("HTTP_Overview,SMTP_Overview", page, error)) << error;
    EXPECT_EQ(Count(page, "Database&#32;not&#32;available"), 2u);
    EXPECT_EQ(Count(page, "id=\"chart_error\""), 2u);
}

// A query reads through its own connection: it runs while the writer's
// database mutex is held (as during a write transaction), so producers and
// the writer never wait for a report.
TEST_F(ReportCreationTest, QueryRunsWhileTheWriterHoldsItsLock) {
    ScopedTimeZone zone("UTC");
    Report::Filter::SetNowForTesting(kNow);
    InstallFactoryConfig();
    Start();
    Seed();
    // Opened before the other thread takes the mutex, so the test measures the query alone and not
    // the opening of the connection. The connection and the filter belong to the test, which
    // closes and deletes them at the end.
    sqlite3* reader = store.OpenReader();
    ASSERT_NE(reader, nullptr);
    Report::Filter* filter = Report::Filter::Create("SMTP_Overview");
    ASSERT_TRUE(filter != nullptr && !filter->IsInvalid());
    // 0 means not started, 1 the mutex is held, 2 the query has returned, 3 the writer gave up
    // waiting. The writer sets 1 and 3, this thread sets 2.
    std::atomic<int> phase{0};
    // Locks and unlocks in the same thread, as a mutex needs. It uses the test's local variables
    // by reference, so it must be joined before they go out of scope.
    std::thread writer([&] {
        store.DatabaseMutex().Lock();
        phase = 1;
        // Let go after 30 s at the latest: a query that waited for the lock
        // then ends, late, and the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (phase.load() != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (phase.load() != 2) phase = 3;
        store.DatabaseMutex().Unlock();
    });
    while (phase.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CMyStreamBuf data(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
    FString_G error;
    const bool ok = store.RunFilter(&data, *filter, error, reader);
    // Still 1 means that the query ended while the mutex was held; after a timeout it would be 3.
    // The checks up to the join must be EXPECT: an ASSERT would leave the function with the thread
    // still joinable, and its destructor would end the program.
    EXPECT_EQ(phase.load(), 1) << "the query waited for the writer's lock";
    // Releases the writer. Without this the join would wait until the 30 seconds are over.
    phase = 2;
    writer.join();
    EXPECT_TRUE(ok) << error.CStr();
    // The full golden result shows that the query also saw the seeded rows, and did not just
    // return early.
    EXPECT_EQ(StreamText(data), ReadFile(std::string(VxSourceDir()) + "/tests/reports/golden/SMTP_Overview.txt"));
    sqlite3_close(reader);
    delete filter;
}

TEST_F(ReportCreationTest, NetworkGroupsAreRebuilt) {
    // Covers the three ways to write a network: prefix length, dotted mask and single address. The
    // line "nonsense" is left out of the table without failing the rebuild.
    InstallFactoryConfig(
        "<access>\n<networks>\n<groups>\n<office>\n10.0.0.0/8\n192.168.1.0/255.255.255.0\nnonsense\n</office>\n"
        "<lab>\n172.16.5.9\n</lab>\n</groups>\n</networks>\n</access>\n");
    Start();
    ASSERT_TRUE(store.RebuildNetworkGroups());
    EXPECT_EQ(Sqlite(Db(), "select nwgroup, subnet, ipmask, netmask from NWGROUP order by subnet"),
              "office|10.0.0.0/8|10|255\nlab|172.16.5.9|151326892|-1\noffice|192.168.1.0/255.255.255.0|108736|16777215\n");
    // A second rebuild replaces the rows; if it only added them, the count would be 6.
    ASSERT_TRUE(store.RebuildNetworkGroups());
    EXPECT_EQ(Sqlite(Db(), "select count(*) from NWGROUP"), "3\n");
}

// Chart codes from data lines, without a store.
TEST_F(ReportCreationTest, SeriesFromDataLines) {
    InstallPageConfig(ReportsConfig({
        {"Top", "type HTTP\nchart bar\nshape hor", "time day 1\ngroup top_domain\ngroup_top 10\nflag all"},
        {"Line", "type SMTP\nchart line", "time day 3\ndirection all\ngroup all\nflag spam,ham"},
        {"Mail", "type SMTP\nchart pie\nshape empty", "time day 3\ndirection all\ngroup top_mailbox\ngroup_top 3\nflag all"},
    }));
    // The document takes its template from this snapshot, so the test keeps a reference until the
    // page has been written and checked.
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    ReportDocument document(ReportTemplate::Of(snapshot));
    // Refills the list with a header line and its rows. A header names the group column, then '='
    // and the series separated by '|'; the closing [count] has no value in the rows, so
    // "smtp_spam|smtp_ham|[count]" goes with two values per row.
    auto lines = [](std::initializer_list<const char*> texts, CMyStringListT& list) {
        list.RemoveAll();
        for (const char* t : texts) list.AddTail(t);
    };
    CMyStringListT data;
    Report::Filter* top = Report::Filter::Create("Top");
    lines({"http_destinationdomain=total|[count]", "big.example=30", "mid.example=20", "totally.example=10"}, data);
    ASSERT_TRUE(document.AddReport(top, data));
    Report::Filter* line = Report::Filter::Create("Line");
    ASSERT_TRUE(line != nullptr && !line->IsInvalid());
    // The last value is script text behind a digit. It must not reach the page, not even as the
    // number 4: null is expected in its place.
    lines({"timestamp=smtp_spam|smtp_ham|[count]", "2011-05-01=1|2", "2011-05-02=0|0", "2011-05-03=3|4);alert(1"}, data);
    ASSERT_TRUE(document.AddReport(line, data));
    Report::Filter* mail = Report::Filter::Create("Mail");
    // The backslashes keep '=' and '|' inside the mailbox from being taken as separators; they are
    // gone from the label in the page.
    lines({"smtp_mailbox=total|[count]", "a\\=b\\|c'</script>@example.com=2", "count@example.com=1"}, data);
    ASSERT_TRUE(document.AddReport(mail, data));
    // A row that does not fit the header fails the chart and adds nothing.
    lines({"timestamp=smtp_spam|smtp_ham|[count]", "2011-05-01=1"}, data);
    EXPECT_FALSE(document.AddReport(line, data));
    // A header with only one of the filter's two flags and no rows behind it is refused as well,
    // and the count below stays at the three good charts.
    lines({"timestamp=smtp_spam|[count]"}, data);
    EXPECT_FALSE(document.AddReport(line, data));
    EXPECT_EQ(document.ChartCount(), 3);

    CMyStreamBuf out(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
    ASSERT_TRUE(document.Write(&out));
    const std::string page = StreamText(out);
    // Horizontal bars: last row first, positions counted down.
    EXPECT_NE(page.find("var c0_s0 = ['totally.example','mid.example','big.example'];\n"
                        "var c0_s1 = [[10,1],[20,2],[30,3]];\n"),
              std::string::npos);
    EXPECT_NE(page.find("vxSeries(0, 'bar', c0_s0, [c0_s1], [{label:'Amount'}], 'Domain', 'Number', false, true);"),
              std::string::npos);
    // Values reach the script as numbers only.
    EXPECT_NE(page.find("var c1_s0 = ['2011-05-01','2011-05-02','2011-05-03'];\nvar c1_s1 = [1,0,3];\n"
                        "var c1_s2 = [2,0,null];\n"),
              std::string::npos);
    // The series follow the order of the flags in the configuration, spam before ham, and the
    // names shown come from the flags.
    EXPECT_NE(page.find("vxSeries(1, 'line', c1_s0, [c1_s1,c1_s2], [{label:'SPAM'},{label:'HAM'}], 'Time', 'Number'"),
              std::string::npos);
    // A mailbox with separators, quotes and a script end stays one label
    // and one string.
    EXPECT_NE(page.find("var c2_s0 = [['a=b|c\\x27\\x3c/script\\x3e@example.com',2],['count@example.com',1]];"),
              std::string::npos);
    // The shape "empty" becomes a doughnut, while the factory reports are drawn as 'pie'.
    EXPECT_NE(page.find("vxPie(2, c2_s0, 'doughnut', false);"), std::string::npos);
    // AddReport does not take over the filter: "line" was passed three times and is deleted once,
    // here.
    delete top;
    delete line;
    delete mail;
    ConfigSnapshot::ReleaseRef(snapshot);
}

} // namespace
