// Verdicts of a whole configuration for (client, user, URL, time) rows.

#include <gtest/gtest.h>

#include <string>

#include "AccessTestSupport.h"
#include "access/acl/PermissionNodes.h"
#include "access/auth/AccessAuthenticators.h"
#include "net/httpproto/HttpDate.h"

namespace {

using acltest::Graph;
using acltest::Request;
using acltest::Session;

// Local time of the rows: 2024-01-01 was a Monday.
constexpr i64 kMonday = 1704067200;
// Read by TestClock at evaluation time. TearDown does not reset it, so a test must set it before
// it evaluates rules with time guards.
i64 g_localNow = kMonday;
// Takes the UTC offset off again, so that the local time worked out from this clock equals
// g_localNow in whatever zone the test machine runs.
i64 TestClock() { return g_localNow - GetUtcOffset(); }
// Days count from Monday as 0: At(5, 12, 0) adds 432000 and 43200 seconds and is Saturday noon.
i64 At(int day, int hour, int minute) { return kMonday + day * 86400 + hour * 3600 + minute * 60; }

const char kConfig[] = R"(
<URL_LISTS>
	<news_sites>
		000 .example.org
		001 http://www.example.com/news/
	</news_sites>
</URL_LISTS>
<BROWSER_LISTS>
	<bots>
		000 *bot*
	</bots>
</BROWSER_LISTS>
<PERMISSIONS>
	<base>
		mz_filebad yes
		encryptedfilebad no
		<URLS>
			000 deny urlfiltercat adult
			001 deny url ftp://files.example.net
		</URLS>
	</base>
	<staff>
		extends base
		transferlimit 100M
		<URLS>
			000 allow urllist news_sites
			001 deny urlfiltercat games time 09:00-17:00 days 1,2,3,4,5
			002 deny all time 22:00-06:00
			003 deny urlfiltercat none
			004 deny urlfiltercat unknowncat
		</URLS>
	</staff>
	<guest>
		<URLS>
			000 allow urlfiltercat any browser bots
			001 deny all
		</URLS>
	</guest>
	<open>
	</open>
	<user_anna>
		<URLS>
			000 deny all
		</URLS>
	</user_anna>
	<user_ben>
	</user_ben>
</PERMISSIONS>
<NETWORKS>
	000 10.9.0.0/16 allow auth proxy user_%u
	001 10.1.2.3/33 allow set open
	002 10.1.0.0/16 allow set guest
	003 192.168.0.0/8 allow set staff
	004 0.0.0.0/0 allow set open
</NETWORKS>
)";

// Stands in for the internal user database with two known users. The strings are built from data
// and length, so no terminator is needed. Refused and unknown are kept apart here, yet the rows
// expect the same outcome for both: the auth rule does not apply and the client falls through to
// the last network rule, "open".
InternalAuthResult CheckInternal(const FAuthentication::Credentials& c) {
    const std::string user(reinterpret_cast<const char*>(c.user.Data()), c.user.Length());
    const std::string password(reinterpret_cast<const char*>(c.password.Data()), c.password.Length());
    if (user == "anna" || user == "ben")
        return password == "secret" ? InternalAuthResult::kAccepted : InternalAuthResult::kRefused;
    return InternalAuthResult::kUnknownUser;
}

class AccessVerdictTest : public ::testing::Test {
protected:
    // The name tables must be published before a Graph is built, because the build resolves
    // category names such as "adult" and warns about those it does not find.
    void SetUp() override {
        acltest::PublishTestTables();
        FAccessControl::SkipTime::SetClock(&TestClock);
        g_accessAuthenticators.checkInternal = &CheckInternal;
    }
    // The clock and the authenticators are process-wide; left in place, they would carry over into
    // later tests of the same program.
    void TearDown() override {
        FAccessControl::SkipTime::SetClock(nullptr);
        g_accessAuthenticators = AccessAuthenticators();
    }
};

