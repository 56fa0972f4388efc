// The packed lines of the access-control entries: what a line loads as, and
// which line a JSON object gives, through the real schema.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "RealSchema.h"

using namespace webapi_test;

namespace {

// The named members of a JSON object as "name=value" lines (arrays joined
// with ",", flags as true/false).
std::string Members(const std::string& json, std::vector<const char*> names) {
    // Parsing copies the text, so json is left as it is. The result has one "name=...;" piece per
    // asked name, in the order of names and not of the JSON, which lets the tests compare it with
    // a fixed string.
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // A text that does not parse leaves doc null, so it ends here as well. The text itself goes
    // into the result, and the failed comparison then shows what came back.
    if (!doc.IsObject()) return "not an object: " + json;
    std::string out;
    for (const char* name : names) {
        out += name;
        out += "=";
        // Must come before doc[name], which asserts on a missing member. "<absent>" also keeps a
        // missing member apart from an empty one: "router=<absent>;" against "router=;".
        if (!doc.HasMember(name)) {
            out += "<absent>;";
            continue;
        }
        // The three type checks exclude each other. A number, null or nested object matches none
        // of them and shows like an empty string.
        const auto& v = doc[name];
        if (v.IsString()) out += v.GetString();
        if (v.IsBool()) out += v.GetBool() ? "true" : "false";
        // The elements have to be strings, since GetString asserts on another type. An empty array
        // gives nothing after the "=", and ["at","de"] gives "at,de".
        if (v.IsArray())
            for (auto it = v.Begin(); it != v.End(); ++it) out += std::string(it != v.Begin() ? "," : "") + it->GetString();
        out += ";";
    }
    return out;
}

// A text whose access section holds the rule lines, permission rules and the
// lists and entries they name.
std::string AccessText(const std::string& rules, const std::string& urls = "", const std::string& types = "",
                       const std::string& fields = "") {
    // The arguments go in as they are, so callers bring the tabs and the final newline of each
    // line: six tabs for fields, four for urls, three for types, two for rules. The order of the
    // sections matters to LineOf, which takes the first match: form fields come first, then
    // permission rules, then network rules, and last the fixed "000 admins" of the group
    // priorities. The names f, msie, types, p, lan and g are the ones the tests put in their paths
    // and objects.
    return "<ACCESS>\n\t<LOCKPAGE>\n\t\t<DATACOLLECTOR>\n\t\t\t<FORMS>\n\t\t\t\t<f>\n\t\t\t\t\t<fields>\n" + fields +
           "\t\t\t\t\t</fields>\n\t\t\t\t</f>\n\t\t\t</FORMS>\n\t\t</DATACOLLECTOR>\n\t</LOCKPAGE>\n"
           "\t<BROWSER_LISTS>\n\t\t<msie>\n\t\t\t*MSIE*\n\t\t</msie>\n\t</BROWSER_LISTS>\n"
           "\t<CONTENTTYPE_LISTS>\n\t\t<types>\n" +
           types +
           "\t\t</types>\n\t</CONTENTTYPE_LISTS>\n"
           "\t<PERMISSIONS>\n\t\t<p>\n\t\t\t<URLS>\n" +
           urls +
           "\t\t\t</URLS>\n\t\t</p>\n\t</PERMISSIONS>\n"
           "\t<NETWORKS>\n" +
           rules +
           "\t\t<GROUPS>\n\t\t\t<lan>\n\t\t\t\t10.1.0.0/16\n\t\t\t</lan>\n\t\t</GROUPS>\n"
           "\t\t<GROUP_PRIORITY>\n\t\t\t<g>\n\t\t\t\t000 admins\n\t\t\t</g>\n\t\t</GROUP_PRIORITY>\n"
           "\t</NETWORKS>\n</ACCESS>\n";
}

// The value of the line key in the text, "<no line>" when there is none.
std::string LineOf(const std::string& text, const std::string& key) {
    // The tab before and the space after make the key match as a whole word at the start of a
    // line, so "00" does not find "000". The first match in the whole text wins, whatever its
    // section.
    size_t at = text.find("\t" + key + " ");
    // Tried only when no line has the key with something behind it. This finds a key that stands
    // alone on its line.
    if (at == std::string::npos) at = text.find("\t" + key + "\n");
    if (at == std::string::npos) return "<no line>";
    // at is the position of the tab, so this lands just behind the key: on the space before the
    // value, or on the newline when there is no value.
    size_t start = at + 1 + key.size();
    if (text[start] == ' ') start++;
    // A key without a value gives an empty string, because start is then the newline itself.
    // Trailing spaces stay in the result, and one expected line below does end in a space. Without
    // a final newline the rest of the text is taken.
    return text.substr(start, text.find('\n', start) - start);
}

// The object base with the members of extra put in place of its own.
std::string Merged(const std::string& base, const std::string& extra) {
    rapidjson::Document doc, more;
    doc.Parse(base.c_str());
    more.Parse(extra.c_str());
    for (auto it = more.MemberBegin(); it != more.MemberEnd(); ++it) {
        // AddMember does not look for an existing name, so without the removal the object would
        // hold the name twice. Removing a name that is not there does nothing, so extra can also
        // bring new members. The order of the members is not kept.
        doc.RemoveMember(it->name.GetString());
        // Deep copies, made with the allocator of doc: the originals belong to more, and a value
        // must live in the allocator of the document that holds it. AddMember then moves both
        // copies and leaves them null.
        rapidjson::Value name(it->name, doc.GetAllocator());
        rapidjson::Value value(it->value, doc.GetAllocator());
        doc.AddMember(name, value, doc.GetAllocator());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

// The order here is the order in the expected strings of the load test. A name added or moved here
// has to be added or moved in each of those strings too.
const std::vector<const char*> kRuleFields = {"network_rule_type", "subnet",         "network_group", "router",
                                              "result",            "auth_type",      "auth_result",   "permission_set",
                                              "form",              "redirecturl",    "group_priority", "use_sid",
                                              "branding"};

}  // namespace

// Each line is loaded into a model of its own and read back as JSON. All thirteen fields are
// compared, so a word that lands in the wrong field shows up, as does a field that should have
// stayed empty.
TEST(AccessEntries, NetworkRuleLinesLoadIntoTheirFields) {
    // line is the rule without its key, which the loop puts in front; fields is what Members gives
    // for kRuleFields.
    struct Case {
        const char* line;
        const char* fields;
    } cases[] = {
        {"192.168.1.144 deny",
         "network_rule_type=subnet;subnet=192.168.1.144;network_group=;router=;result=deny;auth_type=;auth_result=;"
         "permission_set=;form=;redirecturl=;group_priority=;use_sid=false;branding=;"},
        {"!lan1|10.0.0.1 allow set p1",
         "network_rule_type=network_group;subnet=;network_group=lan1;router=10.0.0.1;result=allow;auth_type=set;"
         "auth_result=;permission_set=p1;form=;redirecturl=;group_priority=;use_sid=false;branding=;"},
        // The result as written, the method and the type lower-cased.
        {"0.0.0.0/0 ALLOW AUTH LDAP user_%g group_priority prio use_sid brand logo",
         "network_rule_type=subnet;subnet=0.0.0.0/0;network_group=;router=;result=ALLOW;auth_type=ldap;"
         "auth_result=user_%g;permission_set=;form=;redirecturl=;group_priority=prio;use_sid=true;branding=logo;"},
        {"192.168.1.0/24 allow auth datacollector pdc form1 redirecturl http://www.example.com/",
         "network_rule_type=subnet;subnet=192.168.1.0/24;network_group=;router=;result=allow;auth_type=datacollector;"
         "auth_result=;permission_set=pdc;form=form1;redirecturl=http://www.example.com/;group_priority=;"
         "use_sid=false;branding=;"},
        // The line ends early: what was read stays.
        {"192.168.1.0/24 allow auth datacollector pdc form1 redirecturl",
         "network_rule_type=subnet;subnet=192.168.1.0/24;network_group=;router=;result=allow;auth_type=datacollector;"
         "auth_result=;permission_set=pdc;form=form1;redirecturl=;group_priority=;use_sid=false;branding=;"},
        // The word after the form is taken and dropped when it is no
        // "redirecturl"; its argument is then an unknown word.
        {"10.0.0.0/8 allow auth datacollector pdc form1 brand logo",
         "network_rule_type=subnet;subnet=10.0.0.0/8;network_group=;router=;result=allow;auth_type=datacollector;"
         "auth_result=;permission_set=pdc;form=form1;redirecturl=;group_priority=;use_sid=false;branding=;"},
        // After a deny nothing more is read.
        {"10.0.0.0/8 deny brand logo",
         "network_rule_type=subnet;subnet=10.0.0.0/8;network_group=;router=;result=deny;auth_type=;auth_result=;"
         "permission_set=;form=;redirecturl=;group_priority=;use_sid=false;branding=;"},
    };
    for (const auto& c : cases) {
        // Two tabs and the key 000 make the line an entry of NETWORKS, and the same key ends the
        // path read below.
        SchemaModel model(AccessText(std::string("\t\t000 ") + c.line + "\n"));
        EXPECT_EQ(Members(model.Get("access/networks/rules/000"), kRuleFields), c.fields) << c.line;
    }
}

// The way back: a JSON object is posted and the line it leaves in the text is compared. The cases
// differ in which members the rule type reads, and members that are filled but not read must leave
// no trace in the line.
TEST(AccessEntries, NetworkRuleObjectsGiveTheirLines) {
    // Nearly all members, without the braces, which are added at the merge. The rule type, the
    // result and the method are left out, since each case brings them. Values such as the group
    // "lan" stay in place for subnet rules too, where the line must not show them.
    const std::string base =
        R"("subnet":"","network_group":"lan","router":"10.0.0.1","auth_result":"","permission_set":"p","form":"f",)"
        R"("redirecturl":"","group_priority":"g","use_sid":true,"branding":"")";
    // outcome is the written line when the post succeeds and the error JSON when it is refused, so
    // one comparison covers both.
    struct Case {
        const char* members;
        const char* outcome;
    } cases[] = {
        {R"("network_rule_type":"network_group","result":"allow","auth_type":"set")", "!lan|10.0.0.1 allow set p"},
        // A deny reads only the branding, and writes it.
        {R"("network_rule_type":"network_group","result":"deny","auth_type":"set","branding":"logo")",
         "!lan|10.0.0.1 deny brand logo"},
        {R"("network_rule_type":"network_group","result":"allow","auth_type":"datacollector")",
         "!lan|10.0.0.1 allow auth datacollector p f redirecturl "},
        // group_priority and use_sid only for ldap and negotiate.
        {R"("network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"allow","auth_type":"proxy","auth_result":"u_%u")",
         "10.0.0.0/8|10.0.0.1 allow auth proxy u_%u"},
        {R"("network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"allow","auth_type":"ldap","auth_result":"u_%g")",
         "10.0.0.0/8|10.0.0.1 allow auth ldap u_%g group_priority g use_sid"},
        // A result in capitals keeps its method (the load reads it); a member
        // the rule type does not use is not read (auth_result of a set rule).
        {R"("network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"ALLOW","auth_type":"set")",
         "10.0.0.0/8|10.0.0.1 ALLOW set p"},
        {R"("network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"allow","auth_type":"set","permission_set":"nope")",
         R"({"msg":"ReferenceNotResolved","params":["nope","ACCESS/PERMISSIONS"]})"},
        {R"("network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"allow","auth_type":"set","auth_result":5)",
         "10.0.0.0/8|10.0.0.1 allow set p"},
    };
    for (const auto& c : cases) {
        // The text starts with a deny rule that no case expects as its outcome. If a post answered
        // "ok" without writing, the old line would show and the comparison would fail.
        SchemaModel model(AccessText("\t\t000 10.0.0.0/8 deny\n"));
        std::string body = R"({"000":)" + Merged("{" + base + "}", std::string("{") + c.members + "}") + "}";
        std::string outcome = model.Post("access/networks/rules", body);
        // Only a success is replaced by the line. A refusal keeps its JSON, as for the permission
        // set "nope", which the text does not define.
        if (outcome == "ok") outcome = LineOf(model.Text(), "000");
        EXPECT_EQ(outcome, c.outcome) << c.members;
    }
    // A member the line needs that is missing.
    SchemaModel model(AccessText("\t\t000 10.0.0.0/8 deny\n"));
    // Taken before the refused post, to show that the refusal leaves no part of the change behind.
    // The router has to be in the object even for a rule without one: an empty string is accepted
    // and leaves out the "|" part, a missing member is an error.
    const std::string before = model.Text();
    EXPECT_EQ(model.Post("access/networks/rules",
                         R"({"000":{"network_rule_type":"subnet","subnet":"10.0.0.0/8","result":"deny","branding":""}})"),
              R"({"msg":"WrongInputType","params":["router","String"]})");
    EXPECT_EQ(model.Text(), before);
}

