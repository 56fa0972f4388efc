// The "command" branch: service commands answer what the service replied;
// the LDAP check against a real slapd on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "InfoNodesFixture.h"
#include "support/SlapdServer.h"

namespace {

using infotest::InfoNodes;

// The rows share one session and one peer, so a later rule for a prefix has to replace the earlier
// one: NOOP is first accepted and then refused. For update, the reply code picks the answer, 230
// giving UpdateStarted and 231 UpdateAlreadyRunning.
TEST_F(InfoNodes, ServerCommandsAnswerWhatTheServiceDid) {
    Login();
    struct Case {
        const char* path;
        const char* prefix;  // request line
        const char* reply;   // "" for no rule: the peer answers 500
        const char* answer;
    };
    const Case cases[] = {
        {"command/server/noop", "NOOP", "200 ok", "Ok"},
        {"command/server/noop", "NOOP", "", R"({"msg":"ServerCommandFailed","params":["refused"]})"},
        {"command/server/update", "SERVICE MANUALUPDATE", "230 vxupdate initiated", "UpdateStarted"},
        {"command/server/update", "SERVICE MANUALUPDATE", "231 vxupdate already running", "UpdateAlreadyRunning"},
        {"command/server/update", "SERVICE MANUALUPDATE", "", R"({"msg":"ServerCommandFailed","params":["refused"]})"},
        {"command/server/restart", "SERVICE RESTART", "200 restarting", "RestartInitiated"},
        // The refusal carries the service's reason.
        {"command/server/restart", "SERVICE RESTART", "", R"({"msg":"ServerCommandFailed","params":["refused"]})"},
    };
    for (const Case& c : cases) {
        // An empty reply becomes "599 refused", whose text returns as the parameter of
        // ServerCommandFailed; other replies get the line end here.
        peer.On(c.prefix, c.reply[0] != 0 ? std::string(c.reply) + "\r\n" : "599 refused\r\n");
        const size_t before = peer.Requests().size();
        EXPECT_EQ(Post(c.path, ""), c.answer) << c.path << " " << c.reply;
        // Exactly one new request per post is allowed. This has to be an ASSERT, since back()
        // would otherwise show the request of an earlier row.
        ASSERT_EQ(peer.Requests().size(), before + 1) << c.path;
        EXPECT_EQ(peer.Requests().back().substr(0, strlen(c.prefix)), c.prefix);
    }
    EXPECT_EQ(Get("command/server/update"), R"({"msg":"MethodNotAllowed","params":["GET","update"]})");
}

// The first NOOP succeeds, which ties the later failures to the closed connection and not to the
// login or the rule. The rule for NOOP stays in place, so an "Ok" at the end would mean that the
// client had connected again.
TEST_F(InfoNodes, ServerCommandsFailWhenTheServiceIsGone) {
    Login();
    peer.On("NOOP", "200 ok\r\n");
    EXPECT_EQ(Post("command/server/noop", ""), "Ok");
    // The connection is gone: every later request fails.
    session->Client().GetConnection().Close();
    const std::string lost = R"({"msg":"ServerCommandFailed","params":["The link to the service was lost"]})";
    EXPECT_EQ(Post("command/server/restart", ""), lost);
    EXPECT_EQ(Post("command/server/noop", ""), lost);
}

class LdapCheck : public InfoNodes {
protected:
    // Runs once for the whole suite. A failed start is not reported here; the test that needs the
    // directory looks at SuiteSlapd::server itself.
    static void SetUpTestSuite() { SuiteSlapd::Start(false); }
    static void TearDownTestSuite() { SuiteSlapd::Stop(); }
};

TEST_F(LdapCheck, BodyIsCheckedBeforeAnyServerIsContacted) {
    Login();
    // A listener that must see no connection.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialisation, so bind picks a free one and getsockname reads it
    // back for the URL.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    // The kernel completes connections to a listening socket without accept, so a contact made
    // during the posts would wait in the queue until it is looked for below.
    listen(listener, 4);
    const std::string url = "ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dc=example,dc=com?uid?sub";
    struct Case {
        std::string body;
        const char* answer;
    };
    // In order: a number as password, no user, a null URL, an array instead of an object, and a
    // URL of another scheme. The first two carry the listener's address, so a check that came too
    // late would show up there.
    const Case cases[] = {
        {R"({"url":")" + url + R"(","user":"anna","password":12})",
         R"({"msg":"WrongInputType","params":["checkauth","String"]})"},
        {R"({"url":")" + url + R"(","password":"x"})", R"({"msg":"WrongInputType","params":["checkauth","String"]})"},
        {R"({"url":null,"user":"anna","password":"x"})", R"({"msg":"WrongInputType","params":["checkauth","String"]})"},
        {R"(["x"])", R"({"msg":"WrongInputType","params":["checkauth","Object"]})"},
        {R"({"url":"http://127.0.0.1/","user":"anna","password":"x"})", R"({"msg":"LdapBadUrl","params":[]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Post("command/ldap/checkauth", c.body), c.answer) << c.body;
    // Without O_NONBLOCK, accept would hang on the empty queue, which is the expected outcome;
    // with it, accept returns -1 at once.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a server was contacted";
    close(listener);

    // Read-only users may not try credentials.
    peer.On("LOGIN", "200 read\r\n");
    // The rights come with the login reply, so the new rule takes effect only through a second
    // login. The body below is well formed, which leaves the rights as the reason for the refusal.
    Login();
    EXPECT_EQ(Post("command/ldap/checkauth", R"({"url":")" + url + R"(","user":"a","password":"b"})"),
              R"({"msg":"ConfigurationNotApplied","params":["The account admin has read rights only"]})");
}

TEST_F(LdapCheck, CredentialsAreTriedAgainstTheDirectory) {
    if (SuiteSlapd::server == nullptr) GTEST_SKIP() << "no directory server: " << SuiteSlapd::why;
    Login();
    // The user binds with its DN and is found by it.
    const std::string url = SuiteSlapd::server->Url() + "/dc=example,dc=com?entryDN?sub";
    const std::string anna = "uid=anna,ou=People,dc=example,dc=com";
    struct Case {
        std::string url;
        std::string user;
        const char* password;
        const char* answer;
    };
    const Case cases[] = {
        {url, anna, "anna-pw", "Ok"},
        // Each refusal says why, as the directory or the library put it.
        {url, anna, "wrong", R"({"msg":"LdapAuthenticationFailed","params":["Invalid credentials"]})"},
        {url, anna, "", R"({"msg":"LdapAuthenticationFailed","params":["Server is unwilling to perform"]})"},
        {url, "uid=nobody,ou=People,dc=example,dc=com", "anna-pw",
         R"({"msg":"LdapAuthenticationFailed","params":["Invalid credentials"]})"},
        {"ldap://127.0.0.1:1/dc=example,dc=com?entryDN?sub", anna, "anna-pw",
         R"({"msg":"LdapAuthenticationFailed","params":["Can't contact LDAP server"]})"},
    };
    for (const Case& c : cases) {
        // The body is joined without JSON escaping, so no value in the table may contain a quote
        // or a backslash.
        const std::string body =
            R"({"url":")" + c.url + R"(","user":")" + c.user + R"(","password":")" + c.password + R"("})";
        EXPECT_EQ(Post("command/ldap/checkauth", body), c.answer) << c.user << " / " << c.password;
    }
}

}  // namespace
