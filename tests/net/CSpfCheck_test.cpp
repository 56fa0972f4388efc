// SPF evaluation: the helpers (masks, macros, records, sender parsing, the
// error text), and whole checks against a zone served by dnsmasq, compared
// with spfquery (Mail::SPF) asking the same server.

#include "net/spf/CSpfCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/dns/CDnsResolver.h"
#include "support/CommandOutput.h"
#include "tests/net/DnsTestPeers.h"

using namespace dnstest;

namespace {

// ParseCidrMask works in place: it cuts the text at the slash and returns the mask with the first
// octet in the lowest byte, the layout Ip() builds. Thus "x/24" leaves "x" and gives
// 255.255.255.0. A length that is missing, not a number or above 32 gives the mask of a single
// host, yet the suffix is still removed.
TEST(SpfHelpers, CidrMasks) {
    struct Case {
        const char* in;
        u32 mask;
        const char* rest;
    } cases[] = {{"10.0.0.0/8", Ip(255, 0, 0, 0), "10.0.0.0"},
                 {"x/24", Ip(255, 255, 255, 0), "x"},
                 {"x/31", Ip(255, 255, 255, 254), "x"},
                 {"x/0", 0, "x"},
                 {"x/32", 0xFFFFFFFFu, "x"},
                 {"x/33", 0xFFFFFFFFu, "x"},
                 {"x/", 0xFFFFFFFFu, "x"},
                 {"x/abc", 0xFFFFFFFFu, "x"},
                 {"x", 0xFFFFFFFFu, "x"}};
    for (const Case& c : cases) {
        // The parser writes into its argument, so the literal is copied to an array first; handing
        // over c.in would write to constant memory.
        char text[32];
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_EQ(ParseCidrMask(text), c.mask) << c.in;
        EXPECT_STREQ(text, c.rest) << c.in;
    }
}

TEST(SpfHelpers, ResultNames) {
    // The position in this array is the numeric result, so renumbering the results breaks the
    // test. Numbers 9 and 10 share one name, and -1 shows that a value below the range also ends
    // at "error".
    const char* names[] = {"nospf", "unknown", "neutral", "softfail", "pass", "fail", "neutral_all", "pass_all",
                           "wl_domain", "error", "error"};
    for (int i = 0; i < 11; i++) EXPECT_STREQ(SpfResultName(i), names[i]) << i;
    EXPECT_STREQ(SpfResultName(-1), "error");
}

// In a macro the characters after the letter split the value, r reverses the parts, and the digits
// then keep that many parts from the right. For "%{d2r}", email.example.com becomes
// com.example.email and its last two labels are example.email. For "%{l1r-}", strong-bad is split
// at the dash and reversed to bad, strong, of which the last is kept.
TEST(SpfHelpers, MacroExpansion) {
    CSpfCheck check;
    // The resolver is null, so "%{p}" can come from nothing but the host name given here. The
    // angle brackets around the sender must not show up in "%{s}".
    check.Init(nullptr, Ip(192, 0, 2, 1), "<strong-bad@email.example.com>", "mx.example.org", false, false);
    // A digit larger than the number of labels keeps the whole name, as "%{d4}" does with three
    // labels. An unknown letter and the capital S expand to nothing, whereas a percent sign that
    // opens no complete macro is copied as it stands.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"%{ir}.%{v}.arpa", "1.2.0.192.in-addr.arpa"},
                 {"%{s}", "strong-bad@email.example.com"},
                 {"%{o}", "email.example.com"},
                 {"%{d}", "email.example.com"},
                 {"%{d4}", "email.example.com"},
                 {"%{d3}", "email.example.com"},
                 {"%{d2}", "example.com"},
                 {"%{d1}", "com"},
                 {"%{dr}", "com.example.email"},
                 {"%{d2r}", "example.email"},
                 {"%{l}", "strong-bad"},
                 {"%{l-}", "strong.bad"},
                 {"%{lr-}", "bad.strong"},
                 {"%{l1r-}", "strong"},
                 {"%{i}", "192.0.2.1"},
                 {"%{p}", "mx.example.org"},
                 {"%{x}|%{S}", "|"},
                 {"a%%b%_c%-d", "a%b c%20d"},
                 {"%x%{d", "%x%{d"},
                 {"plain.text", "plain.text"}};
    for (const Case& c : cases) EXPECT_STREQ(check.ExpandMacros(c.in), c.out) << c.in;
    // Plain text of 400 characters and macro output must both stop at 255. The sender has 28
    // characters, so 20 macros would give 560; the limit falls three characters into the tenth,
    // which shows that it also holds in the middle of a value.
    std::string longText(400, 'q');
    EXPECT_EQ(strlen(check.ExpandMacros(longText.c_str())), 255u);
    std::string manyMacros;
    for (int i = 0; i < 20; i++) manyMacros += "%{s}";
    EXPECT_EQ(strlen(check.ExpandMacros(manyMacros.c_str())), 255u);
}

