// Relay routes (one packed line each) and scan settings with their spam
// rules: loading, writing back from JSON, and the list operations.

#include <gtest/gtest.h>

#include "MailSchema.h"
#include "webapi/nodes/NodeObjectListBase.h"

using namespace webapi_test;

namespace {

// The text has two scan settings, so that a route can name one while the other stays free. The
// marker in the ROUTES section is replaced by each test's own lines.
const char* const kSettings =
    "<SMTP>\n\t<ROUTES>\n%ROUTES%\t</ROUTES>\n\t<SCANSETTINGS>\n\t\t<simplescan>\n\t\t</simplescan>\n"
    "\t\t<spare>\n\t\t</spare>\n\t</SCANSETTINGS>\n</SMTP>\n";

std::string WithRoutes(const std::string& lines) {
    std::string text = kSettings;
    // The 8 is the length of the marker "%ROUTES%". The lines must bring their own tabs and line
    // ends; an empty text leaves an empty ROUTES section.
    text.replace(text.find("%ROUTES%"), 8, lines);
    return text;
}

std::string Field(WebApi::Node& route, const char* name) {
    WebApi::Node* child = route.FindChild(name);
    if (auto* flag = dynamic_cast<WebApi::NodeBoolean*>(child)) return flag->Value() ? "yes" : "no";
    return child ? std::string(FString_G(child->GetValueText()).CStr()) : "<none>";
}

// The route's fields that its line sets, in one text.
std::string Fields(WebApi::Node& route, MailModel& m) {
    std::string out = Field(route, "type") + " ip=" + Field(route, "client_ip") + " scan=" + Field(route, "scan_rule") +
                      " dir=" + Field(route, "direction") + " fwd=" + Field(route, "forwarding") +
                      " host=" + Field(route, "host_forward") + " ldap=" + Field(route, "ldap") +
                      " file=" + Field(route, "mailbox_file") + " grey=" + Field(route, "greylist") +
                      " spf1=" + Field(route, "spf1");
    // The domains are a list without a single value text, so they are read as JSON. An empty list
    // is left out, which keeps the expected texts of the other route types short.
    std::string domains = GetJson(*route.FindChild("target_domain"), m.text).body;
    return domains == "[]" ? out : out + " domains=" + domains;
}

// Posts one route object as the whole route list; the line it gives, or
// the error answer.
std::string RouteLine(const std::string& object, const std::string& routes = "") {
    MailModel m(WithRoutes(routes));
    // The object becomes the only member of the list, as in {"000":{...}}, so the resulting line
    // is looked up under 000 afterwards.
    std::string outcome = m.Post("services/smtp/routes", R"({"000":)" + object + "}");
    if (outcome != "ok") return outcome;
    char line[8192];
    // The format and its argument give the path of the value. Its lower case finds the SMTP and
    // ROUTES sections, and a missing line is told apart from an empty one.
    if (m.text.GetTreeValueF(line, "%s", "smtp/routes/000") == nullptr) return "<no line>";
    return line;
}

}  // namespace

