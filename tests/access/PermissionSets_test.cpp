// Permission sets: settings, extends, rule syntax errors, criteria and
// guards.

#include <gtest/gtest.h>

#include <string>

#include "AccessTestSupport.h"
#include "access/acl/PermissionNodes.h"

namespace {

using acltest::Graph;
using acltest::Request;
using acltest::Session;

// Builds a whole configuration around the sets under test. The single network rule covers all IPv4
// addresses and sends them to set "p", so "p" is where a request enters and the sets text has to
// define it. Lists go in through extra, which lands in front of the sets that refer to them.
std::string WithSets(const std::string& sets, const std::string& extra = "") {
    return extra + "<PERMISSIONS>\n" + sets + "</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n";
}

// Wraps rule lines into a set named "p". The keys come before the URLS block, and both arguments
// must end in a newline when not empty, because the next tag is appended directly behind them.
std::string OneSet(const std::string& rules, const std::string& keys = "") {
    return "<p>\n" + keys + "<URLS>\n" + rules + "</URLS>\n</p>\n";
}

class PermissionSetsTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the tables are published before a graph is built.
    // SkipTimeTest below does without the fixture since it builds no graph.
    void SetUp() override { acltest::PublishTestTables(); }
};

TEST_F(PermissionSetsTest, RuleErrorsFailTheLoad) {
    struct Case {
        const char* sets;
        const char* error;
    };
    // Each entry has one fault, and the message must name the offending word or set. In the
    // two-set loop "p" extends "q" and "q" extends "p": the error names "q" as the set that
    // extends "p", so it is reported at the link that closes the circle, not at the first one.
    const Case cases[] = {
        {"<p>\n<URLS>\n000 permit all\n</URLS>\n</p>\n", "unknown command 'permit'"},
        {"<p>\n<URLS>\n000 allow everything\n</URLS>\n</p>\n", "unknown parameter type 'everything'"},
        {"<p>\n<URLS>\n000 allow url\n</URLS>\n</p>\n", "Missing command or parameters"},
        {"<p>\n<URLS>\n000 allow all days\n</URLS>\n</p>\n", "Missing command or parameters"},
        {"<p>\n<URLS>\n000 allow all weekday 1\n</URLS>\n</p>\n", "unknown parameter type 'weekday'"},
        {"<p>\n<URLS>\n000 allow all time 12:00\n</URLS>\n</p>\n",
         "invalid time-range '12:00' (write hh:mm-hh:mm, such as 08:00-17:30)"},
        // Times and days that do not exist, or words: the rule would hold at
        // other hours or on another day.
        {"<p>\n<URLS>\n000 deny all time 18:00-25:00\n</URLS>\n</p>\n",
         "invalid time-range '18:00-25:00' (write hh:mm-hh:mm, such as 08:00-17:30)"},
        {"<p>\n<URLS>\n000 deny all time 08:60-17:00\n</URLS>\n</p>\n",
         "invalid time-range '08:60-17:00' (write hh:mm-hh:mm, such as 08:00-17:30)"},
        {"<p>\n<URLS>\n000 deny all time 08:00-17:00pm\n</URLS>\n</p>\n",
         "invalid time-range '08:00-17:00pm' (write hh:mm-hh:mm, such as 08:00-17:30)"},
        {"<p>\n<URLS>\n000 deny all days mon,tue\n</URLS>\n</p>\n",
         "invalid days 'mon,tue' (day numbers 1 for Monday to 7 for Sunday, separated by ',')"},
        {"<p>\n<URLS>\n000 deny all days 1,8\n</URLS>\n</p>\n",
         "invalid days '1,8' (day numbers 1 for Monday to 7 for Sunday, separated by ',')"},
        {"<p>\n<URLS>\n000 deny all days 0\n</URLS>\n</p>\n",
         "invalid days '0' (day numbers 1 for Monday to 7 for Sunday, separated by ',')"},
        {"<p>\n<URLS>\n000 allow urllist nolist\n</URLS>\n</p>\n", "URL-List 'nolist' does not exist"},
        {"<p>\n<URLS>\n000 allow all browser nolist\n</URLS>\n</p>\n", "Browser-List 'nolist' does not exist"},
        {"<p>\n<URLS>\n000 deny filelist nolist\n</URLS>\n</p>\n", "File-List 'nolist' does not exist"},
        {"<p>\n<URLS>\n000 deny contenttypelist nolist\n</URLS>\n</p>\n", "ContentType-List 'nolist' does not exist"},
        {"<p>\nextends p\n</p>\n", "Permission-Set 'p' would create infinite loop by extending 'p'"},
        {"<p>\nextends q\n</p>\n<q>\nextends p\n</q>\n", "Permission-Set 'q' would create infinite loop by extending 'p'"},
        {"<p>\nextends missing\n</p>\n", "Permission-Set 'missing' does not exist"},
    };
    // Taken before the first graph exists, so that every failed load can be compared with the same
    // count.
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Graph g(WithSets(cases[i].sets));
        EXPECT_FALSE(g.ok);
        // The reason, then where the rule was written.
        EXPECT_EQ(std::string(g.error).substr(0, std::string(g.error).find(" (specified via option")), cases[i].error);
        // The graph g is still in scope here, so the count can only be back at the baseline if the
        // failed load itself released what it had built. Waiting for the destructor of g would be
        // too late for this check.
        EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
    }
}

