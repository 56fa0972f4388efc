// Report definitions read from the configuration, their time ranges and
// slot labels, the overview texts, and the data lines of their queries on a
// store filled by the writer (cross-checked with the sqlite3 tool).

#include <string>

#include "ReportPageSupport.h"
#include "reports/ReportKeywords.h"
#include "reports/ReportTime.h"

namespace {

using namespace reportstest;

// Adds nothing to the base fixture; it only gives the tests that need a configuration or a store
// their own suite name. Tests that need neither use plain TEST further down.
class ReportFilterTest : public ReportPageTest {};

// Which definitions are usable, with what the filter read.
TEST_F(ReportFilterTest, DefinitionsAreReadOrRefused) {
    // One definition per row. A null filter stands for a report with no FILTER section at all,
    // which differs from a section that lacks keys.
    struct Case {
        const char* what;
        const char* report;
        const char* filter;
        bool valid;
    };
    // Type, chart and shape are acceptable in these two, so in the rows that use them only the
    // FILTER section decides the outcome.
    const char* const http = "type HTTP\nchart pie\nshape slice";
    const char* const smtp = "type SMTP\nchart pie\nshape fill";
    // Most refused rows differ from an accepted one in a single key, so a failure points at one
    // rule. For flags, "all" stands alone, and the summary flag "blocked" can't be combined with a
    // detailed one such as "urlcat". For groups, a TOP group needs its group_top and a PARAM group
    // a complete group_param.
    const Case cases[] = {
        {"pie with shape SLICE", http, "time day 30\ngroup all\nflag all", true},
        {"pie with shape SLICED (shapes match exactly)", "type HTTP\nchart pie\nshape sliced",
         "time day 30\ngroup all\nflag all", false},
        {"bar without shape", "type HTTP\nchart bar", "time day 30\ngroup all\nflag all", false},
        {"line needs no shape", "type HTTP\nchart line", "time day 30\ngroup all\nflag all", true},
        {"unknown chart", "type HTTP\nchart donut\nshape fill", "time day 30\ngroup all\nflag all", false},
        {"SPF1 counts as SPF (flags by prefix)", smtp, "time day 1\ndirection all\ngroup all\nflag spf1", true},
        {"BLOCKED with URLCAT", http, "time day 1\ngroup all\nflag blocked, urlcat", false},
        {"ALL with SPAM", smtp, "time day 1\ndirection all\ngroup all\nflag all,spam", false},
        {"empty FLAG", http, "time day 1\ngroup all\nflag", false},
        {"only commas in FLAG", http, "time day 1\ngroup all\nflag , ,", false},
        {"TOP_DOMAIN without GROUP_TOP", http, "time day 1\ngroup top_domain\nflag all", false},
        {"TOP_DOMAIN with GROUP_TOP 10", http, "time day 1\ngroup top_domain\ngroup_top 10\nflag all", true},
        {"ALL_SRCIP_PARAM with three octets", http, "time day 1\ngroup all_srcip_param\ngroup_param 10.0.0\nflag all",
         false},
        {"ALL_DOMAIN_PARAM without parameter", http, "time day 1\ngroup all_domain_param\nflag all", false},
        {"unknown HTTP group", http, "time day 1\ngroup top_domains\nflag all", false},
        {"SMTP group by prefix", smtp, "time day 1\ndirection in\ngroup all\nflag ham", true},
        {"SMTP TOP_MAILBOX without top", smtp, "time day 1\ndirection out\ngroup top_mailbox\nflag ham", false},
        {"SMTP without DIRECTION", smtp, "time day 1\ngroup all\nflag ham", false},
        {"end date: year only", http, "time day 1\nenddate 2011\ngroup all\nflag all", false},
        {"end date: date and hour only", http, "time day 1\nenddate 2011-05-31 10\ngroup all\nflag all", false},
        {"end date: date", http, "time day 1\nenddate 2011-05-31\ngroup all\nflag all", true},
        {"end date: date and time", http, "time day 1\nenddate 2011-05-31 10:20:30\ngroup all\nflag all", true},
        {"TIME without count", http, "time day\ngroup all\nflag all", false},
        {"TIME with unknown unit", http, "time days 3\ngroup all\nflag all", false},
        {"SIZE M", http, "time day 1\ngroup all\nflag all\nsize m", true},
        {"SIZE T", http, "time day 1\ngroup all\nflag all\nsize t", false},
        {"no FILTER section", http, nullptr, false},
    };
    for (const Case& c : cases) {
        // ReportsConfig is given a report and a filter text for each entry, so the row without a
        // FILTER section gets its configuration written out by hand.
        std::string text = c.filter != nullptr ? ReportsConfig({{"R", c.report, c.filter}})
                                                : std::string("<REPORTS>\n<R>\n") + c.report + "\n</R>\n</REPORTS>\n";
        InstallPageConfig(text);
        Report::Filter* f = Report::Filter::Create("R");
        // A bad definition of a known type still yields an object, and the refusal shows only in
        // IsInvalid. Callers therefore need both checks, null first.
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(!f->IsInvalid(), c.valid) << c.what;
        // Create hands ownership to the caller, so each round deletes its filter before the next
        // configuration is installed.
        delete f;
    }
}

// Null is kept for reports whose class can't be chosen: A has an unknown type, B has no type key,
// C isn't configured, and the last name contains path steps and must not lead to a section.
TEST_F(ReportFilterTest, CreateNeedsAKnownType) {
    InstallPageConfig(ReportsConfig({{"A", "type FTP\nchart line", "time day 1\ngroup all\nflag all"},
                                     {"B", "chart line", "time day 1\ngroup all\nflag all"}}));
    EXPECT_EQ(Report::Filter::Create("A"), nullptr);
    EXPECT_EQ(Report::Filter::Create("B"), nullptr);
    EXPECT_EQ(Report::Filter::Create("C"), nullptr);
    EXPECT_EQ(Report::Filter::Create("A/../B"), nullptr);
}

TEST_F(ReportFilterTest, KeysAreClampedAndFlagsCollected) {
    // Each definition mixes values below, above and inside the permitted ranges, so the getters
    // show what the filter made of them rather than the raw text.
    InstallPageConfig(ReportsConfig({
        {"Small", "type HTTP\nchart line\nwidth 100\nheight 70000", "time day 0\ngroup all\nflag url, urlcat,notinfected"},
        {"Big", "type HTTP\nchart line\nwidth -5", "time week 500\ngroup all_srcip_param\ngroup_param 10.1.2.3\nflag blocked"},
        {"Mail", "type SMTP\nchart line", "time month 3\ndirection outbound\ngroup top_mailbox\ngroup_top 5\nflag pspam, spf1"},
    }));
    Report::Filter* small = Report::Filter::Create("Small");
    // This check must come before the casts below: static_cast doesn't verify the type, and the
    // getters are meaningful only on a filter that was accepted.
    ASSERT_TRUE(small != nullptr && !small->IsInvalid());
    // Out-of-range sizes are pulled to the nearest limit instead of making the report invalid: 100
    // becomes 400 and 70000 becomes 65535.
    EXPECT_EQ(small->Width(), 400);
    EXPECT_EQ(small->Height(), 65535);
    // Zero is a legal count, unlike a missing one, which the validity table above refuses.
    EXPECT_EQ(small->PeriodsBack(), 0);
    auto* http = static_cast<Report::HTTPFilter*>(small);
    EXPECT_EQ(http->FlagKind(), 0);
    // Each listed flag contributes one bit, so three flags give 0x91. The list has a blank after
    // one comma and none after the other, and both forms must be read.
    EXPECT_EQ(http->Flags(), 0x80u | 0x1u | 0x10u);

    Report::Filter* big = Report::Filter::Create("Big");
    ASSERT_TRUE(big != nullptr && !big->IsInvalid());
    // A negative width ends at the same lower limit as one that is merely too small; it must not
    // wrap round to a huge unsigned value.
    EXPECT_EQ(big->Width(), 400);
    // The count has an upper limit as well: 500 weeks become 99.
    EXPECT_EQ(big->PeriodsBack(), 99);
    EXPECT_EQ(static_cast<Report::HTTPFilter*>(big)->Address(), 0x0302010Au);
    // Kind 1 belongs to the blocked/notblocked summary, kind 0 to the detailed reasons as in
    // "Small". One filter holds one kind, which is why mixing them is refused.
    EXPECT_EQ(static_cast<Report::HTTPFilter*>(big)->FlagKind(), 1);

    Report::Filter* mail = Report::Filter::Create("Mail");
    ASSERT_TRUE(mail != nullptr && !mail->IsInvalid());
    auto* smtp = static_cast<Report::SMTPFilter*>(mail);
    // The configured word is "outbound" here and "out" or "in" elsewhere in these tests; the
    // filter accepts the short and the long form.
    EXPECT_EQ(smtp->Direction(), 2);
    EXPECT_EQ(smtp->Group(), 2);
    EXPECT_EQ(smtp->GroupTop(), 5);
    EXPECT_EQ(smtp->Flags(), 0x8u | 0x1u);
    // The typed pointers above are views of these same objects, so each filter is deleted once,
    // through its base pointer.
    delete small;
    delete big;
    delete mail;
}

TEST_F(ReportFilterTest, TimeRanges) {
    // The zone has to be in place before any call of Local, since both the expected values and the
    // filter's own ranges are computed in local time.
    ScopedTimeZone zone("Europe/Berlin");
    InstallPageConfig(ReportsConfig({
        {"Days", "type HTTP\nchart line", "time day 30\ngroup all\nflag all"},
        {"Until", "type HTTP\nchart line", "time day 1\nenddate 2011-05-31\ngroup all\nflag all"},
        // 27 March 2011 has 23 hours in Berlin.
        {"Short", "type HTTP\nchart line", "time day 2\nenddate 2011-03-27\ngroup all\nflag all"},
        {"Quarter", "type HTTP\nchart line", "time quarter 2\nenddate 2011-05-31\ngroup all\nflag all"},
    }));
    const i64 now = Local(2011, 6, 15, 14, 25, 7);
    // Pins the clock, because "Days" has no end date and its range ends at the current moment;
    // with the real clock the expected values would shift daily.
    Report::Filter::SetNowForTesting(now);
    struct Case {
        const char* name;
        i64 start;
        i64 end;
    };
    // The current period counts as one of those asked for. "Days" has 15 days from 17 to 31 May
    // and 15 in June, 30 in all. "Quarter" takes the begun second quarter plus the first, so it
    // starts on 1 January. An end date without a time runs to the last second of its day.
    const Case cases[] = {
        {"Days", Local(2011, 5, 17), now},
        {"Until", Local(2011, 5, 31), Local(2011, 5, 31, 23, 59, 59)},
        {"Short", Local(2011, 3, 26), Local(2011, 3, 27, 23, 59, 59)},
        {"Quarter", Local(2011, 1, 1), Local(2011, 5, 31, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        Report::Filter* f = Report::Filter::Create(c.name);
        ASSERT_TRUE(f != nullptr && !f->IsInvalid()) << c.name;
        i64 start = 0, end = 0;
        ASSERT_TRUE(f->GetTimeRange(start, end)) << c.name;
        EXPECT_EQ(start, c.start) << c.name;
        // The end is inclusive, the last second that still belongs to the range, so the following
        // midnight is already outside.
        EXPECT_EQ(end, c.end) << c.name;
        delete f;
    }
}

TEST(ReportTimeTest, SlotLabels) {
    ScopedTimeZone zone("Europe/Berlin");
    using namespace ReportKeywords;
    struct Case {
        i64 slot;
        int unit;
        const char* label;
    };
    // A week is labelled with the year its Monday falls in. 28 December 2009 is week 53 of 2009
    // although the week reaches into 2010, and 31 December 2012 is 2012-53, where ISO 8601 would
    // say 2013-01. The hour row is the first one after the spring change, when 02:00 doesn't
    // exist.
    const Case cases[] = {
        {Local(2009, 12, 28), kWeek, "2009-53"},
        {Local(2010, 1, 4), kWeek, "2010-01"},
        {Local(2012, 12, 31), kWeek, "2012-53"},
        {Local(2011, 1, 3), kWeek, "2011-01"},
        {Local(2011, 1, 1), kQuarter, "2011-1"},
        {Local(2011, 4, 1), kQuarter, "2011-2"},
        {Local(2011, 7, 1), kQuarter, "2011-3"},
        {Local(2011, 10, 1), kQuarter, "2011-4"},
        {Local(2011, 3, 27, 3), kHour, "2011-03-27 03:00"},
        {Local(2011, 3, 27), kDay, "2011-03-27"},
        {Local(2011, 3, 1), kMonth, "2011-03"},
        {Local(2011, 1, 1), kYear, "2011"},
    };
    FString_G label;
    for (const Case& c : cases) {
        // The label object is reused for every row, so the function has to replace the old text
        // and not append to it.
        ReportTime::FormatSlotLabel(c.slot, c.unit, label);
        EXPECT_STREQ(label.CStr(), c.label) << c.label;
    }
    // This variant takes seconds since midnight, not a point in time: 23 * 3600 gives "23:00"
    // whatever the zone.
    ReportTime::FormatHourOfDayLabel(0, label);
    EXPECT_STREQ(label.CStr(), "00:00");
    ReportTime::FormatHourOfDayLabel(23 * 3600, label);
    EXPECT_STREQ(label.CStr(), "23:00");
    // Truncation and steps go through local time: a week back from
    // Wednesday, a day on over the night the clock moves.
    i64 t = Local(2011, 3, 30, 15, 20);
    // Changes its argument in place and goes back to Monday, 28 March at 00:00, so the time of day
    // is dropped too.
    ReportTime::TruncateToTimeUnit(t, kWeek);
    EXPECT_EQ(t, Local(2011, 3, 28));
    t = Local(2011, 3, 27);
    // The step counts calendar days. Adding a fixed 86400 seconds to midnight of 27 March would
    // land on 01:00 of the 28th, since that day lasts only 82800 seconds.
    ReportTime::AddTimeUnits(t, kDay, 1);
    EXPECT_EQ(t, Local(2011, 3, 28));
    EXPECT_EQ(t - Local(2011, 3, 27), 23 * 3600);
    EXPECT_EQ(ReportTime::ParseLocalDateTime("2011-05-31"), Local(2011, 5, 31));
    EXPECT_EQ(ReportTime::ParseLocalDateTime("2011-05-31 10:20:30"), Local(2011, 5, 31, 10, 20, 30));
    // Zero is the answer for text that isn't a complete date, so a caller has to test for it
    // before using the result as a time.
    EXPECT_EQ(ReportTime::ParseLocalDateTime("2011-05"), 0);
    EXPECT_EQ(ReportTime::ParseLocalDateTime(""), 0);
}

TEST(ReportLabelTest, LabelsByPrefixAndExact) {
    using ReportKeywords::LookupExactReportLabel;
    using ReportKeywords::LookupReportLabel;
    // "http_blocked_url" is a prefix of "http_blocked_urlcat", so a lookup by prefix must prefer
    // the longer key; otherwise URL categories would get the blacklist label.
    EXPECT_STREQ(LookupReportLabel("http_blocked_urlcat"), "blocked URL categories");
    EXPECT_STREQ(LookupReportLabel("http_blocked_url"), "blocked URL (Blacklist)");
    EXPECT_STREQ(LookupReportLabel("http_notinfected"), "not blocked");
    EXPECT_STREQ(LookupReportLabel("smtp_pspam"), "Possible SPAM");
    EXPECT_STREQ(LookupReportLabel("kb"), "Kilobyte");
    EXPECT_STREQ(LookupReportLabel("timestamp"), "Time");
    // A text that matches no key comes back unchanged, which lets callers pass keys and data
    // through the same lookup.
    EXPECT_STREQ(LookupReportLabel("example.com"), "example.com");
    // Data (a domain) that merely begins like a key is shown as it is.
    EXPECT_STREQ(LookupExactReportLabel("totally.example"), "totally.example");
    // Real keys still get their label from the exact lookup; only the matching by prefix is gone.
    EXPECT_STREQ(LookupExactReportLabel("count"), "Number");
}

TEST_F(ReportFilterTest, OverviewTexts) {
    // The three reports cover an HTTP top list, an SMTP report with every optional part, and a
    // parameter holding characters that are special in HTML.
    InstallPageConfig(ReportsConfig({
        {"Top", "type HTTP\nchart pie\nshape fill", "time day 30\ngroup top_domain\ngroup_top 10\nflag all"},
        {"Mail", "type SMTP\nchart pie\nshape fill",
         "time hour 1\nhourly yes\nenddate 2011-05-31\ndirection out\ngroup top_mailbox\ngroup_top 10\nflag spf,ham\nsize k"},
        {"Param", "type HTTP\nchart line",
         "time day 2\ngroup all_domain_param\ngroup_param <b>&x\nflag notblocked, blocked"},
    }));
    // The first placeholder is in capitals to show that case doesn't matter. The bars keep
    // neighbouring replacements apart, so an empty one remains visible in the result.
    const std::string html =
        "%OVERVIEW_TIME%|%overview_size%|%overview_dir_start%|%overview_direction%|%overview_dir_end%|"
        "%overview_group%|%overview_flags%";
    struct Case {
        const char* name;
        const char* text;
    };
    // HTTP has no direction, so its start and end marks become an HTML comment that hides whatever
    // the page puts between them; for SMTP both are empty. A count of one reads "last hour"
    // without the number. Flags appear in a fixed order, not the configured one: "notblocked,
    // blocked" becomes "blocked, not blocked". The parameter is escaped before it reaches the
    // page.
    const Case cases[] = {
        {"Top", "last 30 days|Number|<!--||-->| 10 Top domains|all entries"},
        {"Mail", "last hour - grouped hourly - until 2011-05-31|Kilobyte||outbound||Top mailboxes 10|SPF, HAM"},
        {"Param", "last 2 days|Number|<!--||-->|Domain '&lt;b&gt;&amp;x'|blocked, not blocked"},
    };
    for (const Case& c : cases) {
        Report::Filter* f = Report::Filter::Create(c.name);
        ASSERT_TRUE(f != nullptr && !f->IsInvalid()) << c.name;
        FString_G text;
        text.Assign(html.data(), static_cast<u32>(html.size()));
        // The template is rewritten in place: the same string goes in with placeholders and comes
        // out with their values.
        f->OverviewText(text);
        EXPECT_STREQ(text.CStr(), c.text) << c.name;
        delete f;
    }
}

// Day slots: every day of the range gets a line, days without data zeros.
TEST_F(ReportFilterTest, DayChartFillsEmptyDays) {
    ScopedTimeZone zone("UTC");
    // Seven days ending on 7 May begin on 1 May, so the first and the last two days have no
    // requests and must still appear.
    InstallPageConfig(ReportsConfig({
        {"Week", "type HTTP\nchart line", "time day 7\nenddate 2011-05-07\ngroup all\nflag blocked,notblocked"},
    }));
    Start();
    Http(Local(2011, 5, 2, 10), "a.example.com", "OK");
    Http(Local(2011, 5, 2, 11), "a.example.com", "BLOCKED_URL");
    Http(Local(2011, 5, 5, 23, 59), "b.example.com", "OK");
    Http(Local(2011, 5, 8, 0, 0), "b.example.com", "OK");  // the day after the range
    // Events reach the store through the writer, not directly, so the queries wait until
    // everything posted has arrived.
    WaitPosted();
    std::string lines, error;
    ASSERT_TRUE(Data("Week", lines, error)) << error;
    // The heading names one column per flag, and each line gives the values in that order. On 2
    // May the BLOCKED_URL request counts as blocked and the OK one as not blocked, hence 1|1.
    EXPECT_EQ(lines,
              "timestamp=http_blocked|http_notblocked|[count]\n"
              "2011-05-01=0|0\n2011-05-02=1|1\n2011-05-03=0|0\n2011-05-04=0|0\n2011-05-05=0|1\n"
              "2011-05-06=0|0\n2011-05-07=0|0\n");
}

// A week that spans New Year is one slot; quarters begin in January, April,
// July and October.
TEST_F(ReportFilterTest, WeeksAndQuartersAcrossBoundaries) {
    ScopedTimeZone zone("UTC");
    // 10 January 2010 is a Sunday, so two weeks back from it are exactly those starting on 28
    // December and 4 January.
    InstallPageConfig(ReportsConfig({
        {"Weeks", "type SMTP\nchart bar\nshape vert", "time week 2\nenddate 2010-01-10\ndirection all\ngroup all\nflag all"},
        {"Quarters", "type SMTP\nchart table", "time quarter 4\nenddate 2011-12-31\ndirection all\ngroup all\nflag all"},
    }));
    Start();
    Smtp(Local(2009, 12, 29, 8), "a@example.com", "HAM");
    Smtp(Local(2010, 1, 2, 8), "a@example.com", "HAM");
    // This mail and the next lie an hour apart on either side of Sunday midnight, which pins the
    // week boundary: the first three go to 2009-53, the fourth to 2010-01.
    Smtp(Local(2010, 1, 3, 23), "a@example.com", "HAM");
    Smtp(Local(2010, 1, 4, 0), "a@example.com", "SPAM");
    // The same check for quarters: noon on 31 March and noon on 1 April must fall into different
    // slots, and the third quarter stays empty to show that it is still listed.
    Smtp(Local(2011, 3, 31, 12), "a@example.com", "HAM");
    Smtp(Local(2011, 4, 1, 12), "a@example.com", "HAM");
    Smtp(Local(2011, 4, 2, 12), "a@example.com", "HAM");
    Smtp(Local(2011, 12, 31, 23), "a@example.com", "HAM");
    WaitPosted();
    std::string lines, error;
    ASSERT_TRUE(Data("Weeks", lines, error)) << error;
    EXPECT_EQ(lines, "timestamp=total|[count]\n2009-53=3\n2010-01=1\n");
    ASSERT_TRUE(Data("Quarters", lines, error)) << error;
    EXPECT_EQ(lines, "timestamp=total|[count]\n2011-1=1\n2011-2=2\n2011-3=0\n2011-4=1\n");
}

// Days, hours and the hour of day in a zone with daylight saving: the day
// of 23 hours ends at its own midnight, and hours fall on their local hour.
TEST_F(ReportFilterTest, DaylightSavingDays) {
    ScopedTimeZone zone("Europe/Berlin");
    // An end date with a time reaches one day minus a second further, just as a bare date does. In
    // "Hours", 29 October 04:00 therefore ends at 03:59:59 on the 30th, and its four slots are
    // 00:00 to 03:00 of that day.
    InstallPageConfig(ReportsConfig({
        {"Days", "type HTTP\nchart line", "time day 2\nenddate 2011-03-27\ngroup all\nflag all"},
        {"Hours", "type HTTP\nchart line", "time hour 4\nenddate 2011-10-29 04:00:00\ngroup all\nflag all"},
        {"Hourly", "type HTTP\nchart line", "time day 3\nenddate 2011-10-31\nhourly yes\ngroup all\nflag all"},
    }));
    Start();
    // Grouped by UTC days this request would count for 26 March; the expected 0 for that day shows
    // that local midnight decides.
    Http(Local(2011, 3, 27, 0, 30), "a.example.com", "OK");   // 23:30 UTC the day before
    Http(Local(2011, 3, 27, 23, 30), "a.example.com", "OK");  // 21:30 UTC
    Http(Local(2011, 3, 28, 0, 30), "a.example.com", "OK");   // after the range
    // 30 October 2011: 02:00-03:00 comes twice (00:00 and 01:00 UTC).
    const i64 fallBack = 1319932800;  // 2011-10-30 00:00 UTC = 02:00 CEST
    // These times are offsets from a fixed instant because a local time of 02:00 is ambiguous on
    // this night and can't name both hours.
    Http(fallBack - 3600, "b.example.com", "OK");  // 01:00 CEST
    Http(fallBack, "b.example.com", "OK");         // 02:00 CEST
    Http(fallBack + 3600, "b.example.com", "OK");  // 02:00 CET
    Http(fallBack + 7200, "b.example.com", "OK");  // 03:00 CET
    WaitPosted();
    std::string lines, error;
    ASSERT_TRUE(Data("Days", lines, error)) << error;
    EXPECT_EQ(lines, "timestamp=total|[count]\n2011-03-26=0\n2011-03-27=2\n");
    ASSERT_TRUE(Data("Hours", lines, error)) << error;
    // Both passes through 02:00 share one label and so one line with 2 requests; a second line of
    // the same name would be a duplicate slot.
    EXPECT_EQ(lines,
              "timestamp=total|[count]\n2011-10-30 00:00=0\n2011-10-30 01:00=1\n2011-10-30 02:00=2\n"
              "2011-10-30 03:00=1\n");
    ASSERT_TRUE(Data("Hourly", lines, error)) << error;
    std::string expected = "timestamp=total|[count]\n";
    // The hour-of-day chart adds up the same hour over all three days and lists all 24 hours,
    // including those without requests. The four October requests give 1, 2 and 1 at hours 1, 2
    // and 3.
    for (int h = 0; h < 24; ++h) {
        char line[32];
        snprintf(line, sizeof line, "%02d:00=%d\n", h, h == 1 || h == 3 ? 1 : h == 2 ? 2 : 0);
        expected += line;
    }
    EXPECT_EQ(lines, expected);
}

// Summaries and top lists, checked against the sqlite3 tool on the same
// file; a summary whose values are all 0 has no data.
TEST_F(ReportFilterTest, SummariesAndTopListsMatchTheDatabase) {
    ScopedTimeZone zone("UTC");
    InstallPageConfig(ReportsConfig({
        {"Reasons", "type HTTP\nchart pie\nshape fill", "time day 7\nenddate 2011-05-07\ngroup all\nflag url,notinfected,urlcat"},
        {"Volume", "type HTTP\nchart pie\nshape fill", "time day 7\nenddate 2011-05-07\ngroup all\nflag url\nsize k"},
        {"Nothing", "type HTTP\nchart pie\nshape fill", "time day 7\nenddate 2011-05-07\ngroup all\nflag country"},
        {"TopDomains", "type HTTP\nchart bar\nshape hor", "time day 7\nenddate 2011-05-07\ngroup top_domain\ngroup_top 2\nflag all"},
        {"Source", "type HTTP\nchart pie\nshape fill",
         "time day 7\nenddate 2011-05-07\ngroup all_srcip_param\ngroup_param 10.0.0.7\nflag blocked,notblocked"},
        {"Mailboxes", "type SMTP\nchart pie\nshape fill",
         "time day 7\nenddate 2011-05-07\ndirection in\ngroup top_mailbox\ngroup_top 3\nflag ham,spam"},
    }));
    Start();
    for (int i = 0; i < 30; ++i) {
        // The test for 5 comes first, so i = 0 counts as BLOCKED_URL. That gives 6 of these, 4
        // BLOCKED_URLCATS (7, 14, 21, 28) and 20 OK.
        const char* state = i % 5 == 0 ? "BLOCKED_URL" : i % 7 == 0 ? "BLOCKED_URLCATS" : "OK";
        // 16 requests go to the first host, 11 to the second and 3 to the last. The sub-domains
        // check that hosts are grouped by their domain, and group_top 2 leaves the third one out.
        const char* host = i < 16 ? "www.one.example" : i < 27 ? "two.example" : "x.y.three.example";
        Http(Local(2011, 5, 1 + i % 7, i % 24), host, state, 100 + i, i % 2 ? 0x0700000A : 0x0100000A);
    }
    Smtp(Local(2011, 5, 3), "a=b|c@example.com", "HAM");
    Smtp(Local(2011, 5, 3), "a=b|c@example.com", "SPAM");
    Smtp(Local(2011, 5, 4), "d@example.com", "HAM");
    // The only outbound mail: "Mailboxes" asks for direction in, so this address must not show up
    // there.
    Smtp(Local(2011, 5, 4), "out@example.com", "HAM", "OUTBOUND");
    WaitPosted();
    // Repeats the range the reports compute for themselves, both ends inclusive. The leading blank
    // lets it follow directly after "and" or "where" in the statements below.
    const std::string range = " timestamp BETWEEN " + std::to_string(Local(2011, 5, 1)) + " AND " +
                              std::to_string(Local(2011, 5, 7, 23, 59, 59));
    auto sum = [&](const std::string& where) {
        // Adds up the num column instead of counting rows, as that column carries the number of
        // requests a row stands for.
        std::string n = Sqlite(Db(), "select sum(num) from HTTP h join enum_HTTPState e on h.HTTPState=e.id where " +
                                         where + " and" + range);
        // The tool ends its output with a line break, which has to go before the number is placed
        // inside an expected line.
        return n.substr(0, n.find('\n'));
    };
    std::string lines, error;
    ASSERT_TRUE(Data("Reasons", lines, error)) << error;
    // The lines follow the filter's fixed flag order, not the configured "url,notinfected,urlcat".
    EXPECT_EQ(lines, "http_flag=total [count]\nhttp_blocked_urlcat=" + sum("e.value='BLOCKED_URLCATS'") +
                         "\nhttp_blocked_url=" + sum("e.value='BLOCKED_URL'") + "\nhttp_notinfected=" +
                         sum("e.value='OK'") + "\n");
    // Literal numbers as well, so that a fault in storing the events, which would change the
    // report and the database query alike, is still noticed.
    EXPECT_EQ(lines, "http_flag=total [count]\nhttp_blocked_urlcat=4\nhttp_blocked_url=6\nhttp_notinfected=20\n");

    // 6 blocked requests of about 100 bytes: 0 KiB.
    EXPECT_FALSE(Data("Volume", lines, error));
    // The six sizes add up to 675 bytes, which is less than one kilobyte. Rows exist here but
    // their value is 0, while "Nothing" matches no request; the numbers in the text tell the two
    // apart.
    EXPECT_EQ(error, "Executing database query (no data : 1 , 0) ");
    EXPECT_FALSE(Data("Nothing", lines, error));
    EXPECT_EQ(error, "Executing database query (no data : 0 , 1) ");

    ASSERT_TRUE(Data("TopDomains", lines, error)) << error;
    // The statement builds its output in the report's own line format, so it can be appended to
    // the heading as it is, final line break included.
    const std::string top = Sqlite(Db(), "select d.value || '=' || sum(num) from HTTP h join DestinationDomain d on "
                                         "h.DestinationDomain=d.id where" +
                                             range + " group by d.value order by sum(num) desc limit 2");
    EXPECT_EQ(lines, "http_destinationdomain=total|[count]\n" + top);
    EXPECT_EQ(top, "one.example=16\ntwo.example=11\n");

    ASSERT_TRUE(Data("Source", lines, error)) << error;
    EXPECT_EQ(lines, "http_flag=total [count]\nhttp_blocked=" + sum("e.value!='OK' and SourceIP=117440522") +
                         "\nhttp_notblocked=" + sum("e.value='OK' and SourceIP=117440522") + "\n");
    EXPECT_EQ(lines, "http_flag=total [count]\nhttp_blocked=5\nhttp_notblocked=10\n");

    // A mailbox holding "=" and "|" stays one label.
    ASSERT_TRUE(Data("Mailboxes", lines, error)) << error;
    // "=" separates label from value and "|" the values, so both get a backslash inside a label.
    // The HAM and the SPAM mail add up to 2, and a top 3 with only two mailboxes gives two lines.
    EXPECT_EQ(lines, "smtp_mailbox=total|[count]\na\\=b\\|c@example.com=2\nd@example.com=1\n");
}

} // namespace
