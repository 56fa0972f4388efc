// Report definitions with their filters, automatic reports, alerts and the
// log settings: loading from the text and writing back from JSON.

#include <gtest/gtest.h>

#include "MailSchema.h"
#include "webapi/nodes/NodeObjectListBase.h"

using namespace webapi_test;

namespace {

std::string Names(WebApi::Node& list) {
    std::string out;
    // Names are joined in list order, so a comparison with the result checks the order as well as
    // the members. The const_cast lets CStr be called on the name, which is copied into a
    // std::string at once.
    for (u64 i = 0; i < list.ChildCount(); ++i)
        out += (i ? "," : "") + std::string(const_cast<FString_G&>(list.ChildAt(i)->Name()).CStr());
    return out;
}

std::string Value(WebApi::Node& owner, const char* name) {
    WebApi::Node* child = owner.FindChild(name);
    // The marker keeps a field that doesn't exist apart from one whose value is empty.
    if (child == nullptr) return "<none>";
    // Booleans are answered as yes or no from their own value and don't go through GetValueText.
    if (auto* flag = dynamic_cast<WebApi::NodeBoolean*>(child)) return flag->Value() ? "yes" : "no";
    // The temporary FString_G lives until the end of the return statement, long enough for its
    // characters to be copied into the result.
    return FString_G(child->GetValueText()).CStr();
}

// Reads a value from the configuration text, past the model, so a test sees what was stored and
// not what a field shows by default. An absent line gives "<absent>" and a line without a value
// gives "", a difference the SIZE and FLAG checks rely on.
std::string Line(MailModel& m, const char* path) {
    char value[8192];
    // The path goes in as an argument to "%s", so a percent sign in it wouldn't be read as a
    // format.
    if (m.text.GetTreeValueF(value, "%s", path) == nullptr) return "<absent>";
    return value;
}

std::string ReportPut(MailModel& m, const char* list, const char* name, const std::string& body) {
    // The cast stands outside Outcome on purpose of order: a node of another kind throws
    // std::bad_cast here, before the request starts, and can't be mistaken for an answer of Put.
    auto& node = dynamic_cast<WebApi::NodeObjectListBase&>(m.Node(list));
    return Outcome([&] {
        // The scope is opened inside the function passed to Outcome, so it closes on leaving it,
        // also when Put throws.
        WebApi::RequestScope scope(&m.text);
        node.Put(name, WebApi::RequestBody{body.data(), body.size()}, "application/json");
    });
}

std::string ReportDelete(MailModel& m, const char* list, const char* name) {
    // As in ReportPut, the list is resolved and cast before the request begins, so what Outcome
    // catches comes from the scope or from Delete.
    auto& node = dynamic_cast<WebApi::NodeObjectListBase&>(m.Node(list));
    return Outcome([&] {
        WebApi::RequestScope scope(&m.text);
        node.Delete(name);
    });
}

// Wraps ready-made lines in a section one tab deep, to stand between the REPORTS tags. The lines
// have to bring their own two tabs and closing newline; without the newline the end tag would run
// on behind the last value.
std::string Report(const std::string& name, const std::string& lines) {
    return "\t<" + name + ">\n" + lines + "\t</" + name + ">\n";
}

}  // namespace

TEST(ReportEntries, EachReportIsListedByItsType) {
    // The type is compared without regard to case, so HTTP puts A in the HTTP list alone. C has no
    // type and D has one that is neither http nor smtp; both are listed on both sides, which gives
    // A,C,D and B,C,D.
    MailModel m("<REPORTS>\n" + Report("A", "\t\ttype HTTP\n") + Report("B", "\t\ttype SMTP\n") +
                Report("C", "\t\ttitle untyped\n") + Report("D", "\t\ttype csv\n") + "</REPORTS>\n");
    EXPECT_EQ(Names(m.Node("reports/http_reports")), "A,C,D");
    EXPECT_EQ(Names(m.Node("reports/smtp_reports")), "B,C,D");
    // An untyped report can be opened through the SMTP list too, not just counted there.
    EXPECT_EQ(Value(m.Node("reports/smtp_reports/C"), "title"), "untyped");
}

