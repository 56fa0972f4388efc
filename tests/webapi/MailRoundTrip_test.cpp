// The SMTP relay, reports, alerts and logging branches against whole
// configuration texts: JSON taken from a text and posted back gives that
// text again. Their golden JSON of the default text is checked with every
// other branch's (SchemaRoundTrip).

#include <gtest/gtest.h>

#include "ApiErrors.h"
#include "MailSchema.h"

using namespace webapi_test;

namespace {

struct Branch {
    const char* path;
};
const Branch kBranches[] = {{"services/smtp"}, {"reports"}, {"global/alerts"}, {"logging"}};

std::string MailRoundTripDefaultText() {
    CMyStringListT text;
    SetText(text, std::string(g_defaultConfigText, g_defaultConfigLength));
    return Joined(text);
}

std::string Sample() { return ReadTestFile("rich_sample.conf"); }

void MailRoundTripReplace(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

}  // namespace

TEST(MailRoundTrip, GetThenPostLeavesTheSampleByteIdentical) {
    const std::string sample = Sample();
    for (const auto& b : kBranches) {
        MailModel m(sample);
        ASSERT_EQ(Joined(m.text), sample) << "the load itself changed the text";
        std::string json = m.Get(b.path);
        EXPECT_EQ(m.Post(b.path, json), "ok") << b.path;
        EXPECT_EQ(Joined(m.text), sample) << b.path;
        EXPECT_EQ(m.Get(b.path), json) << b.path;
    }
    // What the sample holds, so that an empty load cannot pass for a round
    // trip.
    MailModel m(sample);
    struct Shown {
        const char* path;
        const char* json;
    } shown[] = {
        {"services/smtp/routes/004",
         R"({"client_ip":"","scan_rule":"strict","direction":"default","forwarding":"mx","spf1":false,)"
         R"("greylist":false,"host_forward":"","type":"ldap","target_domain":[],)"
         R"("ldap":"ldap.example.com/ou=secure","mailbox_file":""})"},
        {"services/smtp/scansettings/scansettings/strict/spamfilter/spamrules",
         R"({"000":{"field":"from","result":"always","value":"spammer@example.com"},)"
         R"("001":{"field":"emptysubject","result":"possible","value":""},)"
         R"("002":{"field":"subject","result":"never","value":"newsletter"}})"},
        {"reports/http_reports/HTTP_Blocked/httpreportfilter",
         R"({"time":"week","hourly":true,"time_cnt":4,"enddate":"2026-12-31","size":"k",)"
         R"("summarize_by":"data_size","group":"top_domain","filter_flag_group_details":[],"group_param":"",)"
         R"("group_top":25,"filter_flag_group":"blocked","filter_flag_group_blocked":["blocked","notblocked"],)"
         R"("filter_flag_group_all":false})"},
        {"reports/autoreporting/weekly",
         R"({"http_reports":["HTTP_Blocked","HTTP_Details"],"email":["admin@example.com","ops@example.com"],)"
         R"("period":"week","days_month":[],"time":"06:30","smtp_reports":["SMTP_Infected"],"days_week":["1","5"]})"},
        {"services/smtp/receive/greylist/ignore",
         R"([{"alternating_id":"domain","domain":"partner.example.com","mail":"","ipmask":""},)"
         R"({"alternating_id":"mail","domain":"","mail":"postmaster@example.org","ipmask":""},)"
         R"({"alternating_id":"ipmask","domain":"","mail":"","ipmask":"192.0.2.0/24"}])"},
        {"global/alerts/alerts",
         R"({"ALERT LOG":{"type":"logfile","email":"","event":["update","virusfound","lowdiskspace"],)"
         R"("path":"log/alerts.log"},"mail admin":{"type":"email","email":"admin@example.com",)"
         R"("event":["virusfound","error"],"path":""}})"},
    };
    for (const auto& s : shown) EXPECT_EQ(m.Get(s.path), s.json) << s.path;
}

// text -> model -> JSON, then that JSON into a model of a text whose values
// differ, gives the first text again: every packed line is built anew.
TEST(MailRoundTrip, JsonOfTheSampleRebuildsItsLinesInAChangedText) {
    const std::string sample = Sample();
    std::string changed = sample;
    const std::pair<const char*, const char*> edits[] = {
        {"\tsmtp no\n", "\tsmtp yes\n"},
        {"000 192.168.1.0/24 simplescan MX", "000 10.9.9.9/32 strict outbound STATIC other.example"},
        {"001 @example.com,@example.org strict STATIC mail.example.com", "001 @example.net simplescan MX"},
        {"002 10.0.0.5/32 simplescan inbound MX greylist spf1", "002 10.0.0.5/32 simplescan MX"},
        {"\"ldaps://ldap.example.com/ou=secure\" strict MX", "\"ldaps://ldap.example.com/ou=old\" strict MX"},
        {"listblack *.exe,*.scr", "listblack *.com"},
        {"value newsletter", "value offers"},
        {"\t\t\t\t192.0.2.0/24\n", "\t\t\t\t198.51.100.7\n"},
        {"SHAPE vertstack", "SHAPE hor"},
        {"FLAG blocked,notblocked", "FLAG notblocked"},
        {"TIME week 4", "TIME day 1"},
        {"REPORTS HTTP_Blocked,HTTP_Details,SMTP_Infected", "REPORTS HTTP_Details"},
        {"DAYS 1,5", "DAYS 7"},
        {"ARGS admin@example.com", "ARGS other@example.com"},
        {"maxsize 100M", "maxsize 1M"},
    };
    for (const auto& [from, to] : edits) MailRoundTripReplace(changed, from, to);

    for (const auto& b : kBranches) {
        MailModel source(sample);
        std::string json = source.Get(b.path);
        MailModel target(changed);
        EXPECT_EQ(target.Post(b.path, json), "ok") << b.path;
        changed = Joined(target.text);
        EXPECT_EQ(target.Get(b.path), json) << b.path;
    }
    EXPECT_EQ(changed, sample);
}

// GET-then-POST of the default text: what the model writes differently, each
// change listed here.
TEST(MailRoundTrip, DefaultTextChangesOnlyByTheListedNormalisations) {
    const std::string original = MailRoundTripDefaultText();
    struct Case {
        const char* branch;
        std::vector<std::pair<std::string, std::string>> changes;
        // What the model of the normalised text shows differently.
        std::vector<std::pair<std::string, std::string>> shown = {};
    } cases[] = {
        {"services/smtp",
         {// Spam rules are numbered from 000, keys in the order field,
          // result, value.
          {"\t\t\t\t\t<001>\n\t\t\t\t\t\tfield from\n\t\t\t\t\t\tvalue spammer@example.com\n"
           "\t\t\t\t\t\tresult always\n\t\t\t\t\t</001>\n",
           "\t\t\t\t\t<000>\n\t\t\t\t\t\tfield from\n\t\t\t\t\t\tresult always\n"
           "\t\t\t\t\t\tvalue spammer@example.com\n\t\t\t\t\t</000>\n"}},
         {{R"("spamrules":{"001":)", R"("spamrules":{"000":)"}}},
        // Values that keep what the text has, or the default of a key it
        // lacks, write nothing.
        {"reports", {}},
        {"global/alerts", {}},
        {"logging", {}},
    };
    for (const auto& c : cases) {
        MailModel m(original);
        std::string json = m.Get(c.branch);
        EXPECT_EQ(m.Post(c.branch, json), "ok") << c.branch;
        std::string expected = original;
        for (const auto& [from, to] : c.changes) MailRoundTripReplace(expected, from, to);
        EXPECT_EQ(Joined(m.text), expected) << c.branch;
        // The normalised text shows the same model.
        MailModel again(Joined(m.text));
        for (const auto& [from, to] : c.shown) MailRoundTripReplace(json, from, to);
        EXPECT_EQ(again.Get(c.branch), json) << c.branch;
    }
}