// One graph serves every row, but each row gets a new Session, because a session picks its
// permission set once and keeps it.
TEST_F(AccessVerdictTest, TableOfRequests) {
    Graph g(kConfig);
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();

    struct Row {
        const char* client;
        const char* user;
        const char* password;
        const char* url;
        std::vector<const char*> categories;
        const char* agent;
        i64 when;
        i32 verdict;
        const char* set;  // permission set in force; null: not checked
    };
    const i64 monMorning = At(0, 10, 0);
    // Outside both the weekday guard and the night guard of "staff", so rows using it exercise the
    // other rules.
    const i64 satNoon = At(5, 12, 0);
    // A row traced: "games" on Monday at 17:00 misses the news list, is past the 09:00-17:00 guard
    // whose end is exclusive, is before 22:00 and has a category, so no "staff" rule decides.
    // "base" denies adult and one ftp host only, so the final allow gives verdict 1 with "base" in
    // force.
    const Row rows[] = {
        // /33 is a host mask: only 10.1.2.3 gets "open".
        {"10.1.2.3", "", "", "http://any.example.net/", {"adult"}, "x", satNoon, 1, "open"},
        {"10.1.2.4", "", "", "http://any.example.net/", {"news"}, "Googlebot/2.1", satNoon, 1, "guest"},
        {"10.1.2.4", "", "", "http://any.example.net/", {"news"}, "Mozilla/5.0", satNoon, 2, "guest"},
        // The browser guard lets "any" through only for categorised URLs.
        {"10.1.2.4", "", "", "http://any.example.net/", {}, "Googlebot", satNoon, 2, "guest"},
        // /8 covers 192.0.0.0 - 192.255.255.255.
        {"192.200.1.1", "", "", "http://www.example.org/x", {"adult"}, "x", satNoon, 1, "staff"},
        {"192.168.5.5", "", "", "http://deep.sub.example.org/", {"adult"}, "x", satNoon, 1, "staff"},
        {"192.168.5.5", "", "", "http://badexample.org/", {"adult"}, "x", satNoon, 2, "base"},
        {"192.168.5.5", "", "", "http://www.example.com/NEWS/today", {"adult"}, "x", satNoon, 1, "staff"},
        {"192.168.5.5", "", "", "http://www.example.com/sport", {"adult"}, "x", satNoon, 2, "base"},
        // Weekday and time-of-day guards.
        {"192.168.5.5", "", "", "http://games.example.net/", {"games"}, "x", monMorning, 2, "staff"},
        {"192.168.5.5", "", "", "http://games.example.net/", {"games"}, "x", At(0, 16, 59), 2, "staff"},
        {"192.168.5.5", "", "", "http://games.example.net/", {"games"}, "x", At(0, 17, 0), 1, "base"},
        {"192.168.5.5", "", "", "http://games.example.net/", {"games"}, "x", satNoon, 1, "base"},
        // A range over midnight: 22:00 to 05:59.
        {"192.168.5.5", "", "", "http://shop.example.net/", {"shop"}, "x", At(1, 23, 30), 2, "staff"},
        {"192.168.5.5", "", "", "http://shop.example.net/", {"shop"}, "x", At(2, 5, 59), 2, "staff"},
        {"192.168.5.5", "", "", "http://shop.example.net/", {"shop"}, "x", At(2, 6, 0), 1, "base"},
        {"192.168.5.5", "", "", "http://shop.example.net/", {"shop"}, "x", At(2, 21, 59), 1, "base"},
        // "none": not categorised.
        {"192.168.5.5", "", "", "http://new.example.net/", {}, "x", satNoon, 2, "staff"},
        // Inherited rules of the extended set.
        {"192.168.5.5", "", "", "ftp://files.example.net/pub", {"shop"}, "x", satNoon, 2, "base"},
        {"192.168.5.5", "", "", "http://files.example.net/pub", {"shop"}, "x", satNoon, 1, "base"},
        // /0 matches every address.
        {"8.8.8.8", "", "", "http://any.example.net/", {"adult"}, "x", satNoon, 1, "open"},
        {"::1", "", "", "http://any.example.net/", {"adult"}, "x", satNoon, kNotIPv4, nullptr},
        // Proxy authentication with the mask user_%u.
        {"10.9.1.1", "", "", "http://any.example.net/", {"shop"}, "x", satNoon, kAskCredentials, nullptr},
        {"10.9.1.1", "anna", "secret", "http://any.example.net/", {"shop"}, "x", satNoon, 2, "user_anna"},
        {"10.9.1.1", "ben", "secret", "http://any.example.net/", {"shop"}, "x", satNoon, 1, "user_ben"},
        {"10.9.1.1", "anna", "wrong", "http://any.example.net/", {"shop"}, "x", satNoon, 1, "open"},
        {"10.9.1.1", "carl", "secret", "http://any.example.net/", {"shop"}, "x", satNoon, 1, "open"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + r.client + " " + r.url);
        // Must come before Run, since the time guards read the clock while the rules are
        // evaluated.
        g_localNow = r.when;
        Request q;
        q.client = r.client;
        q.user = r.user;
        q.password = r.password;
        q.url = r.url;
        q.categories = r.categories;
        q.userAgent = r.agent;
        Session s(q);
        // Session has no answer for kAskCredentials or kNotIPv4, so Run hands these codes back and
        // they can stand as the expected verdict of a row.
        EXPECT_EQ(s.Run(), r.verdict);
        if (r.set != nullptr) {
            EXPECT_EQ(s.PermissionSetName(), r.set);
        }
        // The proxy rule must also have named the scheme to challenge the client with.
        if (r.verdict == kAskCredentials) {
            EXPECT_STREQ(s.context.challengeScheme, "Basic");
        }
    }
}

