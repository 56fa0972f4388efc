// The authenticating network rules with the real authenticators, bound as
// the service binds them: a configuration load reads vxpasswd and the LDAP
// settings, then requests with credentials are evaluated.

#include <gtest/gtest.h>

#include <string>

#include "AccessTestSupport.h"
#include "AuthTestSupport.h"
#include "access/auth/AccessAuthenticators.h"
#include "access/auth/Authenticators.h"
#include "access/build/AccessControl.h"
#include "config/ConfigLoadHooks.h"
#include "config/ConfigTestSupport.h"
#include "streams/FileTestUtil.h"
#include "service/main/StartupBindings.h"
#include "support/SlapdServer.h"

namespace {

using acltest::Request;
using acltest::Session;

const char kAccess[] = R"(<ACCESS>
<PERMISSIONS>
<user_anna>
</user_anna>
<user_guest>
password guest-pw
</user_guest>
<user_gina>
password =Z2luYS1wdw==
</user_gina>
<grp_admins>
</grp_admins>
<grp_staff>
</grp_staff>
</PERMISSIONS>
<NETWORKS>
000 10.0.0.0/8 allow auth proxy user_%u
001 10.0.0.0/8 deny
002 172.16.0.0/12 allow auth proxy_optional user_%u
003 172.16.0.0/12 allow set grp_staff
004 192.168.0.0/16 allow auth ldap grp_%g
<LDAP>
authldapurl @URL@/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)
authldapbinddn cn=service,dc=example,dc=com
authldapbindpassword svc-secret
</LDAP>
</NETWORKS>
</ACCESS>
)";

class AuthenticatingRulesTest : public configtest::InstallDirTest {
protected:
    // One directory server serves the whole suite. It may fail to start, and server is then null;
    // SetUp and the LDAP test both allow for that.
    static void SetUpTestSuite() {
        SuiteSlapd::Start(false);
    }
    static void TearDownTestSuite() { SuiteSlapd::Stop(); }

    void SetUp() override {
        configtest::InstallDirTest::SetUp();
        acltest::PublishTestTables();
        const std::string builtIn = acltest::SourceRoot() + "/access/messages/";
        AccessControl::SetMessageDirectories("conf/messages/", builtIn.c_str());
        g_responseFileLoader.load = &acltest::LoadResponse;
        g_responseFileLoader.release = &acltest::ReleaseResponse;
        g_configLoadHooks.initAccessControl = &InitAccessControl;
        // The service's start-up step, as main runs it.
        ASSERT_NE(g_startupBindings.bindAuthenticators, nullptr);
        // Has to run before manager.Update(), because the load reaches vxpasswd and the LDAP
        // settings through what is bound here.
        RunStartupBindings();
        ASSERT_NE(g_configLoadHooks.reloadAuthenticators, nullptr);

        // The file must be in place before the load reads it. The name is stored as "Anna" while
        // the cases log in as "anna" and "ANNA", so both the lookup and the %u in user_%u have to
        // ignore the case given.
        WriteConf("vxpasswd", "Anna:" + authtest::Sha1Hex("file-pw") + "\r\n");
        std::string text = kAccess;
        // Without a server the URL names a port where no directory is expected, which still lets
        // the configuration load, so the proxy test runs on machines without slapd.
        const std::string url = SuiteSlapd::server != nullptr ? SuiteSlapd::server->Url() : "ldap://127.0.0.1:1";
        text.replace(text.find("@URL@"), 5, url);
        WriteMain(text);
        manager.Update();
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    }
    void TearDown() override {
        // The authenticators are held in a global, so it goes back to its default value; otherwise
        // those bound for this test would stay in force for later tests in the same process.
        g_accessAuthenticators = AccessAuthenticators();
        configtest::InstallDirTest::TearDown();
    }

    // In these tables verdict 1 is an allow and 2 a deny. The set is compared for these two only,
    // and a deny expects it empty; with kAskCredentials it is ignored.
    struct Case {
        const char* client;
        const char* user;
        const char* password;
        i32 verdict;
        const char* set;
    };
    // Each case gets its own Request and Session, so no credentials carry over from the case
    // before. The checks do not stop the loop, and the trace tells which case failed.
    void Run(const Case* cases, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + c.client + " " + c.user + "/" + c.password);
            Request q;
            q.client = c.client;
            q.user = c.user;
            q.password = c.password;
            Session s(q);
            EXPECT_EQ(s.Run(), c.verdict);
            if (c.verdict == 1 || c.verdict == 2) {
                EXPECT_EQ(s.PermissionSetName(), c.set);
            }
            if (c.verdict == kAskCredentials) {
                EXPECT_STREQ(s.context.challengeScheme, "Basic");
            }
        }
    }

};

TEST_F(AuthenticatingRulesTest, ProxyRulesCheckTheInternalUsers) {
    const Case cases[] = {
        {"10.0.0.1", "", "", kAskCredentials, ""},
        {"10.0.0.1", "anna", "file-pw", 1, "user_anna"},
        {"10.0.0.1", "ANNA", "file-pw", 1, "user_anna"},
        {"10.0.0.1", "anna", "wrong", 2, ""},            // next rule denies
        {"10.0.0.1", "carol", "file-pw", 2, ""},         // no permission set user_carol
        {"10.0.0.1", "guest", "guest-pw", 1, "user_guest"},  // the set's password
        {"10.0.0.1", "guest", "other", 2, ""},
        {"10.0.0.1", "gina", "gina-pw", 1, "user_gina"},  // the set's password given in Base64
        {"172.16.0.1", "", "", 1, "grp_staff"},          // optional: goes on without credentials
        {"172.16.0.1", "anna", "file-pw", 1, "user_anna"},
        {"172.16.0.1", "anna", "wrong", 1, "grp_staff"},
    };
    Run(cases, sizeof cases / sizeof cases[0]);

    // Users admitted by a set's password stay out of vxpasswd, and a user
    // removed from it is refused after the next load.
    const std::string file = filetest::ReadFile(Conf("vxpasswd"));
    // Has to follow Run, since guest was admitted there by the password of the permission set.
    EXPECT_EQ(file.find("guest"), std::string::npos) << file;
    // The file is emptied, not deleted: a load without a file keeps the users already in the
    // table, and anna would still get in.
    WriteConf("vxpasswd", "");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    const Case after[] = {{"10.0.0.1", "anna", "file-pw", 2, ""}};
    Run(after, 1);
}

// Unlike the proxy rules, a failed login at rule 004 asks again instead of going on to the next
// rule. For anna, %g is filled from her directory groups and gives grp_admins.
TEST_F(AuthenticatingRulesTest, LdapRulesUseTheDirectoryGroups) {
    if (SuiteSlapd::server == nullptr)
        GTEST_SKIP() << "no directory server: " << SuiteSlapd::why;
    // The names "*)(" and "an*" contain characters with a meaning in LDAP filters. Put into the
    // search unescaped, "an*" would find anna, and her correct password would then log in.
    const Case cases[] = {
        {"192.168.1.5", "", "", kAskCredentials, ""},
        {"192.168.1.5", "anna", "anna-pw", 1, "grp_admins"},
        {"192.168.1.5", "anna", "wrong", kAskCredentials, ""},
        {"192.168.1.5", "twin", "twin-pw", kAskCredentials, ""},
        {"192.168.1.5", "*)(", "anna-pw", kAskCredentials, ""},
        {"192.168.1.5", "an*", "anna-pw", kAskCredentials, ""},
        // No groups: no grp_ set matches, the final rule denies.
        {"192.168.1.5", "ben", "ben-pw", 2, ""},
    };
    Run(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
