// The LDAP client against a real slapd on 127.0.0.1: user authentication by
// search and bind, group values, filter injection, recipient checks and
// certificate checking on LDAPS.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "net/ldap/LdapCodes.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapLibrary.h"
#include "net/ldap/LdapUrl.h"
#include "support/ListText.h"
#include "support/SlapdServer.h"

namespace {

class LdapDirectoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteSlapd::Start(true); }
    static void TearDownTestSuite() { SuiteSlapd::Stop(); }
    void SetUp() override {
        if (SuiteSlapd::server == nullptr)
            GTEST_SKIP() << "no directory server: " << SuiteSlapd::why;
    }

    // The URL of the test directory with the service account's bind.
    static void MakeUrl(LdapUrl& url, const std::string& text) {
        ASSERT_TRUE(url.Parse(text.c_str())) << text;
        url.bindDn.SetCStr(SlapdServer::kServiceDn);
        url.bindPassword.SetCStr(SlapdServer::kServicePassword);
    }

};

TEST_F(LdapDirectoryTest, AuthenticatesBySearchAndBind) {
    LdapUrl url;
    MakeUrl(url, SuiteSlapd::server->Url() + "/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)");
    struct Case {
        const char* user;
        const char* password;
        int rc;
        const char* dn;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"anna", "anna-pw", 0, "uid=anna,ou=People,dc=example,dc=com", {"admins", "staff"}},
        {"ANNA", "anna-pw", 0, "uid=anna,ou=People,dc=example,dc=com", {"admins", "staff"}},
        {"ben", "ben-pw", 0, "uid=ben,ou=People,dc=example,dc=com", {}},
        {"anna", "wrong", kLdapWrongPassword, "", {}},
        {"anna", "", 7, "", {}},
        {"twin", "twin-pw", kLdapNoSingleEntry, "", {}},
        {"nobody", "x", kLdapNoSingleEntry, "", {}},
        // Wildcards and parentheses in a user name are matched literally.
        {"an*", "anna-pw", kLdapNoSingleEntry, "", {}},
        {"anna)(uid=*", "anna-pw", kLdapNoSingleEntry, "", {}},
        {"*)(", "anna-pw", kLdapNoSingleEntry, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        FString_G dn;
        CMyStringListT groups;
        EXPECT_EQ(url.Authenticate(c.user, c.password, &dn, &groups), c.rc);
        EXPECT_EQ(FStringText(dn), c.dn);
        EXPECT_EQ(ListItems(groups), c.groups);
    }
}

TEST_F(LdapDirectoryTest, ServiceAccountFailuresAreReportedAsTheyAre) {
    LdapUrl url;
    MakeUrl(url, SuiteSlapd::server->Url() + "/dc=example,dc=com?uid");
    url.bindPassword.SetCStr("not-the-password");
    EXPECT_EQ(url.Authenticate("anna", "anna-pw", nullptr, nullptr), kLdapInvalidCredentials);

    // Nobody listens on port 1: the library's server-down code.
    LdapUrl down;
    MakeUrl(down, "ldap://127.0.0.1:1/dc=example,dc=com?uid");
    EXPECT_EQ(down.Authenticate("anna", "anna-pw", nullptr, nullptr), kLdapServerDown);
}

TEST_F(LdapDirectoryTest, ChecksRecipients) {
    LdapUrl url;
    MakeUrl(url, SuiteSlapd::server->Url() + "/dc=example,dc=com?mail?sub?(objectClass=inetOrgPerson)");
    LdapConnection connection(LdapLibrary::Shared());
    EXPECT_EQ(connection.CheckRecipient(url, "anna@example.com"), 0);
    EXPECT_EQ(connection.GetState(), LdapConnection::kBound);
    EXPECT_EQ(connection.CheckRecipient(url, "ANNA@EXAMPLE.COM"), 0);
    EXPECT_EQ(connection.CheckRecipient(url, "nobody@example.com"), kLdapMailboxNotFound);
    EXPECT_EQ(connection.CheckRecipient(url, "*@example.com"), kLdapMailboxNotFound);
    // The connection stays open between checks.
    EXPECT_EQ(connection.GetState(), LdapConnection::kBound);
    LdapUrl none;
    EXPECT_EQ(connection.CheckRecipient(none, "anna@example.com"), 1);
}

TEST_F(LdapDirectoryTest, LdapsDemandsAVerifiedCertificate) {
    LdapUrl url;
    MakeUrl(url, SuiteSlapd::server->TlsUrl() + "/dc=example,dc=com?uid,memberOf");
    url.caFile.SetCStr(SuiteSlapd::server->CaFile().c_str());
    FString_G dn;
    EXPECT_EQ(url.Authenticate("anna", "anna-pw", &dn, nullptr), 0);
    EXPECT_EQ(FStringText(dn), "uid=anna,ou=People,dc=example,dc=com");

    // The self-made certificate is in no trust store: refused without the
    // CA file, and with a CA file that does not hold it.
    LdapUrl untrusted;
    MakeUrl(untrusted, SuiteSlapd::server->TlsUrl() + "/dc=example,dc=com?uid");
    EXPECT_NE(untrusted.Authenticate("anna", "anna-pw", nullptr, nullptr), 0);
    untrusted.caFile.SetCStr("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_NE(untrusted.Authenticate("anna", "anna-pw", nullptr, nullptr), 0);
}

}  // namespace