TEST_F(PermissionSetsTest, SettingsAndInheritance) {
    struct Case {
        const char* keys;
        const char* baseKeys;
        const char* password;
        // The expected limit counts units of 1024 bytes: 2048 gives 2, and 100M gives 100 * 1024 =
        // 102400. 5T would be 5368709120 units, more than 32 bits hold, so it stops at 0xFFFFFFFF
        // instead of wrapping to a small limit.
        u32 limit;
        // The rows show how the bits combine: 0x04 is encryptedfilebad yes and 0x08 is mz_filebad
        // yes, while 0x10 and 0x20 mark the two as inherited. A key that is absent or has an
        // unknown value such as "maybe" stays inherited, hence 0x30. "No" sets neither of its
        // bits, so yes and no together give 0x04.
        i32 flags;
    };
    const Case cases[] = {
        {"", "", "", 0, 0x30},
        {"password plain\ntransferlimit 2048\n", "", "plain", 2, 0x30},
        // "=" and Base64 of "s3cret\0tail": up to the first zero byte.
        {"password =czSidmC5MSFllFt=\n", "", "s3cret", 0, 0x30},
        {"transferlimit 100M\n", "", "", 102400, 0x30},
        {"transferlimit 5T\n", "", "", 0xFFFFFFFFu, 0x30},
        {"encryptedfilebad yes\nmz_filebad no\n", "", "", 0, 0x04},
        {"encryptedfilebad maybe\n", "", "", 0, 0x30},
        // Inherit takes the extended set's value and inherit bit; the
        // password and the limit are not inherited.
        {"extends base\n", "encryptedfilebad yes\nmz_filebad inherit\npassword x\ntransferlimit 1M\n", "", 0, 0x24},
        {"extends base\nmz_filebad yes\n", "encryptedfilebad no\n", "", 0, 0x08},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // The set "base" is written in every case, even when "p" does not extend it, so one text
        // layout serves all rows. With empty baseKeys it is simply a set without settings.
        const std::string sets = "<p>\n" + std::string(cases[i].keys) + "</p>\n<base>\n" + cases[i].baseKeys + "</base>\n";
        Graph g(WithSets(sets));
        ASSERT_TRUE(g.ok) << g.error;
        g.Install();
        Request q;
        Session s(q);
        // Neither set has URL rules, so the request runs out of rules and ends with 1, the allow
        // verdict. This is an ASSERT because the return stack read below is only meaningful after
        // such a run.
        ASSERT_EQ(s.Run(), 1);
        const FAccessControl::PermissionSettings* settings = s.context.FindPermissionSet()->GetPermissionSettings();
        // After the final allow of "base" the nearest set is "base": read "p"
        // from the bottom of the stack.
        settings = s.context.returnStack[1]->GetPermissionSettings();
        // Builds the string from data and length, not up to a terminator, so bytes kept behind the
        // zero byte would show. With the tail kept, the Base64 case would have 11 bytes instead of
        // the 6 of "s3cret".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(settings->password.Data()), settings->password.Length()),
                  cases[i].password);
        EXPECT_EQ(settings->transferLimit, cases[i].limit);
        EXPECT_EQ(settings->flags, cases[i].flags);
    }
}

