/*
 * Drives the list nodes in both directions: a configuration text is loaded and the JSON answer
 * checked, or JSON is posted and the remaining text checked. BuildListModel supplies a new tree,
 * SetText and LoadModel fill the text and the tree, At picks the node, and GetJson or ListsPost
 * acts on it. Tree and text together are the state under test, since an accepted change shows in
 * both. That is why the post cases compare the whole text and then, where flagged, the tree with a
 * second one loaded from that text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/nodes/NodeObjectLists.h"
#include "webapi/nodes/NodeSeparatedLists.h"

using namespace webapi_test;
using WebApi::NodeBlankSeparatedList;
using WebApi::NodeCommaSeparatedList;
using WebApi::NodeNewlineSeparatedList;

namespace {

using BrowserLists = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMString>>;

// A model with a list of each kind, bound as the factory configuration lays
// them out.
std::unique_ptr<CMConfig> BuildListModel() {
    // The names given here fix what the cases may say: model paths use the child names, such as
    // "report/country", while the texts use the section keys, such as <AR_1>. Renaming either side
    // breaks the tables below. Unlike in BuildTestModel, the root is bound before its children are
    // added.
    auto root = std::make_unique<CMConfig>(kNoChildren);
    root->SetName("config");
    root->BindConfig();
    auto* cluster = AddChild<CMCluster>(root.get(), "cluster");
    AddChild<NodeBlankSeparatedList<CMIpOrHostname>>(cluster, "members")->SetRequired(false);
    auto* remote = AddChild<Bare<CMRemoteManager>>(root.get(), "remotemanager");
    AddChild<NodeCommaSeparatedList<CMSubnet>>(remote, "allowip");  // required
    auto* http = AddChild<CMHTTPProxy>(root.get(), "httpproxy");
    http->SetKey("HTTP_PROXY");
    // This list draws on more than its own key: the cases expect addresses from HTTP_ADDR,
    // HTTP_PORT and HTTP_ALTERNATE_PORTS in the same section, though none of these has a node in
    // this model.
    AddChild<WebApi::NodeCommaSeparatedList_Listener<CMIpWithPort>>(http, "listen");
    auto* alert = AddChild<WebApi::NodeObject>(root.get(), "alert");
    alert->SetKey("ALERT LOG");
    // Key and section path together place this node: its section is <ALERT LOG> inside <ALERTS>,
    // and the alert texts must nest the two that way.
    alert->SetSectionPath("ALERTS");
    AddChild<NodeCommaSeparatedList<CMAlertEventFlags>>(alert, "event");
    auto* report = AddChild<WebApi::NodeObject>(root.get(), "report");
    report->SetKey("AR_1");
    AddChild<NodeCommaSeparatedList<CMDaysOfMonth>>(report, "days_month")->SetRequired(false);
    // Optional, so the post cases expect an empty array to be accepted and the key to stay with no
    // value. The same array sent to allowip, which is left required, is answered with
    // MandatoryFieldMissing.
    AddChild<NodeCommaSeparatedList<CMString>>(report, "country")->SetRequired(false);
    auto* wccp = AddChild<CMWCCP>(root.get(), "wccp");
    // SetRequired is not called here, yet a posted empty array is expected to succeed and leave
    // the section with its comment line only. The refusal seen for allowip therefore does not
    // carry over to this list.
    AddChild<NodeNewlineSeparatedList<CMIpAddress>>(wccp, "routers");
    auto* access = AddChild<Bare<CMAccess>>(root.get(), "access");
    // Nothing is added below this node. Its lists come from the loaded text, one per section, and
    // take the section's name as their JSON key, such as "msie".
    AddChild<BrowserLists>(access, "browser_lists");
    AddChild<NodeNewlineSeparatedList<CMFile>>(access, "file_list");
    return root;
}

// Drops the response of PostJson and keeps only how the post ended: "ok", or the error as JSON
// with its message name and parameters. The tables compare that string directly.
std::string ListsPost(WebApi::Node& node, CMyStringListT& text, const std::string& body) {
    return Outcome([&] { PostJson(node, text, body); });
}

}  // namespace

TEST(SeparatedLists, LoadSplitsJoinsAndDropsAsTheTextSays) {
    struct Case {
        const char* list;  // model path
        const char* text;  // configuration text
        const char* json;  // the list's GET answer after the load
    } cases[] = {
        // Blank lists: any run of blanks separates.
        {"cluster/members", "<CLUSTER>\n\tmembers a.example  b.example 10.0.0.1\n</CLUSTER>\n",
         R"(["a.example","b.example","10.0.0.1"])"},
        {"cluster/members", "<CLUSTER>\n\tmembers\n</CLUSTER>\n", "[]"},
        {"cluster/members", "", "[]"},
        // Blank tokens, empty places and a second spelling in other case go.
        {"remotemanager/allowip", "<REMOTEMANAGER>\n\tALLOWIP ,10.0.0.0/8 , ,  127.0.0.1,,10.0.0.0/8,\n</REMOTEMANAGER>\n",
         R"(["10.0.0.0/8","127.0.0.1"])"},
        {"report/country", "<AR_1>\n\tcountry de, DE,at\n</AR_1>\n", R"(["de","at"])"},
        // Quotes: a quoted token keeps its comma; after blanks a quote is
        // an ordinary character; an open quote runs to the end.
        {"report/country", "<AR_1>\n\tcountry \" x,y \" , z\n</AR_1>\n", R"(["x,y","z"])"},
        {"report/country", "<AR_1>\n\tcountry a, \"b,c\"\n</AR_1>\n", R"(["a","\"b","c\""])"},
        {"report/country", "<AR_1>\n\tcountry \"a,b\n</AR_1>\n", R"(["a,b"])"},
        {"report/country", "<AR_1>\n\tcountry \"\",a\n</AR_1>\n", R"(["a"])"},
        // Keyword lists keep the case written and skip a word that is none.
        {"alert/event", "<ALERTS>\n\t<ALERT LOG>\n\t\tEVENT UPDATE,Error\n\t</ALERT LOG>\n</ALERTS>\n",
         R"(["UPDATE","Error"])"},
        {"alert/event", "<ALERTS>\n\t<ALERT LOG>\n\t\tEVENT update,bogus,error\n\t</ALERT LOG>\n</ALERTS>\n",
         R"(["update","error"])"},
        // Integer elements.
        {"report/days_month", "<AR_1>\n\tdays_month 1, 15,31\n</AR_1>\n", "[1,15,31]"},
        // Listener lists: the own key, then the older port keys.
        {"httpproxy/listen", "<HTTP_PROXY>\n\tHTTP_ADDR\n\tHTTP_PORT 8080 3128\n</HTTP_PROXY>\n",
         R"(["0.0.0.0:8080","0.0.0.0:3128"])"},
        {"httpproxy/listen",
         "<HTTP_PROXY>\n\tlisten 10.0.0.1:80, 8081\n\tHTTP_ADDR 127.0.0.1\n\tHTTP_PORT 10.0.0.1:80;8080\n"
         "\tHTTP_ALTERNATE_PORTS 8080,8082\n</HTTP_PROXY>\n",
         R"(["10.0.0.1:80","0.0.0.0:8081","10.0.0.1:80","127.0.0.1:8080","127.0.0.1:8082"])"},
        // Newline lists: one element per value line; comments and
        // sub-sections give nothing, a quoted key loses its quotes.
        {"wccp/routers",
         "<WCCP>\n\t<ROUTERS>\n\t\t192.168.0.5\n\t\t#000 10.0.0.1\n\t\t\"10.0.0.2\" x\n\t\t<sub>\n\t\t\t10.0.0.3\n"
         "\t\t</sub>\n\t\t192.168.0.5\n\t</ROUTERS>\n</WCCP>\n",
         R"(["192.168.0.5","10.0.0.2","192.168.0.5"])"},
        {"access/file_list", "<ACCESS>\n\t<file_list>\n\t\tbad.exe=any\n\t\t*.pdf=exe\n\t</file_list>\n</ACCESS>\n",
         R"(["bad.exe","*.pdf"])"},
        // A list of lists: each section one list.
        {"access/browser_lists",
         "<ACCESS>\n\t<BROWSER_LISTS>\n\t\t<msie>\n\t\t\t*MSIE*\n\t\t</msie>\n\t\t<none>\n\t\t</none>\n"
         "\t</BROWSER_LISTS>\n</ACCESS>\n",
         R"({"msie":["*MSIE*"],"none":[]})"},
    };
    for (const auto& c : cases) {
        // A new tree for each case, so that no value from an earlier text can pass for one loaded
        // from this text.
        auto root = BuildListModel();
        CMyStringListT text;
        SetText(text, c.text);
        LoadModel(*root, text);
        WebApi::Node* list = At(root.get(), c.list);
        // At gives null for a path that does not resolve, and the next line dereferences the
        // pointer. ASSERT leaves the test function at once, so the cases after a wrong path are
        // not run.
        ASSERT_NE(list, nullptr) << c.list;
        EXPECT_EQ(GetJson(*list, text).body, c.json) << c.list << " from " << c.text;
        // An exact comparison, so even odd spacing, empty places and older keys must survive a
        // load. Each case text has to end in a line feed or be empty, because Joined puts one
        // after each line.
        EXPECT_EQ(Joined(text), c.text) << "a load writes nothing";
    }
}

// Bad words are left out of the value but stay available to the caller, in the order they were
// written. "Virus found" is reported as one word, since only the comma separates here and a blank
// inside a token belongs to it.
TEST(SeparatedLists, KeywordListReportsTheWordsItSkipped) {
    auto root = BuildListModel();
    CMyStringListT text;
    SetText(text, "<ALERTS>\n\t<ALERT LOG>\n\t\tEVENT bogus,update,Virus found,error\n\t</ALERT LOG>\n</ALERTS>\n");
    LoadModel(*root, text);
    // At returns the general node type, while the value text and the skipped words are reached
    // through the list base class. The cast gives null if the node is of another kind, hence the
    // check before use.
    auto* event = dynamic_cast<WebApi::NodeCharacterSeparatedListBase*>(At(root.get(), "alert/event"));
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->GetValueText().CStr(), "update,error");
    std::string skipped;
    for (auto* n = event->SkippedWords().head; n; n = n->next)
        skipped += std::string(n->Text()) + ";";
    EXPECT_EQ(skipped, "bogus;Virus found;");
}

// Each case starts from the same text, posts one body and checks three things in turn: the
// outcome, the whole text, and whether the changed tree equals one loaded from that text.
// Comparing the whole text also catches a write that strays into another section.
TEST(SeparatedLists, JsonChangesWriteTheGoldenText) {
    const char* kBase =
        "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
        "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
        "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
        "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
        "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n";
    struct Case {
        // Either the list itself, with an array as body, or its owning section, with an object
        // that names the list. Errors name the list in both forms, for example "allowip" when the
        // post went to remotemanager.
        const char* node;
        const char* body;
        // The parameters after the field name hold the refused value or the expected type. A
        // refused number is given as text, so 32 is reported as "32".
        const char* outcome;
        const char* text;  // the whole text afterwards; null: unchanged
        // False where tree and text may differ after an accepted post. With ["DE","de"] the text
        // holds both spellings, but a load drops the second, so a fresh tree would show only "DE".
        // With an empty country list sent through report, the text still says "country de".
        bool reloadsAsShown = true;
    } cases[] = {
        {"remotemanager/allowip", R"(["10.0.0.0/8","192.168.0.0/255.255.0.0"])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 10.0.0.0/8,192.168.0.0/255.255.0.0\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n"},
        // The elements as loaded: nothing is written, not even the spacing.
        {"remotemanager/allowip", R"(["127.0.0.1","10.0.0.0/8"])", "ok", nullptr},
        {"remotemanager/allowip", R"(["10.0.0.0/33"])",
         R"({"msg":"ValidationFailed","params":["allowip","10.0.0.0/33"]})", nullptr},
        {"remotemanager/allowip", R"([])", R"({"msg":"MandatoryFieldMissing","params":["allowip"]})", nullptr},
        {"remotemanager/allowip", R"([""])", R"({"msg":"MandatoryFieldMissing","params":["allowip"]})", nullptr},
        {"remotemanager/allowip", R"([1])", R"({"msg":"WrongInputType","params":["allowip","String"]})", nullptr},
        {"remotemanager", R"({"allowip":"10.0.0.1"})", R"({"msg":"WrongInputType","params":["allowip","Array"]})",
         nullptr},
        // An element holding the separator would come back as two.
        {"report/country", R"(["a,b"])", R"({"msg":"ValidationFailed","params":["country","a,b"]})", nullptr},
        // Two spellings of one value are both stored (the next load keeps
        // the first); an empty array empties an optional list.
        {"report/country", R"(["DE","de"])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry DE,de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n",
         false},
        {"report/country", R"([])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n"},
        // Given through the owning section, an empty list stores nothing.
        {"report", R"({"country":[]})", "ok", nullptr, false},
        {"report", R"({"days_month":[31,1]})", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 31,1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n"},
        {"report", R"({"days_month":["1"]})", R"({"msg":"WrongInputType","params":["days_month","Int"]})", nullptr},
        {"report", R"({"days_month":[32]})", R"({"msg":"ValidationFailed","params":["days_month","32"]})", nullptr},
        {"cluster/members", R"(["a.example","mail"])", "ok",
         "<CLUSTER>\n\tmembers a.example mail\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n"},
        // A listener change moves every address into the own key; the port
        // keys go, the address key stays.
        {"httpproxy/listen", R"(["10.0.0.1:8080","0.0.0.0:443"])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tlisten 10.0.0.1:8080,0.0.0.0:443\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.1\n\t\t10.0.0.2\n\t</ROUTERS>\n</WCCP>\n"},
        {"httpproxy/listen", R"(["10.0.0.1:8080","10.0.0.1:3128"])", "ok", nullptr},
        {"httpproxy/listen", R"(["8080"])", R"({"msg":"ValidationFailed","params":["listen","8080"]})", nullptr},
        // Newline lists: lines given again stay (comments too), others go,
        // new ones follow.
        {"wccp/routers", R"(["10.0.0.2","10.0.0.3"])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t\t10.0.0.2\n\t\t10.0.0.3\n\t</ROUTERS>\n</WCCP>\n"},
        {"wccp/routers", R"([])", "ok",
         "<CLUSTER>\n\tmembers a.example\n</CLUSTER>\n"
         "<REMOTEMANAGER>\n\t# who may connect\n\tALLOWIP 127.0.0.1, 10.0.0.0/8\n</REMOTEMANAGER>\n"
         "<HTTP_PROXY>\n\tHTTP_ADDR 10.0.0.1\n\tHTTP_PORT 8080\n\tHTTP_ALTERNATE_PORTS 3128\n</HTTP_PROXY>\n"
         "<AR_1>\n\tcountry de\n\tdays_month 1\n</AR_1>\n"
         "<WCCP>\n\t<ROUTERS>\n\t\t# routers\n\t</ROUTERS>\n</WCCP>\n"},
        {"wccp/routers", R"(["10.0.0.1","10.0.0.2"])", "ok", nullptr},
        {"wccp/routers", R"(["10.0.0.1","router"])", R"({"msg":"ValidationFailed","params":["routers","router"]})",
         nullptr},
        {"wccp", R"({"routers":"10.0.0.1"})", R"({"msg":"WrongInputType","params":["routers","Array"]})", nullptr},
    };
    for (const auto& c : cases) {
        auto root = BuildListModel();
        CMyStringListT text;
        SetText(text, kBase);
        LoadModel(*root, text);
        WebApi::Node* node = At(root.get(), c.node);
        ASSERT_NE(node, nullptr) << c.node;
        EXPECT_EQ(ListsPost(*node, text, c.body), c.outcome) << c.node << " " << c.body;
        // Refused posts are held to this too: their text is null, so the starting text must be
        // found unchanged.
        EXPECT_EQ(Joined(text), c.text ? c.text : kBase) << c.node << " " << c.body;
        // The model shows what the text holds.
        if (!c.reloadsAsShown) continue;
        auto fresh = BuildListModel();
        LoadModel(*fresh, text);
        // Compares the answers of the whole tree, not just of the posted node. After a refused
        // post the text is still the starting one, so this also shows that the refused values did
        // not stay in the tree.
        EXPECT_EQ(GetJson(*fresh, text).body, GetJson(*root, text).body) << c.node << " " << c.body;
    }
}

TEST(SeparatedLists, NumberedBrowserListsLoadAsPatternsAndKeepTheirNumbersUntilChanged) {
    auto root = BuildListModel();
    CMyStringListT text;
    // In msie each line has a number before its pattern, and the second pattern is quoted because
    // it holds blanks. In plain, 123 stands alone on its line, so it must be read as a pattern and
    // not as a number in front of a missing one.
    const std::string numbered =
        "<ACCESS>\n\t<BROWSER_LISTS>\n\t\t<msie>\n\t\t\t000 *MSIE*\n\t\t\t001 \"Mozilla/4.0 (compatible; MSIE 6.0)\"\n"
        "\t\t</msie>\n\t\t<plain>\n\t\t\t*Firefox*\n\t\t\t123\n\t\t</plain>\n\t</BROWSER_LISTS>\n</ACCESS>\n";
    SetText(text, numbered);
    LoadModel(*root, text);
    // The expected string needs the j delimiter: the pattern ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(GetJson(*At(root.get(), "access/browser_lists"), text).body,
              R"j({"msie":["*MSIE*","Mozilla/4.0 (compatible; MSIE 6.0)"],"plain":["*Firefox*","123"]})j");
    // The load leaves the text as it came, and so does writing the same
    // patterns back.
    EXPECT_EQ(Joined(text), numbered);
    // Only msie is named in the body. The list plain is left out and must stay as it is, so a
    // missing name does not mean removal.
    EXPECT_EQ(ListsPost(*At(root.get(), "access/browser_lists"), text,
                   R"j({"msie":["*MSIE*","Mozilla/4.0 (compatible; MSIE 6.0)"]})j"),
              "ok");
    EXPECT_EQ(Joined(text), numbered);
    // A change writes the list as bare patterns.
    EXPECT_EQ(ListsPost(*At(root.get(), "access/browser_lists"), text, R"({"msie":["*MSIE*","*Trident*"]})"), "ok");
    // The unchanged first pattern loses its number as well: "000 *MSIE*" becomes "*MSIE*", so the
    // change rewrites the list instead of adding one line. The list that was not posted keeps its
    // lines.
    EXPECT_EQ(Joined(text),
              "<ACCESS>\n\t<BROWSER_LISTS>\n\t\t<msie>\n\t\t\t*MSIE*\n\t\t\t*Trident*\n"
              "\t\t</msie>\n\t\t<plain>\n\t\t\t*Firefox*\n\t\t\t123\n\t\t</plain>\n\t</BROWSER_LISTS>\n</ACCESS>\n");
}

// A file list entry comes back from JSON as the mask and "=any".
TEST(SeparatedLists, FileListEntriesAreWrittenWithTheirType) {
    auto root = BuildListModel();
    CMyStringListT text;
    SetText(text, "<ACCESS>\n\t<file_list>\n\t\tbad.exe=any\n\t\t*.pdf=exe\n\t</file_list>\n</ACCESS>\n");
    LoadModel(*root, text);
    // JSON carries only the masks, so the type after the equals sign cannot come back. *.pdf was
    // loaded with "=exe" and is written as "=any" although its mask did not change, and bad.exe
    // goes because it is not given again.
    EXPECT_EQ(ListsPost(*At(root.get(), "access/file_list"), text, R"(["*.pdf","new.com"])"), "ok");
    EXPECT_EQ(Joined(text), "<ACCESS>\n\t<file_list>\n\t\t*.pdf=any\n\t\tnew.com=any\n\t</file_list>\n</ACCESS>\n");
}