// One rule changed on its own (POST to the element, PUT through the list)
// writes its line like a change of the whole list does; a new rule by PUT
// gets its line.
TEST(AccessEntries, ARuleChangedOnItsOwnWritesItsLine) {
    const std::string rule =
        R"({"network_rule_type":"subnet","subnet":"10.1.0.0/16","network_group":"","router":"","result":"deny",)"
        R"("auth_type":"set","auth_result":"","permission_set":"","form":"","redirecturl":"","group_priority":"",)"
        R"("use_sid":false,"branding":"logo"})";
    // Two rules, so that the one that is not addressed can be seen to keep its line.
    SchemaModel post(AccessText("\t\t000 10.0.0.0/8 deny\n\t\t001 10.2.0.0/16 deny\n"));
    EXPECT_EQ(post.Post("access/networks/rules/000", rule), "ok");
    EXPECT_EQ(LineOf(post.Text(), "000"), "10.1.0.0/16 deny brand logo");
    EXPECT_EQ(LineOf(post.Text(), "001"), "10.2.0.0/16 deny");

    SchemaModel put(AccessText("\t\t000 10.0.0.0/8 deny\n"));
    // The key exists, so this PUT replaces the rule. The next one uses the free key 005 and adds a
    // rule; the keys need not follow each other without a gap.
    EXPECT_EQ(put.Put("access/networks/rules", "000", rule), "ok");
    EXPECT_EQ(LineOf(put.Text(), "000"), "10.1.0.0/16 deny brand logo");
    EXPECT_EQ(put.Put("access/networks/rules", "005", rule), "ok");
    EXPECT_EQ(LineOf(put.Text(), "005"), "10.1.0.0/16 deny brand logo");
    // A refused element change leaves the text as it was.
    const std::string before = put.Text();
    // Only the rule type is given, so the members the line needs are missing. The test asks just
    // for a refusal, not for a certain message.
    EXPECT_NE(put.Post("access/networks/rules/000", R"({"network_rule_type":"subnet"})"), "ok");
    EXPECT_EQ(put.Text(), before);
}