// A sender without an at sign, the empty one included, gets "unknown" for both parts instead of
// empty strings. One object serves the cases in turn, so Init has to replace what the previous
// sender left behind.
TEST(SpfHelpers, SenderParsing) {
    struct Case {
        const char* sender;
        const char* local;
        const char* domain;
    } cases[] = {{"<user@example.test>", "user", "example.test"},
                 {"user@example.test>>", "user", "example.test"},
                 {"no-at-sign", "unknown", "unknown"},
                 {"", "unknown", "unknown"}};
    CSpfCheck check;
    for (const Case& c : cases) {
        check.Init(nullptr, 0, c.sender, nullptr, false, false);
        EXPECT_STREQ(check.GetLocalPart(), c.local) << c.sender;
        EXPECT_STREQ(check.GetDomain(), c.domain) << c.sender;
    }
    // Overlong fields are bounded: the local part is cut, a domain that is
    // no DNS name is refused (nospf).
    std::string sender = std::string(600, 'l') + "@" + std::string(300, 'd');
    check.Init(nullptr, 0, sender.c_str(), std::string(600, 'h').c_str(), false, false);
    EXPECT_EQ(strlen(check.GetLocalPart()), 255u);
    EXPECT_STREQ(check.GetDomain(), "");
    // The record alone would give kSpfPassAll. Getting kSpfNoSpf shows that the empty domain
    // decides before a term is looked at.
    EXPECT_EQ(check.Evaluate(nullptr, "v=spf1 +all"), kSpfNoSpf);
}

// Terms are tried from left to right and the first match gives the result through its qualifier,
// where a missing qualifier counts as a plus. A term that can't be read or looked up is passed
// over, so the next one decides.
TEST(SpfHelpers, RecordsAndEvaluationWithoutDns) {
    CDnsResolver none;  // no server: every lookup fails with -18
    CSpfCheck check;
    struct Case {
        const char* record;
        u32 client;
        i32 result;
    } cases[] = {{"v=spf1 -all", 1, kSpfFail},
                 {"v=spf1 ?all", 1, kSpfNeutralAll},
                 {"v=spf1 +all", 1, kSpfPassAll},
                 {"v=spf1 all", 1, kSpfPassAll},
                 {"v=spf1 ~all", 1, kSpfSoftFail},
                 {"v=spf1 ip4:10.9.9.9", 1, kSpfNeutralAll},
                 {"v=spf1 ip4:10.0.0.0/8 -all", Ip(10, 1, 2, 3), kSpfPass},
                 {"v=spf1 ip4:10.0.0.1/0 -all", Ip(172, 16, 0, 1), kSpfPass},
                 {"v=spf1 ?ip4:10.0.0.0/8 +all", Ip(10, 1, 2, 3), kSpfNeutral},
                 {"v=spf1 ~ip4:10.0.0.0/8 -ip4:10.1.0.0/16", Ip(10, 1, 2, 3), kSpfSoftFail},
                 {"v=spf1 ip4:bogus ip6:::1 foo:bar ip4:10.1.2.3", Ip(10, 1, 2, 3), kSpfPass},
                 {"ip4:10.1.2.3 -all", Ip(10, 1, 2, 3), kSpfPass},
                 {"v=spf1 domain=elsewhere.test -all", 1, kSpfFail},
                 {"v=spf1 a -all", 1, kSpfFail},
                 {"v=spf1 redirect=x.test ip4:10.1.2.3", Ip(10, 1, 2, 3), kSpfNeutralAll}};
    for (const Case& c : cases) {
        // The client address reaches the check through Init and not through Evaluate, so each row
        // needs its own call.
        check.Init(&none, c.client, "user@example.test", nullptr, false, false);
        EXPECT_EQ(check.Evaluate(nullptr, c.record), c.result) << c.record;
    }
    // Without a resolver the terms that need the DNS do not match.
    check.Init(nullptr, 1, "user@example.test", nullptr, false, false);
    // Five terms need a lookup and are passed over, which leaves the closing "~all" to decide.
    EXPECT_EQ(check.Evaluate(nullptr, "v=spf1 a mx ptr exists:x include:y ~all"), kSpfSoftFail);
    // With neither a record nor a resolver to fetch one, the answer is "no record" and not an
    // error.
    EXPECT_EQ(check.Evaluate(nullptr, nullptr), kSpfNoSpf);
    // DNS failures are collected in the error text.
    check.Init(&none, 1, "user@example.test", nullptr, false, false);
    // The result is ignored here; this call is made for the error text and the lookup counter it
    // leaves behind.
    check.Evaluate(nullptr, "v=spf1 a mx include:other.test -all");
    EXPECT_STREQ(check.Errors().Text(), "a (-18),mx:example.test (-18),include:other.test (-18)");
    // Failed lookups count too: one each for a, mx and include.
    EXPECT_EQ(check.GetDnsCount(), 3u);
}

