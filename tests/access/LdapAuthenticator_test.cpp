// The LDAP authenticator against a real slapd on 127.0.0.1: settings from
// the configuration, groups, refusals without log lines, the reasons of a
// failed reload, security identifiers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "access/auth/Authenticators.h"
#include "access/auth/LdapAuthenticator.h"
#include "access/auth/SidText.h"
#include "core/strings/FString.h"
#include "net/ldap/LdapLibrary.h"
#include "streams/CfgTreeSupport.h"
#include "support/ListText.h"
#include "support/SlapdServer.h"

namespace {

// A binary SID is a revision byte, a count of sub-authorities, a six-byte big-endian authority and
// then four-byte little-endian sub-authorities. In the first case the last group e9 03 00 00 reads
// as 0x3e9, hence 1001, while the third case reads its authority the other way round, as
// 0x010203040506.
TEST(SidTextTest, FormatsBinarySids) {
    struct Case {
        std::vector<u8> bytes;
        const char* text;  // null: no SID
    };
    const Case cases[] = {
        {{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xe9, 3, 0, 0}, "S-1-5-21-1-2-3-1001"},
        {{1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, "S-1-5-18"},
        {{1, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, "S-1-1108152157446"},
        // Ten sub-authorities: the first eight are written.
        {{1, 10, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,
          7, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 9, 0, 0, 0, 10, 0, 0, 0},
         "S-1-5-1-2-3-4-5-6-7-4294967295"},
        {{2, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, nullptr},  // another revision
        {{1, 2, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, nullptr},  // shorter than announced
        {{1, 0, 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        FString_G text;
        // The preset text shows that a refused SID leaves the caller's string as it was, so a
        // result is written after the whole input has been accepted.
        text.SetCStr("unchanged");
        const bool ok = FormatSidText(c.bytes.data(), static_cast<u32>(c.bytes.size()), text);
        EXPECT_EQ(ok, c.text != nullptr) << (c.text != nullptr ? c.text : "no SID");
        EXPECT_EQ(FStringText(text), c.text != nullptr ? c.text : "unchanged");
    }
}

// One directory server serves the whole suite, while each test gets its own log directory and its
// own authenticator, so settings and log lines do not carry over from test to test.
class LdapAuthenticatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SuiteSlapd::Start(false);
        // The SID tests need the library's function pointers, so they are loaded once here, before
        // the first authenticator takes a reference to the library.
        FAuthentication::GetSidLibrary().Load(true);
    }
    static void TearDownTestSuite() { SuiteSlapd::Stop(); }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, which matters because GroupUrl
        // dereferences the server pointer without a check.
        if (SuiteSlapd::server == nullptr)
            GTEST_SKIP() << "no directory server: " << SuiteSlapd::why;
    }

    // Applies an "access/networks/ldap" section with these keys.
    void Configure(const std::string& url, const std::string& bindDn = SlapdServer::kServiceDn,
                   const std::string& bindPassword = SlapdServer::kServicePassword) {
        CCfgTree tree;
        // A failing ASSERT leaves just this helper, not the calling test; the test then goes on
        // with whatever settings ldap had before.
        ASSERT_TRUE(LoadCfg(&tree, "<ACCESS>\n<NETWORKS>\n<LDAP>\nauthldapurl " + url + "\nauthldapbinddn " + bindDn +
                                       "\nauthldapbindpassword " + bindPassword + "\n</LDAP>\n</NETWORKS>\n</ACCESS>\n"));
        // The tree dies when this helper returns, so ldap may not rely on pointers into it after
        // Apply.
        ldap.Apply(&tree);
    }
    std::string GroupUrl() const {
        // The parts between the question marks are the attributes to fetch, the scope (here the
        // whole subtree) and the filter. The groups expected by the tests depend on memberOf being
        // in the attribute list.
        return SuiteSlapd::server->Url() + "/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)";
    }

    // The credentials are local to the call, and Authenticate may replace the user name in them
    // with a SID. userAfter carries that name out, on failure as well as on success.
    bool Authenticate(const char* user, const char* password, FAuthentication::Result& result, bool useSid = false,
                      std::string* userAfter = nullptr) {
        FAuthentication::Credentials credentials;
        credentials.user.SetCStr(user);
        credentials.password.SetCStr(password);
        credentials.useSid = useSid;
        const bool ok = ldap.Authenticate(credentials, result);
        if (userAfter != nullptr)
            *userAfter = FStringText(credentials.user);
        return ok;
    }

    // Declared before ldap, so the log is in place before the authenticator is built and outlives
    // it.
    authtest::TempDirWithLog temp;
    FAuthentication::LDAP ldap{FAuthentication::GetSidLibrary()};
};

TEST_F(LdapAuthenticatorTest, ChecksPasswordsAndReturnsGroups) {
    Configure(GroupUrl());
    ASSERT_TRUE(ldap.IsReady());
    struct Case {
        const char* user;
        const char* password;
        bool ok;
        u32 status;
        std::vector<std::string> groups;
    };
    // Ben has no groups and still succeeds, so an empty list is no failure. The names with *, (
    // and ) would change the search if they were put into the filter as they stand: "an*)(uid=*"
    // would turn one condition into two and could find anna, whose real password is given. They
    // must be taken literally and end like an unknown user.
    const Case cases[] = {
        {"anna", "anna-pw", true, 0, {"admins", "staff"}},
        {"ben", "ben-pw", true, 0, {}},
        {"anna", "Wrong-Secret-7", false, 3, {}},
        {"twin", "twin-pw", false, 3, {}},
        {"an*)(uid=*", "anna-pw", false, 3, {}},
        {"*)(", "anna-pw", false, 3, {}},
        {"nobody", "Wrong-Secret-7", false, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        FAuthentication::Result result;
        // 99 is not an expected status, so both 0 and 3 must have been written by the call.
        result.status = 99;
        EXPECT_EQ(Authenticate(c.user, c.password, result), c.ok);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(ListItems(result.values), c.groups);
    }
    // An empty password is refused before anything is sent.
    FAuthentication::Result result;
    result.status = 99;
    EXPECT_FALSE(Authenticate("anna", "", result));
    // The status still holds 99, which tells this early refusal apart from a refusal by the
    // directory, which gives 3.
    EXPECT_EQ(result.status, 99u);
    // Wrong passwords, unknown and duplicate users leave no log line.
    EXPECT_EQ(temp.Log(), "");
}

TEST_F(LdapAuthenticatorTest, OtherDirectoryErrorsAreLoggedWithoutPasswords) {
    // Here the service account's own password is wrong, so the error arises before the user's
    // password can matter. The caller sees the same status 3 as for a mistyped password; the log
    // line is what makes the difference visible.
    Configure(GroupUrl(), SlapdServer::kServiceDn, "Bad-Service-Secret");
    FAuthentication::Result result;
    EXPECT_FALSE(Authenticate("anna", "Anna-Secret-3", result));
    EXPECT_EQ(result.status, 3u);
    const std::string log = temp.Log();
    EXPECT_NE(log.find("LDAP-Authentication failed, uiErr=49, message \"Invalid credentials\""), std::string::npos)
        << log;
    // Both the service password and the user's password contain "Secret", so one search covers the
    // two of them.
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
}

TEST_F(LdapAuthenticatorTest, AFailedReloadIsReportedOnceAtTheNextAttempt) {
    struct Case {
        const char* config;
        const char* reason;
    };
    const Case cases[] = {
        {"<ACCESS>\n<NETWORKS>\n</NETWORKS>\n</ACCESS>\n", "Config-section ACCESS/NETWORKS/LDAP does not exist"},
        {"<ACCESS>\n<NETWORKS>\n<LDAP>\nauthldapurl ldap://127.0.0.1/\n</LDAP>\n</NETWORKS>\n</ACCESS>\n",
         "URL and BINDDN are required parameters"},
        {"<ACCESS>\n<NETWORKS>\n<LDAP>\nauthldapurl http://127.0.0.1/\nauthldapbinddn cn=x\n</LDAP>\n</NETWORKS>\n"
         "</ACCESS>\n",
         "Erroring parsing URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case begins with working settings, so the refusals below prove that a failed reload
        // drops the old settings instead of going on with them.
        Configure(GroupUrl());
        CCfgTree tree;
        ASSERT_TRUE(LoadCfg(&tree, c.config));
        ldap.Apply(&tree);
        EXPECT_FALSE(ldap.IsReady());
        // The log grows over all cases, so its earlier content is cut off and the search sees just
        // the lines of this case.
        const std::string before = temp.Log();
        FAuthentication::Result result;
        EXPECT_FALSE(Authenticate("anna", "anna-pw", result));
        // The second attempt is refused as well but must add no second line with the reason.
        EXPECT_FALSE(Authenticate("anna", "anna-pw", result));
        const std::string added = temp.Log().substr(before.size());
        const std::string line = std::string("LDAP-Authentication: ") + c.reason;
        ASSERT_NE(added.find(line), std::string::npos) << added;
        // The inner find gives the first hit; searching again from one character after it finds a
        // repetition if there is one.
        EXPECT_EQ(added.find(line, added.find(line) + 1), std::string::npos) << "reported twice: " << added;
    }
    // A valid section applied after the failures must bring the authenticator back without
    // building a new one.
    Configure(GroupUrl());
    FAuthentication::Result result;
    EXPECT_TRUE(Authenticate("anna", "anna-pw", result));
}

TEST_F(LdapAuthenticatorTest, ResolvesSecurityIdentifiers) {
    // A null pointer here would mean that the library was not loaded, and the SID checks below
    // would fail for a reason that has nothing to do with the directory.
    ASSERT_NE(FAuthentication::GetSidLibrary().get_values_len, nullptr);
    Configure(GroupUrl());
    FAuthentication::Result result;
    std::string user;
    // The user and the group admins have SIDs; staff has none and is dropped.
    ASSERT_TRUE(Authenticate("anna", "anna-pw", result, true, &user));
    // With useSid the login name "anna" is replaced by the SID, so code running after
    // authentication sees the SID as the user.
    EXPECT_EQ(user, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(ListItems(result.values), (std::vector<std::string>{"S-1-5-21-1-2-3-512"}));
    // Without an objectSID: still authenticated, with an empty user name.
    FAuthentication::Result benResult;
    ASSERT_TRUE(Authenticate("ben", "ben-pw", benResult, true, &user));
    // The variable still held anna's SID, so the empty text shows that the name was really cleared
    // for ben.
    EXPECT_EQ(user, "");
    EXPECT_TRUE(ListItems(benResult.values).empty());
}

}  // namespace