// In contrast to a network rule, the result is lower-cased on loading: "DENY ALL" reads as deny
// and all. Lines are checked first against the JSON they load as, then objects against the lines
// they write.
TEST(AccessEntries, PermissionRuleLinesLoadAndObjectsGiveTheirLines) {
    // time_control has no word of its own in the line. It follows from what is there: days and
    // time give weekdays_and_time_range, days alone weekdays, time alone time_range, and neither
    // an empty string.
    struct Load {
        const char* line;
        const char* fields;
    } loads[] = {
        {"allow urlfiltercat ecommerce,news days 1,2,3 time 12:00-13:00",
         "result=allow;alternating_id=urlfiltercat;urlfiltercat=ecommerce,news;days=1,2,3;time=12:00-13:00;"
         "time_control=weekdays_and_time_range;"},
        {"deny destinationcountry at,de",
         "result=deny;alternating_id=country;urlfiltercat=;days=;time=;time_control=;"},
        {"allow urllist list_example days 1,2,3,4,5",
         "result=allow;alternating_id=urllist;urlfiltercat=;days=1,2,3,4,5;time=;time_control=weekdays;"},
        {"DENY ALL TIME 20:00-06:00", "result=deny;alternating_id=all;urlfiltercat=;days=;time=20:00-06:00;time_control=time_range;"},
    };
    for (const auto& c : loads) {
        SchemaModel model(AccessText("", std::string("\t\t\t\t000 ") + c.line + "\n"));
        std::string json = model.Get("access/permissions/permission_sets/p/urls/000");
        EXPECT_EQ(Members(json, {"result", "alternating_id", "urlfiltercat", "days", "time", "time_control"}), c.fields)
            << c.line;
    }
    // The loop above does not ask for the country member, so the codes of that line are checked
    // here. The keyword "destinationcountry" in the line is "country" in the JSON.
    SchemaModel countries(AccessText("", "\t\t\t\t000 deny destinationcountry at,de\n"));
    EXPECT_EQ(Members(countries.Get("access/permissions/permission_sets/p/urls/000"), {"country"}), "country=at,de;");

    // An empty country list is written as the word "none", so the keyword keeps an argument. An
    // empty browser_list and the time control "none" add no words. "msie" is a list that
    // AccessText defines.
    struct Apply {
        const char* object;
        const char* line;
    } applies[] = {
        {R"({"result":"deny","alternating_id":"country","country":[],"browser_list":"","time_control":"none"})",
         "deny destinationcountry none"},
        // A time range reads no days.
        {R"({"result":"allow","alternating_id":"all","browser_list":"msie","time_control":"time_range",)"
         R"("time":"12:00-13:00","days":"not read"})",
         "allow all browser msie time 12:00-13:00"},
        {R"({"result":"allow","alternating_id":"urlfiltercat","urlfiltercat":["ecommerce","news"],"browser_list":"",)"
         R"("time_control":"weekdays_and_time_range","days":["1","2"],"time":"8:00-9:30"})",
         "allow urlfiltercat ecommerce,news days 1,2 time 8:00-9:30"},
        {R"({"result":"deny","alternating_id":"continent","continent":["eu"],"browser_list":"","time_control":"none"})",
         "deny destinationcontinent eu"},
        {R"({"result":"deny","alternating_id":"file","file":"*.exe","browser_list":"","time_control":"none"})",
         "deny file *.exe"},
    };
    for (const auto& c : applies) {
        SchemaModel model(AccessText(""));
        std::string outcome =
            model.Post("access/permissions/permission_sets/p/urls", std::string(R"({"000":)") + c.object + "}");
        // The model starts without permission rules, and PERMISSIONS stands before NETWORKS in the
        // text, so the first "000" is the posted rule and not "000 admins".
        if (outcome == "ok") outcome = LineOf(model.Text(), "000");
        EXPECT_EQ(outcome, c.line) << c.object;
    }
}