TEST(ReportEntries, ShapeShowsUnderTheNodeWhoseKeywordItIs) {
    // One shape line in the text feeds two fields. The field that knows the keyword shows it and
    // the other shows its default, hor for bars and slice for pies: vertstack gives vertstack and
    // slice. A keyword neither knows, such as round, leaves both at their defaults.
    struct Case {
        const char* line;
        const char* bar;
        const char* pie;
    } cases[] = {{"shape slice", "hor", "slice"}, {"SHAPE vertstack", "vertstack", "slice"}, {"shape round", "hor", "slice"}};
    for (const auto& c : cases) {
        MailModel m("<REPORTS>\n" + Report("A", std::string("\t\ttype http\n\t\t") + c.line + "\n") + "</REPORTS>\n");
        auto& report = m.Node("reports/http_reports/A");
        EXPECT_EQ(Value(report, "shape_bar"), c.bar) << c.line;
        EXPECT_EQ(Value(report, "shape_pie"), c.pie) << c.line;
    }
}

TEST(ReportEntries, NewReportGetsTheTypeOfItsList) {
    MailModel m("<REPORTS>\n</REPORTS>\n");
    // Both reports send the same filter members, so a difference in what is stored comes from the
    // list they were put into. The members time and time_cnt end up in one line, TIME day 7.
    const std::string filter = R"("time":"day","time_cnt":7,"filter_flag_group":"all")";
    ASSERT_EQ(ReportPut(m, "reports/http_reports", "web", R"({"title":"Web","httpreportfilter":{)" + filter + "}}"), "ok");
    ASSERT_EQ(ReportPut(m, "reports/smtp_reports", "mail", R"({"title":"Mail","smtpreportfilter":{)" + filter + "}}"), "ok");
    // A type given in the object wins over the list's.
    ASSERT_EQ(ReportPut(m, "reports/http_reports", "odd", R"({"title":"Odd","type":"csv"})"), "ok");
    // The body for web had no type, so this line was added by the list it was put into.
    EXPECT_EQ(Line(m, "reports/web/type"), "http");
    EXPECT_EQ(Line(m, "reports/mail/type"), "smtp");
    EXPECT_EQ(Line(m, "reports/odd/type"), "csv");
    EXPECT_EQ(Line(m, "reports/web/filter/TIME"), "day 7");
    EXPECT_EQ(Line(m, "reports/mail/filter/FLAG"), "all");
    // Reloaded, each is where its type puts it.
    MailModel again(Joined(m.text));
    // The csv type of odd is neither http nor smtp, so after loading it stands in both lists,
    // although it was put into just one.
    EXPECT_EQ(Names(again.Node("reports/http_reports")), "web,odd");
    EXPECT_EQ(Names(again.Node("reports/smtp_reports")), "mail,odd");
}

