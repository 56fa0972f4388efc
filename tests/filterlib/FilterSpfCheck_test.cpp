// The filter library's SPF check beside the service's: which terms of an
// included record and of a redirect target count, its result texts and
// trace, and whole checks against a zone served by dnsmasq.

#include "filterlib/antispam/FilterSpfCheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/dns/CDnsResolver.h"
#include "tests/net/DnsTestPeers.h"

using namespace dnstest;

namespace {

// Walks the check's linked list from its head and puts a space after each term, so expected
// strings end in a space and an empty list gives "".
std::string Items(CSpfCheck& check) {
    std::string s;
    for (auto* n = check.Items().head; n; n = n->next) s += std::string(n->Text()) + " ";
    return s;
}

// The terms each check keeps of one record, by kind and include depth.
TEST(FilterSpfCheck, TermsByKindOfRecord) {
    // Each of the four qualifiers appears once, and ip4 stands after "-all", so the rows also show
    // that terms behind an "all" are still read.
    const char* const record = "v=spf1 +a ~mx ?ptr -all ip4:1.1.1.1";
    const struct {
        u32 kind;
        bool recursion;
        const char* service;
        const char* filter;
    } cases[] = {
        {0, false, "+a ~mx ?ptr -all ip4:1.1.1.1 ", "+a ~mx ?ptr -all ip4:1.1.1.1 "},
        {1, true, "+a ip4:1.1.1.1 ", "+a ip4:1.1.1.1 "},
        // A redirect target inside an include keeps its terms here only.
        {2, true, "+a ip4:1.1.1.1 ", "+a ~mx ?ptr -all ip4:1.1.1.1 "},
        {2, false, "+a ~mx ?ptr -all ip4:1.1.1.1 ", "+a ~mx ?ptr -all ip4:1.1.1.1 "},
    };
    for (const auto& c : cases) {
        // New objects for each row, so no term kept from an earlier row can show up in Items.
        CSpfCheck service;
        FilterSpfCheck filter;
        service.Init(nullptr, 0, "u@d.test", nullptr, false, false);
        filter.Init(nullptr, 0, "u@d.test", nullptr, false, false);
        // The count is 5 even in rows where only two terms are kept, so it does not tell how many
        // terms Items will list.
        EXPECT_EQ(service.AddRecord(record, c.kind, c.recursion), 5u);
        EXPECT_EQ(filter.AddRecord(record, c.kind, c.recursion), 5u);
        EXPECT_EQ(Items(service), c.service) << c.kind << " " << c.recursion;
        EXPECT_EQ(Items(filter), c.filter) << c.kind << " " << c.recursion;
    }
}

TEST(FilterSpfCheck, ResultTextsAndTrace) {
    // The position in this table is the numeric result passed to the function, so the order
    // matters.
    const char* names[] = {"nospf", "unknown", "neutral", "softfail", "pass", "fail", "neutral_all", "pass_all",
                           "error", "error"};
    for (int i = 0; i < 10; i++) EXPECT_STREQ(FilterSpfResultName(i), names[i]) << i;
    EXPECT_STREQ(FilterSpfResultName(-1), "error");

    FilterSpfCheck check;
    // The address has its first octet in the low byte: 0x0100000A is 10.0.0.1. The final true goes
    // with the trace expected on stdout.
    check.Init(nullptr, 0x0100000A, "u@d.test", nullptr, false, true);
    // Capturing starts before AddRecord because both it and Evaluate are expected to print an
    // "add" line.
    testing::internal::CaptureStdout();
    check.AddRecord("v=spf1 ip4:10.0.0.1", 1, true);
    const i32 result = check.Evaluate(nullptr, "v=spf1 ip4:10.0.0.0/8 -all");
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, kSpfPass);
    EXPECT_NE(trace.find("add(include) spf  ip4:10.0.0.1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("add(firstspf) spf  ip4:10.0.0.0/8 -all\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("recursion"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" MATCH pass pass\n"), std::string::npos) << trace;
}

class FilterSpfAgainstDnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the null m_server and unconfigured
        // resolver are not used.
        if (!HaveProgram(Dnsmasq::kProgram)) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
        // The --local option makes dnsmasq answer names under test from its own data and not
        // forward them, so none.test reliably has no record.
        m_server = std::make_unique<Dnsmasq>(std::vector<std::string>{
            "--local=/test/",
            "--txt-record=strict.test,v=spf1 ip4:10.10.0.0/16 -all",
            "--txt-record=viaredir.test,v=spf1 redirect=strict.test",
            "--txt-record=incredir.test,v=spf1 include:viaredir.test +all",
            "--txt-record=incstrict.test,v=spf1 include:strict.test +all",
            "--txt-record=redir.test,v=spf1 redirect=strict.test",
            "--txt-record=softinner.test,v=spf1 ip4:10.9.9.9 ~all",
            "--txt-record=incsoft.test,v=spf1 include:softinner.test -all",
        });
        ASSERT_TRUE(m_server->WaitReady("strict.test")) << "dnsmasq did not start";
        m_resolver.Configure(2, nullptr, m_server->Address(), 0, nullptr, 5, 5);
        m_resolver.SetPort(m_server->Port());
    }
    template <typename Check> i32 Run(u32 client, const char* sender) {
        Check check;
        check.Init(&m_resolver, client, sender, nullptr, false, false);
        // With both arguments null, the record has to come from DNS, through the sender's domain.
        return check.Evaluate(nullptr, nullptr);
    }
    std::unique_ptr<Dnsmasq> m_server;
    CDnsResolver m_resolver;
};

// The rows where the two checks agree and the one where they part: a
// redirect inside an include applies its "-all" in the filter library.
TEST_F(FilterSpfAgainstDnsmasq, RedirectInsideAnIncludeKeepsItsFail) {
    const struct {
        u32 client;
        const char* sender;
        i32 service;
        i32 filter;
    } cases[] = {
        {Ip(10, 10, 1, 1), "u@incredir.test", kSpfPass, kSpfPass},
        {Ip(11, 1, 1, 1), "u@incredir.test", kSpfPassAll, kSpfFail},
        {Ip(11, 1, 1, 1), "u@incstrict.test", kSpfPassAll, kSpfPassAll},  // an included "-all" counts in neither
        {Ip(11, 1, 1, 1), "u@redir.test", kSpfFail, kSpfFail},            // a redirect outside an include
        {Ip(10, 10, 2, 2), "u@redir.test", kSpfPass, kSpfPass},
        {Ip(10, 9, 9, 9), "u@incsoft.test", kSpfPass, kSpfPass},
        {Ip(11, 2, 2, 2), "u@incsoft.test", kSpfFail, kSpfFail},
        {Ip(11, 2, 2, 2), "u@none.test", kSpfNoSpf, kSpfNoSpf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run<CSpfCheck>(c.client, c.sender), c.service) << c.sender << " " << c.client;
        EXPECT_EQ(Run<FilterSpfCheck>(c.client, c.sender), c.filter) << c.sender << " " << c.client;
    }
}

}  // namespace