TEST(MailEntries, RouteLinesLoadIntoTheirFields) {
    struct Case {
        // The start of the line decides the type: a quoted ldap or file location, an @ before
        // domains, or else a client address. The scheme and the @ do not appear in the loaded
        // fields.
        const char* line;
        const char* fields;
    } cases[] = {
        {R"("ldaps://ldap.example.com/ou=mail" simplescan MX)",
         "ldap ip= scan=simplescan dir=default fwd=mx host= ldap=ldap.example.com/ou=mail file= grey=no spf1=no"},
        {R"("file:///var/mail/box" simplescan MX)",
         "mailbox_file ip= scan=simplescan dir=default fwd=mx host= ldap= file=/var/mail/box grey=no spf1=no"},
        {"@example.com,example.org simplescan MX",
         "target_domain ip= scan=simplescan dir=default fwd=mx host= ldap= file= grey=no spf1=no "
         R"(domains=["example.com","example.org"])"},
        {"192.168.1.0/24 simplescan", "client_ip ip=192.168.1.0/24 scan=simplescan dir= fwd= host= ldap= file= grey=no spf1=no"},
        {"10.0.0.0/8 simplescan OUTBOUND STATIC relay.example",
         "client_ip ip=10.0.0.0/8 scan=simplescan dir=outbound fwd=static host=relay.example ldap= file= grey=no spf1=no"},
        // The writer spells STATIC in capitals: the host after it loads.
        {"10.0.0.0/8 simplescan STATIC relay.example",
         "client_ip ip=10.0.0.0/8 scan=simplescan dir=default fwd=static host=relay.example ldap= file= grey=no spf1=no"},
        {"10.0.0.0/8 simplescan\tMX greylist spf1",
         "client_ip ip=10.0.0.0/8 scan=simplescan dir=default fwd=mx host= ldap= file= grey=yes spf1=yes"},
        // Without a forwarding word the parse ends before the flags.
        {"10.0.0.0/8 simplescan greylist",
         "client_ip ip=10.0.0.0/8 scan=simplescan dir=default fwd= host= ldap= file= grey=no spf1=no"},
    };
    for (const auto& c : cases) {
        // Each line gets a model of its own and the name 000, so no field can carry over from the
        // case before.
        MailModel m(WithRoutes(std::string("\t\t000 ") + c.line + "\n"));
        EXPECT_EQ(Fields(m.Node("services/smtp/routes/000"), m), c.fields) << c.line;
    }
}

TEST(MailEntries, RouteWithoutScanSettingIsAnInvalidEntryNotAFailedLoad) {
    // The first line ends after its address. Its route is still created with that address and
    // empty fields, and the second line shows that the load goes on past it.
    MailModel m(WithRoutes("\t\t000 10.0.0.0/8\n\t\t001 192.168.0.0/16 simplescan MX\n"));
    EXPECT_EQ(Fields(m.Node("services/smtp/routes/000"), m),
              "client_ip ip=10.0.0.0/8 scan= dir= fwd= host= ldap= file= grey=no spf1=no");
    // The rest of the model loaded.
    EXPECT_EQ(Field(m.Node("services/smtp/routes/001"), "forwarding"), "mx");
    // The scan settings stand after the routes in the text, so finding one proves that the load
    // went beyond the routes section too.
    EXPECT_NE(m.Node("services/smtp/scansettings/scansettings").FindChild("spare"), nullptr);
}

TEST(MailEntries, RouteObjectsGiveTheirLines) {
    struct Case {
        // The object is what a client posts. Defaults are filled in and fields that do not belong
        // to the chosen type or forwarding are ignored: with "mx" the host_forward is not written,
        // although it is present.
        const char* object;
        const char* line;
    } cases[] = {
        {R"({"type":"client_ip","client_ip":"10.1.2.3","scan_rule":"simplescan","direction":"default",
             "forwarding":"mx","host_forward":"not.read"})",
         "10.1.2.3/32 simplescan MX"},
        {R"({"type":"ldap","ldap":"ldap.example.com/ou=mail","scan_rule":"simplescan","forwarding":"mx"})",
         R"("ldap://ldap.example.com/ou=mail" simplescan MX)"},
        // A secure location given with its scheme keeps it.
        {R"({"type":"ldap","ldap":"ldaps://ldap.example.com","scan_rule":"simplescan","forwarding":"mx"})",
         R"("ldaps://ldap.example.com" simplescan MX)"},
        {R"({"type":"mailbox_file","mailbox_file":"/var/mail/x","scan_rule":"spare","forwarding":"MX"})",
         R"("file:///var/mail/x" spare MX)"},
        // No type, direction or forwarding: a client route sent on STATIC.
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"simplescan","host_forward":"relay.example"})",
         "10.0.0.0/8 simplescan STATIC relay.example"},
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"simplescan","host_forward":""})",
         R"({"msg":"MandatoryFieldMissing","params":["host_forward"]})"},
        {R"({"type":"target_domain","target_domain":["example.com","@example.org"],"scan_rule":"simplescan",
             "direction":"inbound","forwarding":"mx","greylist":true,"spf1":false})",
         "@example.com,@example.org simplescan inbound MX greylist"},
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"simplescan","direction":"inbound","forwarding":"mx",
             "greylist":true,"spf1":true})",
         "10.0.0.0/8 simplescan inbound MX greylist spf1"},
        // Greylisting and SPF belong to inbound routes only.
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"simplescan","direction":"outbound","forwarding":"mx",
             "greylist":true})",
         "10.0.0.0/8 simplescan outbound MX"},
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"nosuch","forwarding":"mx"})",
         R"({"msg":"ReferenceNotResolved","params":["nosuch","SMTP/SCANSETTINGS"]})"},
        {R"({"type":"target_domain","target_domain":"example.com","scan_rule":"simplescan","forwarding":"mx"})",
         R"({"msg":"WrongInputType","params":["target_domain","Array"]})"},
        // Values that would split the line into other fields are refused.
        {R"({"client_ip":"10.0.0.0/8","scan_rule":"simplescan","host_forward":"relay.example greylist"})",
         R"({"msg":"ValidationFailed","params":["host_forward","relay.example greylist"]})"},
        {R"({"type":"ldap","ldap":"host\" spare","scan_rule":"simplescan","forwarding":"mx"})",
         R"({"msg":"ValidationFailed","params":["ldap","host\" spare"]})"},
        {R"({"client_ip":"10.0.0.300","scan_rule":"simplescan","forwarding":"mx"})",
         R"({"msg":"ValidationFailed","params":["client_ip","10.0.0.300"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(RouteLine(c.object), c.line) << c.object;
}