TEST(ReportEntries, FilterLinesLoadIntoTheFilterFields) {
    // The words of FLAG decide the group, and the type decides which words count. With
    // "notinfected, infected, url" an HTTP filter shows the group details with three entries,
    // while an SMTP filter shows the group infected with two and leaves out url. "ALL" is read in
    // any case and also sets the separate all flag.
    struct Case {
        const char* type;
        const char* lines;
        const char* fields;
    } cases[] = {
        {"http", "FLAG notinfected, infected, url\nTIME week 4\n",
         R"(details all=no blocked=[] details=["notinfected","infected","url"] time=week 4 size= by=number)"},
        {"smtp", "FLAG notinfected, infected, url\nTIME week 4\n",
         R"(infected all=no blocked=[] details=[] infected=["notinfected","infected"] time=week 4 size= by=number)"},
        {"http", "FLAG notblocked\nTIME day\n", R"(blocked all=no blocked=["notblocked"] details=[] time=day 30 size= by=number)"},
        {"smtp", "FLAG notblocked,blocked\nTIME day 2\n",
         R"(blocked all=no blocked=["notblocked","blocked"] details=[] infected=[] time=day 2 size= by=number)"},
        {"http", "FLAG ALL\nTIME day 1\nSIZE K\n", R"(all all=yes blocked=[] details=[] time=day 1 size=k by=data_size)"},
        {"http", "FLAG all\nTIME day 1\nSIZE m\n", R"(all all=yes blocked=[] details=[] time=day 1 size=m by=data_size)"},
        {"http", "FLAG all\nTIME day 1\nSIZE t\n", R"(all all=yes blocked=[] details=[] time=day 1 size=g by=data_size)"},
        // Without TIME neither size nor grouping is read.
        {"http", "FLAG all\nSIZE k\ngroup top_domain\ngroup_top 5\n",
         R"(all all=yes blocked=[] details=[] time=day 30 size=m by=number group=all top=10)"},
        {"http", "FLAG all\nTIME day 1\ngroup top_domain\ngroup_top 5\ngroup_param x\n",
         R"(all all=yes blocked=[] details=[] time=day 1 size= by=number group=top_domain top=5 param=)"},
        {"smtp", "FLAG all\nTIME day 1\ngroup all_mailbox_param\ngroup_top 5\ngroup_param boss\n",
         R"(all all=yes blocked=[] details=[] infected=[] time=day 1 size= by=number group=all_mailbox_param top=10 param=boss)"},
    };
    for (const auto& c : cases) {
        std::string lines;
        for (std::string rest = c.lines; !rest.empty();) {
            // Takes one line at a time and sets it three tabs deep, inside the filter section. The
            // lines of a case must end with a newline: without one, find gives npos, end + 1 wraps
            // round to 0, nothing is erased and the loop never ends.
            size_t end = rest.find('\n');
            lines += "\t\t\t" + rest.substr(0, end + 1);
            rest.erase(0, end + 1);
        }
        MailModel m("<REPORTS>\n" + Report("R", std::string("\t\ttype ") + c.type + "\n\t\t<filter>\n" + lines +
                                               "\t\t</filter>\n") +
                    "</REPORTS>\n");
        bool smtp = std::string(c.type) == "smtp";
        // The same section of the text is reached under a different child name for each type, so
        // the path has to be chosen by type.
        auto& f = m.Node(smtp ? "reports/smtp_reports/R/smtpreportfilter" : "reports/http_reports/R/httpreportfilter");
        // The fields are gathered into one string, so a single comparison covers a case and a
        // failure shows the filter as a whole. The lists are taken as JSON, which keeps an empty
        // list visible as [].
        std::string got = Value(f, "filter_flag_group") + " all=" + Value(f, "filter_flag_group_all") +
                          " blocked=" + GetJson(*f.FindChild("filter_flag_group_blocked"), m.text).body +
                          " details=" + GetJson(*f.FindChild("filter_flag_group_details"), m.text).body;
        // The expected strings name this list for SMTP cases alone, so it is added just for them.
        if (smtp) got += " infected=" + GetJson(*f.FindChild("filter_flag_group_infected"), m.text).body;
        // Size and grouping are read together. With TIME present but no SIZE the size is empty and
        // the filter counts by number; with a SIZE it goes by data_size. K is shown as k, and t
        // comes out as g. TIME day without a count shows 30.
        got += " time=" + Value(f, "time") + " " + Value(f, "time_cnt") + " size=" + Value(f, "size") +
               " by=" + Value(f, "summarize_by");
        // Grouping is appended just for cases whose lines mention it, and the parameter just where
        // group_param is written. Which of the two is read depends on the group: top_domain takes
        // the count 5 and leaves the parameter empty, while all_mailbox_param takes boss and
        // leaves the count at its default of 10.
        if (std::string(c.lines).find("group") != std::string::npos)
            got += " group=" + Value(f, "group") + " top=" + Value(f, "group_top") +
                   (std::string(c.lines).find("group_param") != std::string::npos ? " param=" + Value(f, "group_param")
                                                                                  : "");
        EXPECT_EQ(got, c.fields) << c.type << ": " << c.lines;
    }
}