TEST_F(PermissionSetsTest, CriteriaAndGuards) {
    // In a file list the part after "=" is a content type that must hold together with the name
    // pattern. "report.pdf" sent as "executables" therefore hits entry 001, while "report.pdf"
    // sent as "pdf" and "report.txt" sent as "executables" both miss.
    const std::string lists = R"(
<URL_LISTS>
	<l>
		000 www.example.com/a
	</l>
</URL_LISTS>
<BROWSER_LISTS>
	<b>
		000 Mozilla/?.0*
	</b>
</BROWSER_LISTS>
<FILE_LISTS>
	<exe>
		000 *.exe=any
		001 *.pdf=executables
	</exe>
</FILE_LISTS>
<CONTENTTYPE_LISTS>
	<t>
		000 archive
	</t>
</CONTENTTYPE_LISTS>
)";
    struct Case {
        const char* rule;
        const char* url;
        const char* agent;
        const char* file;
        const char* type;
        std::vector<const char*> categories;
        const char* country;
        const char* continent;
        // 2 means denied and 1 allowed. A set whose rules run out allows, so a lone deny rule that
        // misses gives 1. An allow rule that misses would give 1 as well, which is why the "any"
        // rows add "001 deny all" to tell a hit from a miss.
        i32 verdict;
    };
    // One matching name out of a comma-separated list is enough: "news,shop" hits a request in
    // "shop" only. File patterns, content types and country codes ignore case, as "*.EXE" against
    // "setup.exe" and "at,de" against "DE" show. A "check" rule does not end the evaluation, so
    // the deny after it still decides.
    const Case cases[] = {
        {"000 deny urllist l\n", "http://www.example.com/abc", "x", "f", "html", {}, nullptr, nullptr, 2},
        {"000 deny urllist l\n", "http://www.example.com/b", "x", "f", "html", {}, nullptr, nullptr, 1},
        {"000 deny file *.EXE\n", "http://h/", "x", "setup.exe", "html", {}, nullptr, nullptr, 2},
        {"000 deny file setup.???\n", "http://h/", "x", "setup.zip", "html", {}, nullptr, nullptr, 2},
        {"000 deny file *.exe\n", "http://h/", "x", "setup.zip", "html", {}, nullptr, nullptr, 1},
        {"000 deny filelist exe\n", "http://h/", "x", "tool.exe", "html", {}, nullptr, nullptr, 2},
        {"000 deny filelist exe\n", "http://h/", "x", "report.pdf", "executables", {}, nullptr, nullptr, 2},
        {"000 deny filelist exe\n", "http://h/", "x", "report.txt", "executables", {}, nullptr, nullptr, 1},
        {"000 deny filelist exe\n", "http://h/", "x", "report.pdf", "pdf", {}, nullptr, nullptr, 1},
        {"000 deny contenttypelist t\n", "http://h/", "x", "a.bin", "ARCHIVE", {}, nullptr, nullptr, 2},
        {"000 deny contenttype *.doc=any\n", "http://h/", "x", "a.doc", "x", {}, nullptr, nullptr, 2},
        {"000 deny urlfiltercat news,shop\n", "http://h/", "x", "f", "x", {"shop"}, nullptr, nullptr, 2},
        {"000 deny urlfiltercat \"games adult\"\n", "http://h/", "x", "f", "x", {"shop"}, nullptr, nullptr, 1},
        {"000 allow urlfiltercat any\n001 deny all\n", "http://h/", "x", "f", "x", {"news"}, nullptr, nullptr, 1},
        {"000 allow urlfiltercat any\n001 deny all\n", "http://h/", "x", "f", "x", {}, nullptr, nullptr, 2},
        {"000 deny urlfiltercat none\n", "http://h/", "x", "f", "x", {"news"}, nullptr, nullptr, 1},
        {"000 deny urlfiltercat nosuch\n001 deny all\n", "http://h/", "x", "f", "x", {"news"}, nullptr, nullptr, 2},
        {"000 deny destinationcountry at,de\n", "http://h/", "x", "f", "x", {}, "DE", nullptr, 2},
        {"000 deny destinationcountry at,de\n", "http://h/", "x", "f", "x", {}, "FR", nullptr, 1},
        {"000 deny destinationcontinent eu\n", "http://h/", "x", "f", "x", {}, nullptr, "EU", 2},
        {"000 deny destinationcontinent eu\n", "http://h/", "x", "f", "x", {}, nullptr, "AS", 1},
        // A browser guard that does not match skips the rule.
        {"000 deny all browser b\n", "http://h/", "Mozilla/5.0 (X11)", "f", "x", {}, nullptr, nullptr, 2},
        {"000 deny all browser b\n", "http://h/", "curl/8.0", "f", "x", {}, nullptr, nullptr, 1},
        {"000 check all\n001 deny all\n", "http://h/", "x", "f", "x", {}, nullptr, nullptr, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.rule);
        // All cases get the same lists, also those whose rule uses none, so a failed load points
        // at the rule and not at a missing list.
        Graph g(WithSets(OneSet(c.rule), lists));
        ASSERT_TRUE(g.ok) << g.error;
        // A session is given only the request, not the graph, so the graph has to be installed
        // before the session runs.
        g.Install();
        Request q;
        q.url = c.url;
        q.userAgent = c.agent;
        q.fileName = c.file;
        q.contentType = c.type;
        q.categories = c.categories;
        q.country = c.country;
        q.continent = c.continent;
        Session s(q);
        EXPECT_EQ(s.Run(), c.verdict);
    }
}