TEST(MailEntries, SecureLdapRouteKeepsItsSchemeWhenWrittenBack) {
    MailModel m(WithRoutes("\t\t000 \"ldaps://ldap.example.com/ou=a\" simplescan MX\n"));
    std::string json = m.Get("services/smtp/routes");
    size_t at = json.find("ou=a");
    ASSERT_NE(at, std::string::npos);
    // Only the end of the location changes, so any other difference in the written line comes from
    // the round trip itself.
    json.replace(at, 4, "ou=b");
    ASSERT_EQ(m.Post("services/smtp/routes", json), "ok");
    char line[8192];
    m.text.GetTreeValueF(line, "%s", "smtp/routes/000");
    EXPECT_STREQ(line, "\"ldaps://ldap.example.com/ou=b\" simplescan MX");
}

TEST(MailEntries, SpamRuleSectionsAreNumberedFromZeroOnLoad) {
    struct Case {
        const char* sections;
        // The order of the sections stays and only names change. A name that is already three
        // digits is kept, even when it comes later: "rule1" would be 001, but that is taken, so it
        // becomes 002. In the same way "abc" becomes 001 beside an existing 000.
        const char* names;
    } cases[] = {
        {"rule1,001", "002,001"},
        {"abc,000", "001,000"},
        {"Rule7", "007"},
        // Two sections that read as the same number get two numbers.
        {"rule1,rule01", "001,002"},
    };
    for (const auto& c : cases) {
        std::string rules;
        std::string list = c.sections;
        // Walks the comma-separated names. For the last one the end is set to the size of the
        // list, so the next position lies one past it and the loop stops.
        for (size_t pos = 0; pos <= list.size();) {
            size_t end = list.find(',', pos);
            if (end == std::string::npos) end = list.size();
            std::string name = list.substr(pos, end - pos);
            rules += "\t\t\t\t<" + name + ">\n\t\t\t\t\tfield to\n\t\t\t\t\tresult always\n\t\t\t\t\tvalue " + name +
                     "@example.com\n\t\t\t\t</" + name + ">\n";
            pos = end + 1;
        }
        MailModel m("<SMTP>\n<SCANSETTINGS>\n\t<s>\n\t\t<spamfilter>\n\t\t\t<spamrules>\n" + rules +
                    "\t\t\t</spamrules>\n\t\t</spamfilter>\n\t</s>\n</SCANSETTINGS>\n</SMTP>\n");
        auto& list_ = m.Node("services/smtp/scansettings/scansettings/s/spamfilter/spamrules");
        std::string names;
        for (u64 i = 0; i < list_.ChildCount(); ++i) {
            std::string name = const_cast<FString_G&>(list_.ChildAt(i)->Name()).CStr();
            names += (i ? "," : "") + name;
            // The text holds the section under its new name, with its values.
            char value[8192];
            // The lookup uses the node's new name, so it fails if the sections were renumbered in
            // the model but not in the text.
            ASSERT_NE(m.text.GetTreeValueF(value, "smtp/scansettings/s/spamfilter/spamrules/%s/value", name.c_str()),
                      nullptr)
                << c.sections << " " << name;
            // Compares the value in the text with the one in the node of the same name. If the two
            // had given the numbers out differently, 001 would hold another section's value on one
            // side.
            EXPECT_EQ(std::string(value), Field(*list_.ChildAt(i), "value")) << c.sections;
        }
        EXPECT_EQ(names, c.names) << c.sections;
    }
}