TEST(ReportEntries, FilterObjectsWriteFlagAndTime) {
    // The list of the chosen group becomes the FLAG value, joined by commas, so url and country
    // are stored as "url,country". An empty list stores an empty FLAG, not a missing one. In the
    // first case the blocked member is a string where a list belongs, and it passes because the
    // group is all. A missing time_cnt is refused like a wrong type, and spf isn't a valid detail
    // for HTTP.
    struct Case {
        const char* type;
        const char* object;
        const char* flag;  // the FLAG line, or the error answer
        const char* time;
    } cases[] = {
        // The lists of another group are not read.
        {"http", R"({"filter_flag_group":"all","filter_flag_group_blocked":"not read","time":"week","time_cnt":2})",
         "all", "week 2"},
        {"http", R"({"filter_flag_group":"blocked","filter_flag_group_blocked":[],"time":"day","time_cnt":30})", "",
         "day 30"},
        {"http", R"({"filter_flag_group":"details","filter_flag_group_details":["url","country"],"time":"day","time_cnt":1})",
         "url,country", "day 1"},
        {"smtp", R"({"filter_flag_group":"infected","filter_flag_group_infected":["infected"],"time":"month","time_cnt":3})",
         "infected", "month 3"},
        {"http", R"({"filter_flag_group":"all","time":"day"})", R"({"msg":"WrongInputType","params":["time_cnt","Int"]})",
         ""},
        {"http", R"({"filter_flag_group":"details","filter_flag_group_details":["spf"],"time":"day","time_cnt":1})",
         R"({"msg":"ValidationFailed","params":["ReportHttpFilterDetail","spf"]})", ""},
    };
    for (const auto& c : cases) {
        bool smtp = std::string(c.type) == "smtp";
        // The stored filter starts with values that none of the successful cases sends, so a write
        // that didn't happen can't pass for one that did.
        const std::string text = "<REPORTS>\n" +
                                 Report("R", std::string("\t\ttype ") + c.type +
                                                 "\n\t\t<filter>\n\t\t\tFLAG notblocked\n\t\t\tTIME day 5\n\t\t</filter>\n") +
                                 "</REPORTS>\n";
        MailModel m(text);
        std::string outcome =
            m.Post(smtp ? "reports/smtp_reports/R/smtpreportfilter" : "reports/http_reports/R/httpreportfilter", c.object);
        // For a refused object the flag field holds the error answer. The text must then be
        // unchanged as a whole, and the checks of single lines are skipped, as they would compare
        // against that answer.
        if (outcome != "ok") {
            EXPECT_EQ(outcome, c.flag) << c.object;
            EXPECT_EQ(Joined(m.text), text) << c.object;
            continue;
        }
        EXPECT_EQ(Line(m, "reports/R/filter/FLAG"), c.flag) << c.object;
        EXPECT_EQ(Line(m, "reports/R/filter/TIME"), c.time) << c.object;
    }
}

// The form shows "Summarize by: Count" with a size unit beside it: the
// choice of summarize_by decides SIZE, and what is stored reads back as
// what was chosen.
TEST(ReportEntries, SummarizeByDecidesTheSizeLine) {
    // Choosing number clears a stored SIZE but adds none: "SIZE k" becomes an empty line, while a
    // report without SIZE stays without. Choosing data_size with no size sent keeps a stored unit,
    // here g, and falls back to m if there is none. In the last case neither member is sent, so
    // the stored k stays and still reads as data_size.
    struct Case {
        const char* before;  // the SIZE line of the stored report, or ""
        const char* members;
        const char* size;  // the SIZE value after the write
        const char* by;    // summarize_by read back
    } cases[] = {
        {"", R"("size":"m","summarize_by":"number")", "<absent>", "number"},
        // An emptied SIZE line counts entries, as the factory file's does.
        {"SIZE k", R"("size":"k","summarize_by":"number")", "", "number"},
        {"", R"("size":"k","summarize_by":"data_size")", "k", "data_size"},
        {"", R"("summarize_by":"data_size")", "m", "data_size"},
        {"SIZE g", R"("summarize_by":"data_size")", "g", "data_size"},
        // Without summarize_by the size member alone decides.
        {"", R"("size":"g")", "g", "data_size"},
        {"SIZE k", R"("hourly":false)", "k", "data_size"},
    };
    for (const auto& c : cases) {
        // With nothing stored the line is left out altogether, since an empty SIZE line is a state
        // of its own in these checks.
        const std::string stored = std::string(c.before).empty() ? "" : "\t\t\t" + std::string(c.before) + "\n";
        MailModel m("<REPORTS>\n" +
                    Report("R", "\t\ttype http\n\t\t<filter>\n\t\t\tFLAG all\n\t\t\tTIME day 5\n" + stored +
                                    "\t\t</filter>\n") +
                    "</REPORTS>\n");
        const std::string object =
            std::string(R"({"filter_flag_group":"all","time":"day","time_cnt":30,)") + c.members + "}";
        ASSERT_EQ(m.Post("reports/http_reports/R/httpreportfilter", object), "ok") << object;
        EXPECT_EQ(Line(m, "reports/R/filter/SIZE"), c.size) << c.before << " + " << c.members;
        MailModel again(Joined(m.text));
        // The choice is read from a model loaded afresh, so it must follow from the stored SIZE
        // line. Reading it from the model just posted to could merely return what was sent.
        EXPECT_EQ(Value(again.Node("reports/http_reports/R/httpreportfilter"), "summarize_by"), c.by)
            << c.before << " + " << c.members;
    }
    // A new report with the form's defaults counts entries.
    MailModel m("<REPORTS>\n</REPORTS>\n");
    ASSERT_EQ(ReportPut(m, "reports/smtp_reports", "mail",
                  R"({"title":"Mail","smtpreportfilter":{"time":"day","time_cnt":30,"size":"m",)"
                  R"("summarize_by":"number","filter_flag_group":"all"}})"),
              "ok");
    // The form sent the unit m along with number. Storing that unit would make the report read
    // back as data_size, so no SIZE line may appear.
    EXPECT_EQ(Line(m, "reports/mail/filter/SIZE"), "<absent>");
}