// AddRecord puts the terms of a later record in front of those already listed, keeping their own
// order, so an included or redirected record is evaluated before the rest of the outer one.
TEST(SpfHelpers, AddRecordOrderRedirectCutAndIncludedQualifiers) {
    CSpfCheck check;
    check.Init(nullptr, 0, "u@d.test", nullptr, false, false);
    // Joins the list from its head with a blank after each term, which is why the expected strings
    // below end in a blank.
    auto items = [&] {
        std::string s;
        for (auto* n = check.Items().head; n; n = n->next) s += std::string(n->Text()) + " ";
        return s;
    };
    // Text that doesn't begin with the version tag adds nothing and returns 0.
    EXPECT_EQ(check.AddRecord("no record here", 0, false), 0u);
    EXPECT_EQ(check.AddRecord("v=spf1 a mx -all", 0, false), 3u);
    // The tag and "REDIRECT" are recognised in capitals as well. What follows the redirect is
    // dropped and not counted: three terms are written, 2 is returned.
    EXPECT_EQ(check.AddRecord("V=SPF1 ip4:1.2.3.4 REDIRECT=x.test ip4:5.6.7.8", 2, false), 2u);
    EXPECT_EQ(items(), "ip4:1.2.3.4 REDIRECT=x.test a mx -all ");
    // AddRecord adds to what is there, so the list is emptied before the included record is tried.
    check.Items().RemoveAll();
    // With the include flag set, the terms that would pass are kept and take the qualifier of the
    // include, here the tilde. The ~mx, ?ptr and -all terms disappear, since a non-pass inside an
    // include means no match outside. The return value still counts the six terms read, although
    // three are stored. Quotes hold a term together, double blank included.
    EXPECT_EQ(check.AddRecord("v=spf1 +a ~mx ?ptr -all ip4:1.1.1.1 \"quoted  term\"", 1, true, '~'), 6u);
    EXPECT_EQ(items(), "~a ~ip4:1.1.1.1 ~quoted  term ");
}

TEST(SpfHelpers, BoundedErrorText) {
    CBoundedText text;
    // The two entries take 3 + 1 + 8 = 12 characters of the 24. The third has 30 and doesn't fit,
    // so it is left out whole and replaced by the dots.
    text.Setup(24, ',');
    text.AppendF("%s", "one");
    text.AppendF("%s (%d)", "two", -3);
    EXPECT_STREQ(text.Text(), "one,two (-3)");
    text.AppendF("%s", "a long entry that does not fit");
    EXPECT_TRUE(text.IsFull());
    EXPECT_STREQ(text.Text(), "one,two (-3),...");
    // Once full, the text stays closed: "x" would be short enough, but accepting it would hide
    // that entries are missing in between.
    text.AppendF("%s", "x");
    EXPECT_STREQ(text.Text(), "one,two (-3),...");
    CBoundedText plain;
    // Separator 0 joins the pieces directly. The third piece would make nine characters and a
    // terminator, exactly ten bytes, yet it is refused, so the size given isn't used to its last
    // byte. No dots are added in this case.
    plain.Setup(10, 0);
    plain.AppendF("abc");
    plain.AppendF("def");
    plain.AppendF("ghi");
    EXPECT_STREQ(plain.Text(), "abcdef");
}

// ---- Against dnsmasq, compared with spfquery ----