TEST(MailEntries, SpamFilterObjectReplacesItsRulesInNameOrder) {
    const std::string text =
        "<SMTP>\n\t<SCANSETTINGS>\n\t\t<s>\n\t\t\t<spamfilter>\n\t\t\t\tenable no\n\t\t\t\t<spamrules>\n"
        "\t\t\t\t\t<005>\n\t\t\t\t\t\tfield to\n\t\t\t\t\t</005>\n\t\t\t\t</spamrules>\n\t\t\t</spamfilter>\n"
        "\t\t</s>\n\t</SCANSETTINGS>\n</SMTP>\n";
    // Left open on purpose: each use appends the value of spamrules and the closing brace.
    const std::string base = R"({"enable":true,"possiblespam":{},"spam":{"spamaction":"block"},"spamrules":)";
    MailModel m(text);
    const char* filter = "services/smtp/scansettings/scansettings/s/spamfilter";
    // The rules are posted as b, A, c and numbered by name, so A becomes 000, b 001 and c 002. The
    // old rule 005 is gone afterwards. An "emptyfrom" rule needs no value, so the one given is
    // dropped and its line stays bare.
    ASSERT_EQ(m.Post(filter, base + R"({"b":{"field":"to","result":"always","value":"b@example.com"},
        "A":{"field":"emptyfrom","result":"never","value":"not written"},
        "c":{"field":"SUBJECT","result":"possible","value":"offer"}}})"),
              "ok");
    EXPECT_EQ(Joined(m.text),
              "<SMTP>\n\t<SCANSETTINGS>\n\t\t<s>\n\t\t\t<spamfilter>\n\t\t\t\tenable yes\n"
              "\t\t\t\tspamaction block\n"
              "\t\t\t\t<spamrules>\n"
              "\t\t\t\t\t<000>\n\t\t\t\t\t\tfield emptyfrom\n\t\t\t\t\t\tresult never\n\t\t\t\t\t\tvalue\n"
              "\t\t\t\t\t</000>\n"
              "\t\t\t\t\t<001>\n\t\t\t\t\t\tfield to\n\t\t\t\t\t\tresult always\n"
              "\t\t\t\t\t\tvalue b@example.com\n\t\t\t\t\t</001>\n"
              "\t\t\t\t\t<002>\n\t\t\t\t\t\tfield SUBJECT\n\t\t\t\t\t\tresult possible\n"
              "\t\t\t\t\t\tvalue offer\n\t\t\t\t\t</002>\n"
              "\t\t\t\t</spamrules>\n\t\t\t</spamfilter>\n\t\t</s>\n\t</SCANSETTINGS>\n</SMTP>\n");

    // Unlike "emptyfrom", a "mailtext" rule must have a value, so an empty one is an error. The
    // other two cases are a list of the wrong JSON type and a field word that is not in its list.
    struct Case {
        const char* rules;
        const char* outcome;
    } cases[] = {
        {R"({"x":{"field":"mailtext","result":"always","value":""}})",
         R"({"msg":"MandatoryFieldMissing","params":["value"]})"},
        {R"(["not","an","object"])", R"({"msg":"WrongInputType","params":["spamrules","Object"]})"},
        {R"({"x":{"field":"mail:text","result":"always","value":"v"}})",
         R"({"msg":"ValidationFailed","params":["SpamRuleField","mail:text"]})"},
    };
    for (const auto& c : cases) {
        MailModel failing(text);
        EXPECT_EQ(failing.Post(filter, base + c.rules + "}"), c.outcome) << c.rules;
        // The posted object also turns the filter on and sets a spam action. The unchanged text
        // shows that neither is written when the rules after them are refused.
        EXPECT_EQ(Joined(failing.text), text) << c.rules;
    }
    // The objects of the possible spam and the spam settings must be there.
    EXPECT_EQ(MailModel(text).Post(filter, R"({"spam":{}})"), R"({"msg":"WrongInputType","params":["possiblespam","Object"]})");
}