// Titles and texts written in double quotes (as the factory file writes
// "HTTP Overview") read without them, as the report pages show them.
TEST(ReportEntries, QuotedTextsReadWithoutTheirQuotes) {
    // Quotes are dropped just where a pair encloses the whole value. Those around hi stand inside
    // the text and stay, and the title of B is one lone quote, which has no partner and stays too.
    MailModel m("<REPORTS>\n" +
                Report("A", "\t\ttype http\n\t\ttitle \"HTTP Overview\"\n\t\ttext_top \"above\"\n"
                            "\t\ttext_bottom say \"hi\" there\n") +
                Report("B", "\t\ttype smtp\n\t\ttitle \"\n") + "</REPORTS>\n");
    auto& a = m.Node("reports/http_reports/A");
    EXPECT_EQ(Value(a, "title"), "HTTP Overview");
    EXPECT_EQ(Value(a, "text_top"), "above");
    EXPECT_EQ(Value(a, "text_bottom"), "say \"hi\" there");
    EXPECT_EQ(Value(m.Node("reports/smtp_reports/B"), "title"), "\"");
    // The list answers the title without quotes.
    EXPECT_NE(GetJson(m.Node("reports/http_reports"), m.text).body.find(R"("title":"HTTP Overview")"),
              std::string::npos);
    // Saved unchanged, the title keeps the file's spelling; changed, it
    // is written as it reads.
    ASSERT_EQ(m.Post("reports/http_reports/A", R"({"title":"HTTP Overview"})"), "ok");
    // The posted title equals what the field reads, so the line isn't rewritten and keeps its
    // quotes.
    EXPECT_EQ(Line(m, "reports/A/title"), "\"HTTP Overview\"");
    ASSERT_EQ(m.Post("reports/http_reports/A", R"({"title":"Web traffic"})"), "ok");
    EXPECT_EQ(Line(m, "reports/A/title"), "Web traffic");
    MailModel again(Joined(m.text));
    EXPECT_EQ(Value(again.Node("reports/http_reports/A"), "title"), "Web traffic");
}

TEST(ReportEntries, FilterWritesTheGroupCountOrParameterItsGroupNeeds) {
    const std::string text =
        "<REPORTS>\n" + Report("R", "\t\ttype http\n\t\t<filter>\n\t\t</filter>\n") + "</REPORTS>\n";
    // The string is left open after its last comma so that each case can add its group. It sends a
    // count and a parameter every time, so when one of them is absent afterwards, the group is the
    // reason.
    const std::string base = R"({"filter_flag_group":"all","time":"day","time_cnt":1,"group_top":7,"group_param":"lan",)";
    // "all" is the group the filter shows without a group line, so it adds none.
    struct Case {
        // The expected lines follow the group's name: a top_ group stores the count, a _param
        // group the parameter, and top_tld_srcip_param both. The group all needs neither, so the
        // filter section gets none of the three lines.
        const char* group;
        const char* line;
        const char* top;
        const char* param;
    } cases[] = {{"top_domain", "top_domain", "7", "<absent>"},
                 {"all_srcip_param", "all_srcip_param", "<absent>", "lan"},
                 {"top_tld_srcip_param", "top_tld_srcip_param", "7", "lan"},
                 {"all", "<absent>", "<absent>", "<absent>"}};
    for (const auto& c : cases) {
        MailModel m(text);
        ASSERT_EQ(m.Post("reports/http_reports/R/httpreportfilter", base + R"("group":")" + c.group + "\"}"), "ok");
        EXPECT_EQ(Line(m, "reports/R/filter/group"), c.line);
        MailModel again(Joined(m.text));
        // The group is checked in the answer after a reload, which covers all as well: it has no
        // line in the text and must still be shown as the group.
        EXPECT_NE(again.Get("reports/http_reports/R/httpreportfilter").find(std::string(R"("group":")") + c.group + "\""),
                  std::string::npos)
            << c.group;
        EXPECT_EQ(Line(m, "reports/R/filter/group_top"), c.top) << c.group;
        EXPECT_EQ(Line(m, "reports/R/filter/group_param"), c.param) << c.group;
    }
}

