/*
 * Checks that the lists of the built-in default configuration can be read as JSON and posted back
 * without changing one byte of the text. A hand-built tree of nodes stands in for the full model;
 * it is loaded from the default text first, and only then are its lists gathered and sent through
 * the round trip. That loop shares one tree and one text, so each list starts from what the list
 * before it left. A table of expected JSON at the end pins down what some of the nodes really
 * hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiErrors.h"
#include "ListSchema.h"
#include "config/DefaultConfig.h"

using namespace webapi_test;
using WebApi::NodeCommaSeparatedList;

namespace {

// Clears the required flag and hands back the typed pointer, so that a caller can chain SetKey
// onto it.
template <class T>
T* OptionalList(WebApi::Node* parent, const char* name) {
    auto* list = AddChild<T>(parent, name);
    list->SetRequired(false);
    return list;
}

using Listener = WebApi::NodeCommaSeparatedList_Listener<CMIpWithPort>;

// A report definition with the flag lists of its filter, all kept in the
// one key "flag".
class TestReport : public WebApi::NodeObject {
public:
    TestReport() {
        auto* filter = ConfModel::AddChild<WebApi::NodeContainer>(this, "filter");
        // The three lists split the words of one key among them: for SMTP_Overview smtp_details
        // shows five words while blocked shows []. Posting one list must therefore keep the words
        // that belong to the others, which the comparison of the whole text checks.
        OptionalList<NodeCommaSeparatedList<CMReportHttpFilterDetail>>(filter, "http_details")->SetKey("flag");
        OptionalList<NodeCommaSeparatedList<CMReportSmtpFilterDetail>>(filter, "smtp_details")->SetKey("flag");
        OptionalList<NodeCommaSeparatedList<CMReportFilterBlocked>>(filter, "blocked")->SetKey("flag");
    }
};

class TestScanSetting : public WebApi::NodeObject {
public:
    TestScanSetting() {
        auto* filter = ConfModel::AddChild<CMAttachmentFilter>(this, "attachmentfilter");
        OptionalList<NodeCommaSeparatedList<CMFileName>>(filter, "listwhite");
        OptionalList<NodeCommaSeparatedList<CMFileName>>(filter, "listblack");
    }
};

class TestForm : public CMDataCollectorForm {
public:
    TestForm() { ConfModel::AddChild<WebApi::NodeObjectListOfValues<LineEntry>>(this, "fields"); }
};

class TestAlert : public WebApi::NodeObject {
public:
    TestAlert() { OptionalList<NodeCommaSeparatedList<CMAlertEventFlags>>(this, "event"); }
};

class TestAutoreporting : public WebApi::NodeObject {
public:
    TestAutoreporting() {
        OptionalList<NodeCommaSeparatedList<CMDaysOfMonth>>(this, "days_month");
        OptionalList<NodeCommaSeparatedList<CMEmailAddress>>(this, "email");
    }
};

// name is the step used in paths for At, section the key in the text. They differ for
// webapiserver, kept under WEBAPI_SERVER, and are the same for the proxies. CMFTPProxy serves as
// the node class for all of them, whatever the protocol.
void AddListener(WebApi::Node* root, const char* name, const char* section) {
    auto* proxy = AddChild<CMFTPProxy>(root, name);
    proxy->SetKey(section);
    AddChild<Listener>(proxy, "listen");
}

// Every list of the factory configuration, at its place in the text.
std::unique_ptr<CMConfig> BuildDefaultListModel() {
    // The base model must already hold smtp, smtp/scansettings, access and remotemanager: they are
    // looked up below and used without a null check.
    auto root = BuildObjectListModel();
    auto* cluster = AddChild<CMCluster>(root.get(), "cluster");
    OptionalList<WebApi::NodeBlankSeparatedList<CMIpOrHostname>>(cluster, "members");

    auto* reports = AddChild<WebApi::NodeContainer>(root.get(), "reports");
    AddChild<WebApi::NodeObjectListOfSections<TestReport>>(reports, "http_reports")->SetKey("");
    auto* autoreporting = AddChild<WebApi::NodeObjectListOfSections<TestAutoreporting>>(root.get(), "autoreporting");
    autoreporting->SetKey("AUTOREPORTING");

    auto* internet = AddChild<Bare<CMInternet>>(root.get(), "internet");
    internet->BindConfig();
    AddChild<WebApi::NodeNewlineSeparatedList<CMString>>(internet, "excludedomains");

    AddListener(root.get(), "webapiserver", "WEBAPI_SERVER");
    for (const char* section : {"HTTP_PROXY", "FTP_PROXY", "POP3_PROXY", "IMAP_PROXY", "NNTP_PROXY", "SMTP_PROXY"})
        AddListener(root.get(), section, section);

    auto* smtp = dynamic_cast<WebApi::NodeContainer*>(At(root.get(), "smtp"));
    auto* receive = AddChild<CMReceive>(smtp, "receive");
    auto* greylist = AddChild<CMGreylist>(receive, "greylist");
    AddChild<WebApi::NodeNewlineSeparatedList<CMIgnoreRule>>(greylist, "ignore");
    AddChild<WebApi::NodeObjectListOfValues<LineEntry>>(smtp, "routes");
    auto* scans = dynamic_cast<WebApi::NodeContainer*>(At(root.get(), "smtp/scansettings"));
    // Removal goes by position: a child put ahead of this one in the base model would be taken out
    // in its place.
    scans->RemoveChildAt(0);
    // The list bears the same name as its container, hence the doubled step in
    // smtp/scansettings/scansettings/example.
    AddChild<WebApi::NodeObjectListOfSections<TestScanSetting>>(scans, "scansettings")->SetKey("");

    auto* access = At(root.get(), "access");
    auto* lockpage = AddChild<CMLockPage>(access, "lockpage");
    auto* datacollector = AddChild<CMDataCollector>(lockpage, "datacollector");
    AddChild<WebApi::NodeObjectListOfSections<TestForm>>(datacollector, "forms");

    auto* wccp = AddChild<CMWCCP>(root.get(), "wccp");
    OptionalList<WebApi::NodeNewlineSeparatedList<CMIpAddress>>(wccp, "routers");

    auto* remote = At(root.get(), "remotemanager");
    OptionalList<NodeCommaSeparatedList<CMSubnet>>(remote, "allowip");

    AddChild<WebApi::NodeObjectListOfSections<TestAlert>>(root.get(), "alerts")->SetProtectedNames("ALERT LOG");
    return root;
}

// A list class derived from neither base is skipped by the round trip without any failure.
bool IsList(WebApi::Node* node) {
    return dynamic_cast<WebApi::NodeObjectListOfUnsortedValues*>(node) != nullptr ||
           dynamic_cast<WebApi::NodeObjectListBase*>(node) != nullptr;
}

// Every list node below node, outer ones first.
void CollectLists(WebApi::Node* node, const std::string& path, std::vector<std::pair<std::string, WebApi::Node*>>& out) {
    // Recursion goes on below a list as well, so lists nested in lists are gathered too. Paths
    // start with a slash because the first call passes an empty path. The pointers in out own
    // nothing and hold only while the tree keeps those nodes.
    for (u64 i = 0; i < node->ChildCount(); ++i) {
        WebApi::Node* child = node->ChildAt(i);
        std::string childPath = path + "/" + const_cast<FString_G&>(child->Name()).CStr();
        if (IsList(child)) out.emplace_back(childPath, child);
        CollectLists(child, childPath, out);
    }
}

// The explicit length takes in the whole array, where a plain C string would end at the first NUL.
std::string DefaultText() { return std::string(g_defaultConfigText, g_defaultConfigLength); }

}  // namespace

TEST(DefaultRoundTrip, EveryListLoadsAndWritesBackTheSameBytes) {
    auto root = BuildDefaultListModel();
    CMyStringListT text;
    SetText(text, DefaultText());
    // The baseline is the text as Joined gives it after SetText, not the raw default, so a
    // difference made by that splitting and joining alone would not show here.
    const std::string original = Joined(text);
    LoadModel(*root, text);
    // The load changes nothing, numbered browser-list lines included.
    ASSERT_EQ(Joined(text), original);

    std::vector<std::pair<std::string, WebApi::Node*>> lists;
    CollectLists(root.get(), "", lists);
    for (const auto& [path, list] : lists) {
        std::string json = GetJson(*list, text).body;
        // The outcome is checked apart from the bytes, since a refused post could leave the text
        // untouched and pass the next comparison.
        EXPECT_EQ(Outcome([&] { PostJson(*list, text, json); }), "ok") << path << " " << json;
        // A failure here does not stop the loop, and the altered text is carried on, so later
        // lists may fail as well; the first path reported is the one to look at.
        EXPECT_EQ(Joined(text), original) << path << " " << json;
        EXPECT_EQ(GetJson(*list, text).body, json) << path;
    }
    // What the lists hold, so that an empty load cannot pass for a round trip.
    struct Shown {
        // Written without the leading slash that CollectLists puts on its paths.
        const char* path;
        // Compared as a plain string, so the order of keys and items and the spacing count.
        const char* json;
    } shown[] = {
        {"webapiserver/listen", R"(["0.0.0.0:443"])"},
        {"HTTP_PROXY/listen", R"(["0.0.0.0:8080"])"},
        {"FTP_PROXY/listen", R"(["0.0.0.0:2100"])"},
        {"SMTP_PROXY/listen", R"(["0.0.0.0:25"])"},
        {"alerts", R"({"ALERT LOG":{"event":["update","virusfound","lowdiskspace"]}})"},
        {"reports/http_reports/HTTP_Overview/filter/http_details",
         R"(["notinfected","infected","url","urlcat","country","continent","contenttype","permissionset","transferlimit"])"},
        {"reports/http_reports/SMTP_Overview/filter/smtp_details", R"(["spf","grey","spam","pspam","ham"])"},
        {"reports/http_reports/SMTP_Overview/filter/blocked", "[]"},
        {"access/browser_lists",
         R"j({"msie":["*MSIE*"],"msie_6.0_xpsp2":["Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)"]})j"},
        {"access/lockpage/datacollector/forms/form1/fields",
         R"({"000":{"value":"name \"Name\" mandatory"},"001":{"value":"phone \"Phone number\""}})"},
        {"access/networks/rules/003", R"({"value":"192.168.0.0/16 allow set permission_all","permission_set":"permission_all"})"},
        {"remotemanager/users", R"({"ROOT":{"rights":"read,write","allowip":["127.0.0.1"]}})"},
        {"smtp/scansettings/scansettings/example/attachmentfilter", R"({"listwhite":[],"listblack":[]})"},
    };
    for (const auto& s : shown) {
        WebApi::Node* node = At(root.get(), s.path);
        // A missing node ends the test here, because the next line dereferences it.
        ASSERT_NE(node, nullptr) << s.path;
        EXPECT_EQ(GetJson(*node, text).body, s.json) << s.path;
    }
}