// These entries have no numbers: the list is an array in the order of its lines. Three notations
// are covered: pattern=type for a custom type, a quoted pattern with a description for a
// predefined one, and the bare word Any.
TEST(AccessEntries, ContentTypeLinesLoadAndObjectsGiveTheirLines) {
    SchemaModel model(AccessText("", "", "\t\t\t*.pdf=executables\n\t\t\t\"*.pdf=Adobe Acrobat Document\"\n\t\t\tAny\n"));
    rapidjson::Document doc;
    doc.Parse(model.Get("access/contenttype_lists/types").c_str());
    // Both checks have to stop the test, because doc[i] asserts on anything but an array and on an
    // index past its end.
    ASSERT_TRUE(doc.IsArray());
    ASSERT_EQ(doc.Size(), 3u);
    auto shown = [&](unsigned i) {
        std::string out;
        for (const char* name : {"name", "predefined_or_custom", "predefined", "custom"})
            out += std::string(name) + "=" + doc[i][name].GetString() + ";";
        return out;
    };
    EXPECT_EQ(shown(0), "name=*.pdf;predefined_or_custom=custom;predefined=;custom=executables;");
    EXPECT_EQ(shown(1), "name=*.pdf;predefined_or_custom=predefined;predefined=pdf;custom=;");
    EXPECT_EQ(shown(2), "name=;predefined_or_custom=predefined;predefined=all;custom=;");

    // "CUSTOM" shows that the kind is read without regard to case. In the refused case the error
    // names the list, "types", and not the member with the wrong type.
    struct Apply {
        const char* object;
        const char* outcome;
    } applies[] = {
        {R"({"name":"*.pdf","predefined_or_custom":"predefined","predefined":"pdf"})", "\"*.pdf=Adobe Acrobat Document\""},
        {R"({"name":"*.pdf","predefined_or_custom":"CUSTOM","custom":"executables"})", "*.pdf=executables"},
        {R"({"name":"*.doc","predefined_or_custom":"predefined","predefined":5})",
         R"({"msg":"WrongInputType","params":["types","String"]})"},
    };
    for (const auto& c : applies) {
        SchemaModel fresh(AccessText(""));
        std::string outcome = fresh.Post("access/contenttype_lists", std::string(R"({"types":[)") + c.object + "]}");
        if (outcome == "ok") {
            // The searched text is 11 characters long: 7 for the tag, the newline and three tabs.
            // So at + 11 is the first character of the entry, and the length runs to the newline
            // that ends it.
            size_t at = fresh.Text().find("<types>\n\t\t\t");
            outcome = fresh.Text().substr(at + 11, fresh.Text().find('\n', at + 11) - at - 11);
        }
        EXPECT_EQ(outcome, c.outcome) << c.object;
    }
}