std::vector<std::string> SpfZone() {
    return {"--local=/test/",
            "--local=/10.in-addr.arpa/",
            "--txt-record=plain.test,v=spf1 ip4:10.0.0.0/8 -all",
            "--txt-record=soft.test,v=spf1 ~all",
            "--txt-record=neutral.test,v=spf1 ?all",
            "--txt-record=passall.test,v=spf1 +all",
            "--txt-record=a.test,v=spf1 a -all",
            "--host-record=a.test,10.1.1.1",
            "--txt-record=acidr.test,v=spf1 a:hosts.test/24 -all",
            "--host-record=hosts.test,10.2.2.2",
            "--txt-record=mx.test,v=spf1 mx -all",
            "--mx-host=mx.test,mx1.test,10",
            "--mx-host=mx.test,mx2.test,20",
            "--host-record=mx1.test,10.3.3.1",
            "--host-record=mx2.test,10.3.3.2",
            "--txt-record=inc.test,v=spf1 include:plain.test -all",
            "--txt-record=incsoft.test,v=spf1 include:softinner.test -all",
            "--txt-record=softinner.test,v=spf1 ip4:10.9.9.9 ~all",
            "--txt-record=qinc.test,v=spf1 -include:plain.test +all",
            "--txt-record=redir.test,v=spf1 redirect=plain.test",
            "--txt-record=redira.test,v=spf1 redirect=a.test",
            "--txt-record=ptr.test,v=spf1 ptr -all",
            "--host-record=mail.ptr.test,10.4.4.4",
            "--host-record=evilptr.test,10.4.4.6",
            "--txt-record=exists.test,v=spf1 exists:%{i}.ex.test -all",
            "--host-record=10.5.5.5.ex.test,127.0.0.2",
            "--txt-record=macro.test,v=spf1 a:%{l}.users.test -all",
            "--host-record=bob.users.test,10.6.6.6",
            "--txt-record=softa.test,v=spf1 ~a -all",
            "--host-record=softa.test,10.8.8.8",
            "--txt-record=zero.test,v=spf1 ip4:1.2.3.4/0 -all",
            "--txt-record=loop1.test,v=spf1 include:loop2.test ip4:10.7.7.7 -all",
            "--txt-record=loop2.test,v=spf1 include:loop1.test -all",
            "--txt-record=other.test,some other text"};
}

// Our result in spfquery's words.
const char* AsSpfQuery(i32 result) {
    // Our results tell a match of the all term from a match of another term, while spfquery has
    // one word for both, so the pairs fold together.
    switch (result) {
    case kSpfNoSpf: return "none";
    case kSpfNeutral:
    case kSpfNeutralAll: return "neutral";
    case kSpfSoftFail: return "softfail";
    case kSpfPass:
    case kSpfPassAll: return "pass";
    case kSpfFail: return "fail";
    default: return "unknown";
    }
}

// The fixture starts a server of its own for each test and points the shared resolver at it. Both
// members live until the test ends, which the checks need because they hold a pointer to the
// resolver.
class SpfAgainstDnsmasq : public ::testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests may
    // assume a server that answers.
    void SetUp() override {
        if (!HaveProgram(Dnsmasq::kProgram)) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
        m_server = std::make_unique<Dnsmasq>(SpfZone());
        ASSERT_TRUE(m_server->WaitReady("plain.test")) << "dnsmasq did not start";
        m_resolver.Configure(2, nullptr, m_server->Address(), 0, nullptr, 5, 5);
        m_resolver.SetPort(m_server->Port());
    }
    // Evaluate gets no record and therefore looks up the one of the sender's domain. The error
    // text is copied out because the check that owns it ends with this function.
    i32 Check(u32 client, const char* sender, std::string* errors = nullptr) {
        CSpfCheck check;
        check.Init(&m_resolver, client, sender, nullptr, false, false);
        i32 rc = check.Evaluate(nullptr, nullptr);
        if (errors) *errors = check.Errors().Text();
        return rc;
    }
    std::unique_ptr<Dnsmasq> m_server;
    CDnsResolver m_resolver;
};

std::string IpText(u32 a) {
    return std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) +
           "." + std::to_string(a >> 24);
}