TEST(MailEntries, NewScanSettingHasTheVirusFilterOnAndTheOthersOff) {
    MailModel m(WithRoutes(""));
    // A cast to a reference throws if the node is of another kind, so a changed path ends the test
    // here and does not go on with a null pointer.
    auto& list = dynamic_cast<WebApi::NodeObjectListBase&>(m.Node("services/smtp/scansettings/scansettings"));
    {
        WebApi::RequestScope scope(&m.text);
        // The request body is made from a pointer and a length, so this string has to live until
        // the PUT has returned.
        std::string body = "{}";
        list.Put("fresh", WebApi::RequestBody{body.data(), body.size()}, "application/json");
    }
    // The new section is bare. The filter settings checked below therefore come from the defaults
    // of the nodes and not from lines in the text.
    EXPECT_NE(Joined(m.text).find("\t\t<fresh>\n\t\t</fresh>\n"), std::string::npos) << Joined(m.text);
    const char* setting = "services/smtp/scansettings/scansettings/fresh";
    std::string json = m.Get(setting);
    // Looks for parts of the answer and not for the whole, so other members of a scan setting can
    // change without touching this test.
    for (const char* part : {R"("virusfilter":{"enable":true,"emailaction":"deleteitem")",
                             R"("attachmentfilter":{"enable":false,)", R"("spamfilter":{"enable":false,)",
                             R"("spamlevel":"7.0","p_spamlevel":"3.0")"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

TEST(MailEntries, ScanSettingNamedByARouteOrAProxyCannotBeDeleted) {
    // The two settings are held by different kinds of reference: the route names "simplescan" and
    // the proxy names "spare".
    MailModel m(WithRoutes("\t\t000 10.0.0.0/8 simplescan MX\n") + "<POP3_PROXY>\n\tSCANNER_RULE spare\n</POP3_PROXY>\n"
                "<SMTP>\n</SMTP>\n");
    // A mail proxy's reference, bound as the proxies bind theirs.
    auto* proxy = AddChild<WebApi::NodeContainer>(m.root.get(), "pop3proxy");
    proxy->SetKey("POP3_PROXY");
    auto* ref = AddChild<WebApi::NodeObjectRef<CMScanSetting>>(proxy, "scanner_rule");
    ref->SetTargetSection("SMTP/SCANSETTINGS");
    // The proxy nodes were added after the model was built, so it is loaded once more to give the
    // reference its value from the text.
    LoadModel(*m.root, m.text);
    // Without this value nothing would hold "spare", and the refusal expected below could not be
    // told from a broken setup.
    ASSERT_EQ(std::string(FString_G(ref->GetValueText()).CStr()), "spare");

    auto& list = dynamic_cast<WebApi::NodeObjectListBase&>(m.Node("services/smtp/scansettings/scansettings"));
    for (const char* name : {"simplescan", "spare"}) {
        EXPECT_EQ(Outcome([&] {
                      WebApi::RequestScope scope(&m.text);
                      list.Delete(name);
                  }),
                  std::string(R"({"msg":"ObjectIsReferenced","params":[")") + name + "\"]}");
    }
    // Without the references both go.
    ASSERT_EQ(m.Post("services/smtp/routes", "{}"), "ok");
    // Cleared in the node only. The SCANNER_RULE line still names "spare" in the text, so the
    // successful delete shows that the check goes by the loaded nodes.
    ref->SetValueText("");
    for (const char* name : {"simplescan", "spare"}) {
        EXPECT_EQ(Outcome([&] {
                      WebApi::RequestScope scope(&m.text);
                      list.Delete(name);
                  }),
                  "ok");
        // The opening tag is searched for with its brackets, so only a section of that name counts
        // and not the same word in the proxy's line.
        EXPECT_EQ(Joined(m.text).find(std::string("<") + name + ">"), std::string::npos) << name;
    }
}