TEST(AccessEntries, FormFieldsAndGroupPriorities) {
    // A label with a space stands in quotes, which do not belong to the loaded value. MANDATORY is
    // recognized in capitals here and written in small letters further down.
    SchemaModel model(AccessText("", "", "", "\t\t\t\t\t\t000 phone \"Phone number\"\n\t\t\t\t\t\t001 city City MANDATORY\n"));
    const char* fields = "access/lockpage/datacollector/forms/f/fields/";
    EXPECT_EQ(Members(model.Get(std::string(fields) + "000"), {"key", "label", "mandatory"}),
              "key=phone;label=Phone number;mandatory=false;");
    EXPECT_EQ(Members(model.Get(std::string(fields) + "001"), {"key", "label", "mandatory"}),
              "key=city;label=City;mandatory=true;");
    EXPECT_EQ(model.Get("access/networks/group_priority"), R"({"g":{"000":{"name":"admins"}}})");

    // The posted object takes the place of the old fields, so 001 changes from city to zip. Quotes
    // are written only where the label needs them: "Phone number" gets them, Zip does not.
    EXPECT_EQ(model.Post("access/lockpage/datacollector/forms/f/fields",
                         R"({"000":{"key":"phone","label":"Phone number","mandatory":false},)"
                         R"("001":{"key":"zip","label":"Zip","mandatory":true}})"),
              "ok");
    EXPECT_EQ(LineOf(model.Text(), "000"), "phone \"Phone number\"");
    EXPECT_EQ(LineOf(model.Text(), "001"), "zip Zip mandatory");
    const std::string before = model.Text();
    // A string is not taken for a flag. The error names the key of the entry, 000, and not the
    // member mandatory.
    EXPECT_EQ(model.Post("access/lockpage/datacollector/forms/f/fields",
                         R"({"000":{"key":"phone","label":"Phone","mandatory":"yes"}})"),
              R"({"msg":"WrongInputType","params":["000","Bool"]})");
    EXPECT_EQ(model.Text(), before);

    EXPECT_EQ(model.Post("access/networks/group_priority/g", R"({"000":{"name":"staff"},"001":{"name":"admins"}})"), "ok");
    // LineOf would find the form field 000 first, so both lines are searched for together with
    // their four tabs. This also checks that they follow each other in order.
    EXPECT_NE(model.Text().find("\t\t\t\t000 staff\n\t\t\t\t001 admins\n"), std::string::npos) << model.Text();
}