TEST(ReportEntries, AutomaticReportSplitsItsReportsByType) {
    // The reports cover the ways a name can be sorted: one HTTP type in capitals, one smtp, one of
    // neither type, and one whose name holds a space and so has to be quoted in a REPORTS line.
    const std::string reports = "<REPORTS>\n" + Report("web", "\t\ttype HTTP\n") + Report("mail", "\t\ttype smtp\n") +
                                Report("odd", "\t\ttype csv\n") + Report("two words", "\t\ttype http\n") + "</REPORTS>\n";
    // The REPORTS line mixes spacing, a quoted name and a name that no report has. The days mean
    // weekdays for w and days of the month for m, depending on PERIOD.
    MailModel m(reports +
                "<AUTOREPORTING>\n\t<w>\n\t\tREPORTS mail, web ,odd,missing,\"two words\"\n\t\tPERIOD WEEK\n"
                "\t\tDAYS 1,7\n\t\tEMAIL a@example.com\n\t\tTIME 06:00\n\t</w>\n"
                "\t<m>\n\t\tREPORTS web\n\t\tPERIOD month\n\t\tDAYS 1,31\n\t\tEMAIL a@example.com\n\t\tTIME 06:00\n\t</m>\n"
                "</AUTOREPORTING>\n");
    // The names are split by the type of the report they point to: web and "two words" go to one
    // list, mail to the other. Neither odd, whose type is csv, nor missing, which doesn't exist,
    // is shown. PERIOD keeps its capitals, and the days fill days_week as strings while days_month
    // stays empty.
    EXPECT_EQ(m.Get("reports/autoreporting/w"),
              R"({"http_reports":["web","two words"],"email":["a@example.com"],"period":"WEEK","days_month":[],)"
              R"("time":"06:00","smtp_reports":["mail"],"days_week":["1","7"]})");
    // With month the same DAYS line fills days_month instead, and there the values are numbers,
    // not strings.
    EXPECT_EQ(m.Get("reports/autoreporting/m"),
              R"({"http_reports":["web"],"email":["a@example.com"],"period":"month","days_month":[1,31],)"
              R"("time":"06:00","smtp_reports":[],"days_week":[]})");

    // The two lists are stored as one line, HTTP names first, so web and mail become "web,mail".
    // Either list may be empty, but not both at once, and a name has to belong to an existing
    // report.
    struct Case {
        const char* object;
        const char* outcome;
        const char* reports;
        const char* days;
    } cases[] = {
        {R"({"period":"month","days_month":[2,3],"email":["b@example.com"],"time":"07:00",
             "http_reports":["web"],"smtp_reports":["mail"]})",
         "ok", "web,mail", "2,3"},
        {R"({"http_reports":[],"smtp_reports":[]})", R"({"msg":"MandatoryFieldMissing","params":["Reports"]})", "", ""},
        {R"({"http_reports":["nosuch"],"smtp_reports":[]})",
         R"({"msg":"ReferenceNotResolved","params":["nosuch","REPORTS"]})", "", ""},
        {R"({"http_reports":"web","smtp_reports":[]})", R"({"msg":"WrongInputType","params":["http_reports","Array"]})",
         "", ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a model of its own, loaded from the text of m, which none of the
        // posts touches.
        MailModel changed(Joined(m.text));
        const std::string before = Joined(changed.text);
        EXPECT_EQ(changed.Post("reports/autoreporting/w", c.object), c.outcome) << c.object;
        if (std::string(c.outcome) != "ok") {
            EXPECT_EQ(Joined(changed.text), before) << c.object;
            continue;
        }
        // The new line replaces the old list as a whole, so odd, missing and "two words" are gone
        // from it.
        EXPECT_EQ(Line(changed, "autoreporting/w/REPORTS"), c.reports);
        EXPECT_EQ(Line(changed, "autoreporting/w/DAYS"), c.days);
        EXPECT_EQ(Line(changed, "autoreporting/w/EMAIL"), "b@example.com");
        EXPECT_EQ(Line(changed, "autoreporting/w/PERIOD"), "month");
    }
}

