// The LDAP client against a real slapd on 127.0.0.1: user authentication by
// search and bind, group values, filter injection, recipient checks and
// certificate checking on LDAPS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// A listening socket on 127.0.0.1 at a free port.
int ListenOnLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// One LDAP message from fd (a sequence of short or long-form length):
// its message id and the tag of its operation; false at the end.
bool ReadLdapMessage(int fd, int* id, int* operation) {
    auto readAll = [fd](unsigned char* to, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(fd, to + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char head[2];
    if (!readAll(head, 2) || head[0] != 0x30) return false;
    size_t length = head[1];
    if (head[1] & 0x80) {
        unsigned char more[4];
        const size_t n = head[1] & 0x7f;
        if (n == 0 || n > 4 || !readAll(more, n)) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | more[i];
    }
    std::string body(length, '\0');
    if (length < 4 || !readAll(reinterpret_cast<unsigned char*>(body.data()), length)) return false;
    const size_t idLength = static_cast<unsigned char>(body[1]);
    if (body[0] != 0x02 || idLength == 0 || 2 + idLength >= length) return false;
    *id = 0;
    for (size_t i = 0; i < idLength; ++i) *id = *id << 8 | static_cast<unsigned char>(body[2 + i]);
    *operation = static_cast<unsigned char>(body[2 + idLength]);
    return true;
}

// A hostile directory: every bind succeeds, every search is answered with
// a referral to referralUrl.
struct ReferringDirectory {
    int fd = -1;
    int port = 0;
    std::string referralUrl;
    std::thread thread;
    explicit ReferringDirectory(std::string url) : referralUrl(std::move(url)) {
        fd = ListenOnLoopback(&port);
        if (fd >= 0) thread = std::thread([this] { Serve(); });
    }
    ~ReferringDirectory() {
        shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(fd);
    }
    void Serve() {
        for (;;) {
            const int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;
            int id = 0, operation = 0;
            while (ReadLdapMessage(client, &id, &operation) && id < 128) {
                std::string answer;
                if (operation == 0x60) {  // bind: success
                    answer = {0x30, 0x0c, 0x02, 0x01, static_cast<char>(id), 0x61, 0x07,
                              0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
                } else if (operation == 0x63) {  // search: done, result 10 with the referral
                    std::string url = {0x04, static_cast<char>(referralUrl.size())};
                    url += referralUrl;
                    std::string done = {0x0a, 0x01, 0x0a, 0x04, 0x00, 0x04, 0x00, static_cast<char>(0xa3),
                                        static_cast<char>(url.size())};
                    done += url;
                    std::string op = {0x65, static_cast<char>(done.size())};
                    op += done;
                    answer = {0x30, static_cast<char>(3 + op.size()), 0x02, 0x01, static_cast<char>(id)};
                    answer += op;
                } else {
                    break;
                }
                if (write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
            }
            close(client);
        }
    }
};

// A directory that answers the user's search with a referral to another
// server (a listener of the test): the login fails on it at once, with a
// reason, and nothing connects to the server referred to.
TEST(LdapReferral, AReferralAnswerFailsTheLoginAndIsNeverFollowed) {
    int targetPort = 0;
    const int target = ListenOnLoopback(&targetPort);
    ASSERT_GE(target, 0);
    ReferringDirectory directory("ldap://127.0.0.1:" + std::to_string(targetPort) + "/dc=example,dc=com??sub");
    ASSERT_GE(directory.fd, 0);
    LdapUrl url;
    ASSERT_TRUE(url.Parse(("ldap://127.0.0.1:" + std::to_string(directory.port) + "/dc=example,dc=com?uid").c_str()));
    url.bindDn.SetCStr("cn=service,dc=example,dc=com");
    url.bindPassword.SetCStr("svc-secret");
    const auto start = std::chrono::steady_clock::now();
    const int rc = url.Authenticate("anna", "anna-pw", nullptr, nullptr);
    EXPECT_EQ(rc, kLdapReferralRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_STREQ(LdapErrorText(LdapLibrary::Shared(), rc),
                 "the directory answered with a referral to another server, not followed");
    pollfd reached{target, POLLIN, 0};
    EXPECT_EQ(poll(&reached, 1, 200), 0) << "the referral's target was connected to";
    close(target);
}

}  // namespace