// The rights may be separated by a comma or a space and come in either order. Write counts only
// together with read, both when loading and when writing.
TEST(AccessEntries, RemoteManagerRights) {
    struct Load {
        const char* text;
        const char* rights;
    } loads[] = {
        {"read,write", R"({"read":true,"write":true})"},
        {"read write", R"({"read":true,"write":true})"},
        {"write,read", R"({"read":true,"write":true})"},
        {"read", R"({"read":true,"write":false})"},
        {"write", R"({"read":false,"write":false})"},
    };
    for (const auto& c : loads) {
        // The section USER_X appears in the path as the user X, without the prefix.
        SchemaModel model(std::string("<REMOTEMANAGER>\n\t<USER_X>\n\t\tRIGHTS ") + c.text +
                          "\n\t</USER_X>\n</REMOTEMANAGER>\n");
        EXPECT_EQ(model.Get("remotemanager/users/X/rights"), c.rights) << c.text;
    }
    // A member that is left out counts as false, so {"read":true} is written as read alone.
    struct Apply {
        const char* object;
        const char* line;
    } applies[] = {
        {R"({"read":true,"write":true})", "\t\tRIGHTS read,write\n"},
        {R"({"read":true})", "\t\tRIGHTS read\n"},
        // Write alone is no right at all: the value is emptied.
        {R"({"write":true})", "\t\tRIGHTS\n"},
    };
    for (const auto& c : applies) {
        // The user starts with the read right, so the case with write alone has a value to empty.
        SchemaModel model("<REMOTEMANAGER>\n\t<USER_X>\n\t\tRIGHTS read\n\t</USER_X>\n</REMOTEMANAGER>\n");
        EXPECT_EQ(model.Post("remotemanager/users/X", std::string(R"({"rights":)") + c.object + "}"), "ok");
        // The newline at the end of the searched text keeps "RIGHTS read" from matching a line
        // that goes on with ",write".
        EXPECT_NE(model.Text().find(c.line), std::string::npos) << c.object << "\n" << model.Text();
    }
}