TEST_F(AccessVerdictTest, SettingsWarningsAndInheritance) {
    Graph g(kConfig);
    ASSERT_TRUE(g.ok) << g.error;
    // The unknown category costs one warning and its own rule; the graph is still built and g.ok
    // stays true.
    EXPECT_EQ(g.warningCount, 1);
    EXPECT_EQ(g.warnings, "Unknown URL-Filter-category 'unknowncat', rule is being ignored\n");
    g.Install();
    g_localNow = At(5, 12, 0);
    Request q;
    q.client = "192.168.5.5";
    // Matches the news list, so "staff" itself decides and its settings, not those of "base", are
    // the ones read below.
    q.url = "http://www.example.com/news/";
    Session s(q);
    // Stops the test before the next line dereferences the permission set, which can be null when
    // none is in force.
    ASSERT_EQ(s.Run(), 1);
    const FAccessControl::PermissionSettings* settings = s.context.FindPermissionSet()->GetPermissionSettings();
    // The limit is kept in units of 1024 bytes: "100M" becomes 102400.
    EXPECT_EQ(settings->transferLimit, 100u * 1024);
    // encryptedfilebad "no" and mz_filebad "yes", both taken from "base".
    EXPECT_EQ(settings->flags & 0x3C, FAccessControl::kPsMzBad);
}

// The network rules run once per session; each new request starts at the
// permission set they chose, also after a decision inside an extended set.
TEST_F(AccessVerdictTest, NextRequestRestartsAtChosenSet) {
    Graph g(kConfig);
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    g_localNow = At(5, 12, 0);
    Request q;
    q.client = "192.168.5.5";
    q.url = "ftp://files.example.net/pub";
    q.categories = {"shop"};
    Session s(q);
    // The ftp rule belongs to "base", so the decision falls inside the extended set. This is the
    // state that Reset has to unwind.
    ASSERT_EQ(s.Run(), 2);
    EXPECT_EQ(s.PermissionSetName(), "base");
    s.context.Reset();
    EXPECT_EQ(s.context.returnTop, 2u);  // the action and "staff"
    // Reset has dropped the request, so the first rule that needs a URL asks for it again.
    s.context.Evaluate();
    EXPECT_EQ(s.context.verdict, kAskRequest);
    // Hands over the same ftp URL as before, so the run ends in the same deny.
    s.SetRequest();
    // "staff" rule 000 runs again: the list answers for www.example.org.
    EXPECT_EQ(s.Run(), 2);

    // A decided verdict stays until Next; Next goes on after the deciding
    // rule (here: past the deny of the ftp URL to the final allow).
    const i32 before = s.context.verdict;
    EXPECT_EQ(s.context.Evaluate(), before);
    // Without Next, Evaluate repeats the decided verdict, as the check above shows.
    s.context.Next();
    EXPECT_EQ(s.context.Evaluate(), 1);
}

// A question asked again without the fact returns the same code; the
// category mask keeps only the categories that decided.
TEST_F(AccessVerdictTest, QuestionsRepeatAndMasksNarrow) {
    // Drives the context by hand instead of through Run, which would answer each question at once
    // and hide the repeats.
    Graph g(kConfig);
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    // The time matters: on a weekday morning the "games" rule of "staff" would deny first, and the
    // mask would keep games instead of adult.
    g_localNow = At(5, 12, 0);
    Request q;
    q.client = "192.168.5.5";
    q.url = "http://adult.example.net/";
    Session s(q);
    EXPECT_EQ(s.context.Evaluate(), kAskRequest);
    EXPECT_EQ(s.context.Evaluate(), kAskRequest);
    s.SetRequest();
    EXPECT_EQ(s.context.Evaluate(), kAskCategories);
    // Positions follow the order of the published test table and start at 1: news, games, shop,
    // adult.
    s.context.categories.Set(2);  // games
    s.context.categories.Set(4);  // adult
    EXPECT_EQ(s.context.Evaluate(), 2);
    // Both bits went in, 1 << 2 and 1 << 4. The deny came from the adult rule in "base", so 1 <<
    // 4, or 16, is left.
    EXPECT_EQ(s.context.categories.bits[0], u64(1) << 4);
    // Bit positions mean something only together with their table, so the context must use the one
    // this graph was built with.
    EXPECT_EQ(s.context.categories.table, g.part->categoryNames);
    // The deciding check can be asked what it was based on: a category here, not a destination.
    const FAccessControl::ACLobject* check = s.context.FindCheck();
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->NeedsCategory());
    EXPECT_FALSE(check->NeedsDestination());
}

}  // namespace