// The table is checked first and the same cases then go to spfquery, so a wrong expectation in the
// table shows up even if our code agrees with it.
TEST_F(SpfAgainstDnsmasq, ResultsMatchSpfquery) {
    struct Case {
        u32 client;
        const char* sender;
        i32 result;
    } cases[] = {
        {Ip(10, 1, 2, 3), "u@plain.test", kSpfPass},      {Ip(11, 1, 2, 3), "u@plain.test", kSpfFail},
        {Ip(1, 2, 3, 4), "u@soft.test", kSpfSoftFail},    {Ip(1, 2, 3, 4), "u@neutral.test", kSpfNeutralAll},
        {Ip(1, 2, 3, 4), "u@passall.test", kSpfPassAll},  {Ip(10, 1, 1, 1), "u@a.test", kSpfPass},
        {Ip(10, 1, 1, 2), "u@a.test", kSpfFail},          {Ip(10, 2, 2, 200), "u@acidr.test", kSpfPass},
        {Ip(10, 2, 3, 1), "u@acidr.test", kSpfFail},      {Ip(10, 3, 3, 2), "u@mx.test", kSpfPass},
        {Ip(10, 3, 3, 3), "u@mx.test", kSpfFail},         {Ip(10, 1, 2, 3), "u@inc.test", kSpfPass},
        {Ip(11, 0, 0, 1), "u@inc.test", kSpfFail},        {Ip(10, 9, 9, 9), "u@incsoft.test", kSpfPass},
        {Ip(11, 1, 1, 1), "u@incsoft.test", kSpfFail},    {Ip(10, 1, 2, 3), "u@qinc.test", kSpfFail},
        {Ip(11, 1, 1, 1), "u@qinc.test", kSpfPassAll},    {Ip(10, 1, 2, 3), "u@redir.test", kSpfPass},
        {Ip(11, 1, 1, 1), "u@redir.test", kSpfFail},      {Ip(10, 1, 1, 1), "u@redira.test", kSpfPass},
        {Ip(10, 4, 4, 4), "u@ptr.test", kSpfPass},        {Ip(10, 4, 4, 5), "u@ptr.test", kSpfFail},
        {Ip(10, 4, 4, 6), "u@ptr.test", kSpfFail},        {Ip(10, 5, 5, 5), "u@exists.test", kSpfPass},
        {Ip(10, 5, 5, 6), "u@exists.test", kSpfFail},     {Ip(10, 6, 6, 6), "bob@macro.test", kSpfPass},
        {Ip(10, 6, 6, 6), "alice@macro.test", kSpfFail},  {Ip(10, 8, 8, 8), "u@softa.test", kSpfSoftFail},
        {Ip(8, 8, 8, 8), "u@zero.test", kSpfPass},        {Ip(1, 2, 3, 4), "u@none.test", kSpfNoSpf},
        {Ip(1, 2, 3, 4), "u@other.test", kSpfNoSpf},
    };
    std::string input;
    for (const auto& c : cases) {
        EXPECT_EQ(Check(c.client, c.sender), c.result) << IpText(c.client) << " " << c.sender;
        // One line per case, in table order; the answers carry no key and are matched by position
        // later.
        input += IpText(c.client) + " " + c.sender + "\n";
    }
    const char* spfquery = "/usr/bin/spfquery.mail-spf-perl";
    // Skipping at this point doesn't hide failures of the table comparison, which are already
    // recorded.
    if (!HaveProgram(spfquery)) GTEST_SKIP() << "spfquery (spf-tools-perl) is not installed: compared with the table only";
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vx_spf_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    // Net::DNS takes its server and port from the environment.
    std::string command = "RES_NAMESERVERS=127.0.0.1 RES_OPTIONS='port:" + std::to_string(ntohs(m_server->Port())) +
                          " retry:2 retrans:2' " + spfquery + " --scope mfrom -f " + path + " 2>/dev/null";
    std::string out;
    RunCommandOutput(command, &out);
    unlink(path);
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    // The prefix has 14 characters, so the word from there to the next blank is the result:
    // "Received-SPF: pass (..." gives "pass". Other output lines are ignored.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Received-SPF: ", 0) == 0) theirs.push_back(line.substr(14, line.find(' ', 14) - 14));
    // The counts must agree before comparing by index; a missing answer would shift those after it
    // and pair them with the wrong case.
    ASSERT_EQ(theirs.size(), std::size(cases)) << out;
    for (size_t i = 0; i < theirs.size(); i++)
        EXPECT_EQ(theirs[i], AsSpfQuery(cases[i].result)) << IpText(cases[i].client) << " " << cases[i].sender;
}

// Where this check deliberately differs from RFC 7208 (and spfquery).
TEST_F(SpfAgainstDnsmasq, DeliberateDifferences) {
    std::string errors;
    // A loop of includes is skipped at the domain already visited instead
    // of ending in a permanent error; the terms after it still count.
    EXPECT_EQ(Check(Ip(10, 7, 7, 7), "u@loop1.test"), kSpfPass);
    // A redirect to a domain without record: the failure is noted and the
    // check ends neutral rather than in a permanent error.
    CSpfCheck check;
    check.Init(&m_resolver, 1, "u@plain.test", nullptr, false, false);
    EXPECT_EQ(check.Evaluate(nullptr, "v=spf1 redirect=none.test"), kSpfNeutralAll);
    EXPECT_STREQ(check.Errors().Text(), "redirect=none.test (-3)");
    // A PTR name must lie in the domain (as spfquery has it, not a bare
    // comparison of the last characters): evilptr.test is not in ptr.test.
    EXPECT_EQ(Check(Ip(10, 4, 4, 6), "u@ptr.test", &errors), kSpfFail);
}

}  // namespace