// Greylist exceptions are one line each of a newline list.
TEST(AccessEntries, GreylistExceptions) {
    // The model is built by hand here, a root with a single list, and not through the schema. The
    // name of the child is also the name of its section in the text.
    ConfModel::CMConfig root{ConfModel::kNoChildren};
    root.SetName("config");
    root.SetKey("");
    auto* list = ConfModel::AddChild<WebApi::NodeNewlineSeparatedList<ConfModel::CMIgnoreRule>>(&root, "ignore");
    CMyStringListT text;
    SetText(text, "<ignore>\n\t@example.com\n\tuser@example.org\n\t10.0.0.0/8\n</ignore>\n");
    LoadModel(root, text);
    EXPECT_EQ(GetJson(*list, text).body,
              R"([{"alternating_id":"domain","domain":"example.com","mail":"","ipmask":""},)"
              R"({"alternating_id":"mail","domain":"","mail":"user@example.org","ipmask":""},)"
              R"({"alternating_id":"ipmask","domain":"","mail":"","ipmask":"10.0.0.0/8"}])");
    // Here the members of the other kinds are left out, and the post is still accepted.
    EXPECT_EQ(Outcome([&] {
                  PostJson(*list, text,
                           R"([{"alternating_id":"domain","domain":"example.net"},{"alternating_id":"ipmask","ipmask":"10.0.0.0/8"}])");
              }),
              "ok");
    // The order is not that of the post: the entry that was already in the text comes first and
    // the new one after it. The domain has its "@" back.
    EXPECT_EQ(Joined(text), "<ignore>\n\t10.0.0.0/8\n\t@example.net\n</ignore>\n");
}