TEST(ReportEntries, AlertKeepsPathOrAddressInArgsByItsType) {
    // Both alerts keep their target in the same ARGS line, one a file path and the other a mail
    // address. TYPE decides which field shows it, and the other field stays empty.
    const std::string text =
        "<ALERTS>\n\t<ALERT LOG>\n\t\tTYPE logfile\n\t\tARGS log/alerts.log\n\t\tEVENT update\n\t</ALERT LOG>\n"
        "\t<mail>\n\t\tTYPE email\n\t\tARGS admin@example.com\n\t\tEVENT error\n\t</mail>\n</ALERTS>\n";
    MailModel m(text);
    auto& list = m.Node("global/alerts/alerts");
    EXPECT_EQ(Value(*list.FindChild("ALERT LOG"), "path"), "log/alerts.log");
    EXPECT_EQ(Value(*list.FindChild("ALERT LOG"), "email"), "");
    EXPECT_EQ(Value(*list.FindChild("mail"), "email"), "admin@example.com");
    EXPECT_EQ(Value(*list.FindChild("mail"), "path"), "");

    // Both an address and a path are sent; the type is email, so the address is stored and the
    // path is dropped. The events are joined by a comma in the order given.
    ASSERT_EQ(m.Post("global/alerts/alerts",
                     R"({"mail":{"type":"email","email":"ops@example.com","path":"log/not.log","event":["error","update"]}})"),
              "ok");
    EXPECT_EQ(Line(m, "alerts/mail/ARGS"), "ops@example.com");
    EXPECT_EQ(Line(m, "alerts/mail/EVENT"), "error,update");
    // The address is checked before it is stored, and the error names the field and the refused
    // value.
    EXPECT_EQ(m.Post("global/alerts/alerts", R"({"mail":{"type":"email","email":"not an address"}})"),
              R"({"msg":"ValidationFailed","params":["email","not an address"]})");

    // ALERT LOG is protected in any spelling, and the answer repeats the name as it was asked for.
    // The alert named mail has no such protection, as the next delete shows.
    for (const char* name : {"ALERT LOG", "alert log"})
        EXPECT_EQ(ReportDelete(m, "global/alerts/alerts", name), std::string(R"({"msg":"ObjectMustNotBeDeleted","params":[")") + name + "\"]}");
    EXPECT_EQ(ReportDelete(m, "global/alerts/alerts", "mail"), "ok");
    EXPECT_EQ(Joined(m.text).find("<mail>"), std::string::npos);
}

TEST(ReportEntries, LogSettingsWithoutLogSectionShowTheServiceDefaults) {
    // The text is empty, so whatever the first two reads show comes from defaults and not from
    // stored lines.
    MailModel m("");
    EXPECT_EQ(m.Get("logging/log_proxy"), R"({"maxsize":"10M","maxdirsize":"2G","path":"log/proxy","timespan":""})");
    EXPECT_EQ(m.Get("logging/log_debug"), R"({"maxsize":"512M","maxdirsize":"2G","enable":false,"path":"log/debug"})");
    // Posting creates the missing LOG section and log_mail inside it, with just the two values
    // sent and in their order. Defaults aren't written out, so the whole text can be compared
    // below.
    ASSERT_EQ(m.Post("logging/log_mail", R"({"timespan":"week","maxsize":"20M"})"), "ok");
    EXPECT_EQ(Joined(m.text), "<LOG>\n\t<log_mail>\n\t\ttimespan week\n\t\tmaxsize 20M\n\t</log_mail>\n</LOG>\n");
    // The interval week was accepted above and month is refused. The error names the kind of
    // value, LogInterval, and not the member timespan.
    EXPECT_EQ(m.Post("logging/log_mail", R"({"timespan":"month"})"),
              R"({"msg":"ValidationFailed","params":["LogInterval","month"]})");
}
