// Building the graph: entry order, shared objects, the leak check, response
// texts, and the configuration load that keeps the previous snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AccessTestSupport.h"
#include "access/build/AccessControl.h"
#include "config/ConfigLoadHooks.h"
#include "config/ConfigTestSupport.h"

namespace {

using acltest::Graph;
using acltest::Request;
using acltest::Session;

TEST(AccessBuildTest, MissingAccessSection) {
    Graph g("<OTHER>\n</OTHER>\n", true);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, "Access-section not found in config-file");
}

TEST(AccessBuildTest, AccessWithoutNetworksDeniesEveryone) {
    Graph g("<PERMISSIONS>\n<a>\n</a>\n</PERMISSIONS>\n");
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    for (const char* client : {"10.0.0.1", "127.0.0.1", "192.168.1.1"}) {
        Request q;
        q.client = client;
        Session s(q);
        EXPECT_EQ(s.Run(), 2) << client;
        EXPECT_EQ(s.PermissionSetName(), "") << client;
    }
}

// Entries run in name order without regard to case; bare lines (names
// without values) are entries too.
TEST(AccessBuildTest, EntryOrder) {
    Graph g(R"(
<URL_LISTS>
	<bare>
		www.example.com
		www.example.org
	</bare>
</URL_LISTS>
<PERMISSIONS>
	<p>
		<URLS>
			c deny all
			002 allow url www.example.com
			B deny url www.example.net
			a allow url www.example.net
			003 deny urllist bare
		</URLS>
	</p>
</PERMISSIONS>
<NETWORKS>
	000 0.0.0.0/0 allow set p
</NETWORKS>
)");
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    struct Case {
        const char* url;
        i32 verdict;
    };
    const Case cases[] = {{"http://www.example.com/", 1}, {"http://www.example.org/", 2}, {"http://www.example.net/", 1},
                          {"http://other.test/", 2}};
    for (const Case& c : cases) {
        Request q;
        q.url = c.url;
        Session s(q);
        EXPECT_EQ(s.Run(), c.verdict) << c.url;
    }
}

// A list is read by its first entry: all numbered (read by their values)
// or all bare (read by their names). An entry written the other way would
// be dropped or read as its number while it reads as an entry in the
// file: the access configuration is refused naming it. A number alone
// stays an empty entry.
TEST(AccessBuildTest, AListMixingNumberedAndBareEntriesIsRefused) {
    struct Case {
        const char* name;
        const char* lists;
        const char* error;  // null: built
    };
    const Case cases[] = {
        {"a bare line added to a numbered list", "<URL_LISTS>\n<t1>\n000 a.example\nb.example\n</t1>\n</URL_LISTS>\n",
         "Entry 'b.example' has no number while the entries before it are numbered (specified via option "
         "'access/URL_LISTS/t1/b.example')"},
        {"a numbered line in a bare list", "<URL_LISTS>\n<t1>\n*.example\n000 b.example\n</t1>\n</URL_LISTS>\n",
         "Entry '000 b.example' is numbered while the entries before it are not (specified via option "
         "'access/URL_LISTS/t1/000')"},
        {"a number without a value", "<URL_LISTS>\n<t1>\n000 a.example\n001\n</t1>\n</URL_LISTS>\n", nullptr},
    };
    for (const Case& c : cases) {
        Graph g(std::string(c.lists) + "<PERMISSIONS>\n<p>\n<URLS>\n000 deny urllist t1\n</URLS>\n</p>\n"
                                       "</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n");
        if (c.error == nullptr) {
            EXPECT_TRUE(g.ok) << c.name << ": " << g.error;
        } else {
            EXPECT_FALSE(g.ok) << c.name;
            EXPECT_EQ(g.error, c.error) << c.name;
        }
    }
}

// A list referred to by many rules is built once; destroying the graph
// frees every node once and the live counter returns to its baseline.
TEST(AccessBuildTest, SharedListBuiltAndFreedOnce) {
    std::string rules;
    for (int i = 0; i < 10; ++i)
        rules += "00" + std::to_string(i) + " deny urllist big\n";
    std::string list;
    for (int i = 0; i < 100; ++i)
        list += std::to_string(1000 + i) + " host" + std::to_string(i) + ".example.com\n";
    const std::string text = "<URL_LISTS>\n<big>\n" + list + "</big>\n</URL_LISTS>\n<PERMISSIONS>\n<p>\n<URLS>\n" +
                             rules + "</URLS>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n";
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    {
        Graph g(text);
        ASSERT_TRUE(g.ok) << g.error;
        // 100 entries + end of list, 10 checks, 2 outcomes, the set, the
        // final allow check, its outcomes, the rule (mask, action), the
        // implicit deny rule (mask, action), the root.
        const i32 nodes = FAccessControl::ACLobject::GetLiveCount() - baseline;
        EXPECT_EQ(nodes, 101 + 10 + 2 + 1 + 1 + 2 + 2 + 2 + 1);
        g.Install();
        Request q;
        q.url = "http://host42.example.com/";
        Session s(q);
        EXPECT_EQ(s.Run(), 2);
    }
    EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
}