namespace {

// URL, file and content-type lists in the numbered form ("000 pattern") that
// the access rules read by their values: shown by their patterns, and an
// added entry writes the list in the bare form, old entries kept.
TEST(AccessEntries, NumberedListEntriesAreReadAndWrittenByTheirPatterns) {
    struct Case {
        const char* list;     // node path
        const char* section;  // its section in the text
        const char* numbered; // the line "000 ..." holds this pattern
        const char* shown;    // a part of the GET of the list
        const char* added;    // the list's JSON with one entry added
        const char* bare;     // the section's lines afterwards
    };
    // Each case adds one entry to a list of one. File patterns get "=any" behind them when
    // written, though the JSON holds only the pattern.
    const Case cases[] = {
        {"access/url_lists", "URL_LISTS", "http://orig.example/", R"(["http://orig.example/"])",
         R"({"t1":["http://orig.example/","http://new.example/"]})",
         "\t\t<t1>\n\t\t\thttp://orig.example/\n\t\t\thttp://new.example/\n\t\t</t1>\n"},
        {"access/file_lists", "FILE_LISTS", "*.exe", R"(["*.exe"])", R"({"t1":["*.exe","*.scr"]})",
         "\t\t<t1>\n\t\t\t*.exe=any\n\t\t\t*.scr=any\n\t\t</t1>\n"},
        {"access/contenttype_lists", "CONTENTTYPE_LISTS", "*.pdf=executables",
         R"("name":"*.pdf","predefined_or_custom":"custom","predefined":"","custom":"executables")",
         R"({"t1":[{"name":"*.pdf","predefined_or_custom":"custom","custom":"executables"},)"
         R"({"name":"*.doc","predefined_or_custom":"custom","custom":"documents"}]})",
         "\t\t<t1>\n\t\t\t*.pdf=executables\n\t\t\t*.doc=documents\n\t\t</t1>\n"},
    };
    for (const Case& c : cases) {
        const std::string section = c.section;
        // The text holds just this one section, and no pattern contains "000". The key is
        // therefore the only place those digits can come from, which the two searches for "000"
        // below rely on.
        SchemaModel model("<ACCESS>\n\t<" + section + ">\n\t\t<t1>\n\t\t\t000 " + c.numbered + "\n\t\t</t1>\n\t</" +
                          section + ">\n</ACCESS>\n");
        const std::string shown = model.Get(std::string(c.list) + "/t1");
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.list << ": " << shown;
        EXPECT_EQ(shown.find("000"), std::string::npos) << c.list << ": " << shown;
        // Posted to the parent node, with t1 as a member that carries its complete content, the
        // old entry included.
        EXPECT_EQ(model.Post(c.list, c.added), "ok") << c.list;
        EXPECT_NE(model.Text().find(c.bare), std::string::npos) << c.list << ":\n" << model.Text();
        EXPECT_EQ(model.Text().find("000"), std::string::npos) << c.list << ":\n" << model.Text();
    }
}

}  // namespace