// A rule dropped for unknown names builds no browser list of its guard (it
// would be linked nowhere and outlive the graph), but the list must still
// exist; a kept rule after it builds and uses the list as usual.
TEST_F(PermissionSetsTest, DroppedRuleLeavesNoListBehind) {
    const std::string lists = "<BROWSER_LISTS>\n<b>\n000 *bot*\n001 curl*\n</b>\n</BROWSER_LISTS>\n";
    // Each graph below lives in a block of its own, so the count is compared only after its
    // destructor has run. An object that the graph does not reach would then still be counted.
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    {
        Graph g(WithSets(OneSet("000 deny urlfiltercat nosuch browser b\n"), lists));
        ASSERT_TRUE(g.ok) << g.error;
        // An unknown category name is no load error: the load succeeds, drops the rule and reports
        // it with one warning.
        EXPECT_EQ(g.warningCount, 1);
    }
    EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
    {
        // No lists are passed here, so "nolist" cannot be found. The load must fail although the
        // rule would be dropped for its category anyway, which shows that dropping does not skip
        // the check of the guard's name.
        Graph g(WithSets(OneSet("000 deny urlfiltercat nosuch browser nolist\n")));
        EXPECT_FALSE(g.ok);
        // The reason, then where the rule was written.
        EXPECT_EQ(std::string(g.error).substr(0, std::string(g.error).find(" (specified via option")), "Browser-List 'nolist' does not exist");
    }
    EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
    {
        // Both rules name list "b", but only the second is kept. The list must be built for it
        // even though the dropped rule asked for it first.
        Graph g(WithSets(OneSet("000 deny urlfiltercat nosuch browser b\n001 deny all browser b\n"), lists));
        ASSERT_TRUE(g.ok) << g.error;
        g.Install();
        Request q;
        q.userAgent = "curl/8.0";
        // Each run uses a fresh temporary session, so nothing carries over from the first request
        // to the second. "curl/8.0" matches "curl*" and is denied by rule 001; "Mozilla/5.0"
        // matches neither pattern, the rule is skipped and the request is allowed.
        EXPECT_EQ(Session(q).Run(), 2);
        q.userAgent = "Mozilla/5.0";
        EXPECT_EQ(Session(q).Run(), 1);
    }
    // This graph was also installed and used by two sessions, and still has to release all its
    // objects when it goes out of scope.
    EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
}