// Response texts: a brand directory without a kind falls back to the
// built-in one; a kind found nowhere fails with the file's message.
TEST(AccessBuildTest, BrandTextsFallBack) {
    char pattern[] = "/tmp/vxbrand_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/brands/Acme");
    std::ofstream(root + "/brands/Acme/urlblocked.html") << "HTTP/1.1 403 Acme\r\n\r\nAcme says no\n";

    acltest::PublishTestTables();
    {
        Graph g("<PERMISSIONS>\n<a>\n</a>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set a\n</NETWORKS>\n");
        ASSERT_TRUE(g.ok);
    }
    const std::string builtIn = acltest::SourceRoot() + "/access/messages/";
    AccessControl::SetMessageDirectories((root + "/brands").c_str(), builtIn.c_str());
    try {
        AccessControl part;
        const ResponseTextSet* acme = part.GetTextSet("acme");
        ASSERT_NE(acme, nullptr);
        EXPECT_EQ(acme->directory.Length() > 0, true);
        EXPECT_NE(std::string(reinterpret_cast<const char*>(acme->directory.Data())).find("/Acme/"), std::string::npos);
        ASSERT_NE(acme->files[kRespUrlBlocked], nullptr);
        ASSERT_NE(acme->files[kRespGeneric], nullptr);
        EXPECT_NE(acme->files[kRespUrlBlocked], part.defaultTexts->files[kRespUrlBlocked]);
        EXPECT_EQ(part.GetTextSet("ACME"), acme);  // one set per brand
        EXPECT_STREQ(acme->GetString("VSCAN_FOUND", ""), "Virus found");
    } catch (FAccessControl::ConstructError& e) {
        ADD_FAILURE() << e.GetText();
    } catch (FAccessControl::ParseError& e) {
        ADD_FAILURE() << e.GetText();
    }
    // The built-in directory without "generic.html": the load fails.
    std::filesystem::create_directories(root + "/image");
    for (const auto& entry : std::filesystem::directory_iterator(builtIn))
        if (entry.path().filename() != "generic.html")
            std::filesystem::copy(entry.path(), root + "/image/" + entry.path().filename().string());
    AccessControl::SetMessageDirectories((root + "/brands").c_str(), (root + "/image").c_str());
    try {
        AccessControl part;
        ADD_FAILURE() << "loaded without generic.html";
    } catch (FAccessControl::ConstructError& e) {
        EXPECT_NE(std::string(e.GetText()).find("generic.html': Failed to open"), std::string::npos) << e.GetText();
    }
    // A string table that does not parse is reported, the next one tried.
    std::filesystem::copy(builtIn + "generic.html", root + "/image/generic.html");
    std::ofstream(root + "/brands/Acme/strings.ini") << "<BROKEN\n";
    {
        AccessControl part;
        EXPECT_STREQ(part.GetTextSet("acme")->GetString("VSCAN_FOUND", ""), "Virus found");
    }
    {
        AccessControl part;
        std::filesystem::remove(root + "/image/strings.ini");
        try {
            part.GetTextSet("acme");
            ADD_FAILURE() << "loaded without a string table";
        } catch (FAccessControl::ParseError& e) {
            EXPECT_EQ(std::string(e.GetText()), "Parsing string-table '" + root + "/brands/Acme/strings.ini' failed\n" +
                                                    "Failed to load string-table");
        }
    }
    try {
        AccessControl part;
        ADD_FAILURE() << "loaded without a string table";
    } catch (FAccessControl::ConstructError& e) {
        EXPECT_STREQ(e.GetText(), "Failed to load string-table");
    }
    std::filesystem::remove_all(root);
}

class AccessLoadTest : public configtest::InstallDirTest {};

// Through the configuration manager: a main file without the access
// section fails, and the previous snapshot stays in force.
TEST_F(AccessLoadTest, FailedLoadKeepsPreviousSnapshot) {
    const std::string builtIn = acltest::SourceRoot() + "/access/messages/";
    AccessControl::SetMessageDirectories("conf/messages/", builtIn.c_str());
    g_responseFileLoader.load = &acltest::LoadResponse;
    g_responseFileLoader.release = &acltest::ReleaseResponse;
    configtest::CountingManager manager;
    manager.SetConfigDirectory((dir + "/conf/").c_str());
    g_configLoadHooks.initAccessControl = &InitAccessControl;

    WriteMain("gen first\n<ACCESS>\n<PERMISSIONS>\n<a>\n</a>\n</PERMISSIONS>\n<NETWORKS>\n000 10.0.0.0/8 allow set a\n"
              "</NETWORKS>\n</ACCESS>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();

    WriteMain("gen second\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_NE(std::string(manager.GetMessageText()).find("Access-section not found in config-file"), std::string::npos)
        << manager.GetMessageText();
    EXPECT_EQ(Current("gen"), "first");

    Request q;
    q.client = "10.1.1.1";
    Session s(q);
    EXPECT_EQ(s.Run(), 1);
    EXPECT_EQ(s.PermissionSetName(), "a");
}

}  // namespace

namespace {

// Reloading frees the previous graph: the live-node counter stays where
// one graph puts it.
TEST_F(AccessLoadTest, ReloadFreesThePreviousGraph) {
    const std::string builtIn = acltest::SourceRoot() + "/access/messages/";
    AccessControl::SetMessageDirectories("conf/messages/", builtIn.c_str());
    configtest::CountingManager manager;
    manager.SetConfigDirectory((dir + "/conf/").c_str());
    g_configLoadHooks.initAccessControl = &InitAccessControl;
    WriteMain("<ACCESS>\n<URL_LISTS>\n<l>\n000 a.test\n001 .b.test\n</l>\n</URL_LISTS>\n<PERMISSIONS>\n<a>\n<URLS>\n"
              "000 deny urllist l\n001 allow urllist l\n</URLS>\n</a>\n</PERMISSIONS>\n<NETWORKS>\n"
              "000 10.0.0.0/8 allow set a\n001 11.0.0.0/8 allow set a\n</NETWORKS>\n</ACCESS>\n");
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    const i32 oneGraph = FAccessControl::ACLobject::GetLiveCount() - baseline;
    EXPECT_GT(oneGraph, 0);
    for (int i = 0; i < 3; ++i) {
        manager.Update();
        ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
        EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount() - baseline, oneGraph);
    }
    ConfigSnapshot::SetCurrent(nullptr);
    EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
}

}  // namespace
