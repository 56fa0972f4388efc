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
#include "support/SlapdServer.h"

namespace {

std::string Str(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

std::vector<std::string> Items(const CMyStringListT& list) {
    std::vector<std::string> out;
    for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next)
        out.emplace_back(n->Text());
    return out;
}

class LdapDirectoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new SlapdServer();
        if (!server->Start(true, &why)) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (server == nullptr)
            GTEST_SKIP() << "no directory server: " << why;
    }

    // The URL of the test directory with the service account's bind.
    static void MakeUrl(LdapUrl& url, const std::string& text) {
        ASSERT_TRUE(url.Parse(text.c_str())) << text;
        url.bindDn.SetCStr(SlapdServer::kServiceDn);
        url.bindPassword.SetCStr(SlapdServer::kServicePassword);
    }

    static SlapdServer* server;
    static std::string why;
};

SlapdServer* LdapDirectoryTest::server = nullptr;
std::string LdapDirectoryTest::why;

TEST_F(LdapDirectoryTest, AuthenticatesBySearchAndBind) {
    LdapUrl url;
    MakeUrl(url, server->Url() + "/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)");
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
        EXPECT_EQ(Str(dn), c.dn);
        EXPECT_EQ(Items(groups), c.groups);
    }
}

TEST_F(LdapDirectoryTest, ServiceAccountFailuresAreReportedAsTheyAre) {
    LdapUrl url;
    MakeUrl(url, server->Url() + "/dc=example,dc=com?uid");
    url.bindPassword.SetCStr("not-the-password");
    EXPECT_EQ(url.Authenticate("anna", "anna-pw", nullptr, nullptr), kLdapInvalidCredentials);

    // Nobody listens on port 1: the library's server-down code.
    LdapUrl down;
    MakeUrl(down, "ldap://127.0.0.1:1/dc=example,dc=com?uid");
    EXPECT_EQ(down.Authenticate("anna", "anna-pw", nullptr, nullptr), kLdapServerDown);
}

TEST_F(LdapDirectoryTest, ChecksRecipients) {
    LdapUrl url;
    MakeUrl(url, server->Url() + "/dc=example,dc=com?mail?sub?(objectClass=inetOrgPerson)");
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
    MakeUrl(url, server->TlsUrl() + "/dc=example,dc=com?uid,memberOf");
    url.caFile.SetCStr(server->CaFile().c_str());
    FString_G dn;
    EXPECT_EQ(url.Authenticate("anna", "anna-pw", &dn, nullptr), 0);
    EXPECT_EQ(Str(dn), "uid=anna,ou=People,dc=example,dc=com");

    // The self-made certificate is in no trust store: refused without the
    // CA file, and with a CA file that does not hold it.
    LdapUrl untrusted;
    MakeUrl(untrusted, server->TlsUrl() + "/dc=example,dc=com?uid");
    EXPECT_NE(untrusted.Authenticate("anna", "anna-pw", nullptr, nullptr), 0);
    untrusted.caFile.SetCStr("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_NE(untrusted.Authenticate("anna", "anna-pw", nullptr, nullptr), 0);
}

}  // namespace