// A browser guard that skips its rule never asks for the rule's facts, and
// a "check" rule marks the request whitelisted and goes on.
TEST_F(PermissionSetsTest, GuardsSkipBeforeCriteria) {
    const std::string lists = "<BROWSER_LISTS>\n<b>\n000 *bot*\n</b>\n</BROWSER_LISTS>\n";
    Graph g(WithSets(OneSet("000 deny urlfiltercat news browser b\n001 check all\n"), lists));
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    Request q;
    q.userAgent = "Mozilla";
    Session s(q);
    std::vector<i32> asked;
    EXPECT_EQ(s.Run(&asked), 1);
    // The user agent is asked for by the browser guard, and then comes the final verdict 1. A
    // category question in between would mean that the criterion was evaluated before the guard.
    EXPECT_EQ(asked, (std::vector<i32>{kAskUserAgent, 1}));
    // Rule 000 was skipped, so the mark can only come from "001 check all".
    EXPECT_EQ(s.context.whitelisted, 1);
}

// Each extended set adds one return-stack entry: a chain that cannot fit
// the context's stack fails the load; one that fits works end to end.
TEST_F(PermissionSetsTest, ExtendsChainDepth) {
    // Makes sets that each extend the next, with the only rule in the last one. For length 3, "p"
    // extends "s1", "s1" extends "s2", and "s2" denies blocked.test. The first must be named "p"
    // because the network rule of WithSets points there.
    auto chain = [](int length) {
        std::string sets;
        for (int i = 0; i < length; ++i) {
            const std::string name = i == 0 ? "p" : "s" + std::to_string(i);
            sets += "<" + name + ">\n";
            if (i + 1 < length)
                sets += "extends s" + std::to_string(i + 1) + "\n";
            else
                sets += "<URLS>\n000 deny url blocked.test\n</URLS>\n";
            sets += "</" + name + ">\n";
        }
        return sets;
    };
    Graph deep(WithSets(chain(16)));
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find("too deeply"), std::string::npos) << deep.error;

    Graph fits(WithSets(chain(13)));
    ASSERT_TRUE(fits.ok) << fits.error;
    fits.Install();
    Request q;
    q.url = "http://blocked.test/";
    Session s(q);
    // The only deny stands in the thirteenth set, so the verdict 2 proves that the evaluation
    // followed the chain to its end.
    EXPECT_EQ(s.Run(), 2);
    EXPECT_EQ(s.context.returnTop, 14u);  // the action and the 13 sets; the check made 15
}

TEST(SkipTimeTest, WeekdaysAndRanges) {
    struct Case {
        // Bit 0 is Sunday and bit 6 Saturday, matching weekday below. 0x3E has bits 1 to 5 set,
        // Monday to Friday, so the Sunday row with this mask does not apply although its time lies
        // in the range.
        u8 days;
        i64 start;
        // The end is exclusive: 12:00 to 13:00 still holds at 12:59:59 but not at 13:00:00. An end
        // before the start runs over midnight, so 20:00 to 06:00 holds at 23:00 and at 05:59:59.
        // Equal start and end cover the whole day.
        i64 end;
        int weekday;  // 0 Sunday
        i64 second;
        bool applies;
    };
    const i64 h = 3600;
    const Case cases[] = {
        {0x3E, 12 * h, 13 * h, 1, 12 * h, true},
        {0x3E, 12 * h, 13 * h, 1, 13 * h - 1, true},
        {0x3E, 12 * h, 13 * h, 1, 13 * h, false},
        {0x3E, 12 * h, 13 * h, 0, 12 * h + 5, false},
        {0x7F, 20 * h, 6 * h, 3, 23 * h, true},
        {0x7F, 20 * h, 6 * h, 3, 6 * h - 1, true},
        {0x7F, 20 * h, 6 * h, 3, 6 * h, false},
        {0x7F, 20 * h, 6 * h, 3, 19 * h + 59 * 60, false},
        {0x7F, 12 * h, 12 * h, 6, 3 * h, true},
        {0x01, 0, 0, 0, 0, true},
        {0x01, 0, 0, 6, 86399, false},
    };
    // 1970-01-04 was a Sunday.
    const i64 sunday = 3 * 86400;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        FAccessControl::SkipTime guard;
        guard.days = cases[i].days;
        guard.start = cases[i].start;
        guard.end = cases[i].end;
        // The argument is a count of seconds since 1970 with no zone offset added. For the first
        // row it is 259200 + 86400 + 43200 = 388800, Monday 5 January 1970 at 12:00.
        EXPECT_EQ(guard.Applies(sunday + cases[i].weekday * 86400 + cases[i].second), cases[i].applies);
    }
}

}  // namespace
