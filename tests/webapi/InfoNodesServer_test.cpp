// The info and command branches reached through the web API server's own
// path walk and answer rendering, with a session logged in through a
// scripted remote-manager peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "InfoNodesFixture.h"
#include "access/auth/Authenticators.h"
#include "access/auth/InternalUserStore.h"
#include "core/strings/WordPool.h"
#include "support/SampleFiles.h"
#include "webapi/server/VigiloxAPIServer.h"

namespace {

using infotest::InfoNodes;

struct Raw {
    std::string text;
    static void Collect(void* out, const void* data, u32 length) {
        static_cast<Raw*>(out)->text.append(static_cast<const char*>(data), length);
    }
    std::string Status() const { return text.substr(0, text.find("\r\n")); }
    // The body, de-chunked when it came in chunks.
    std::string Body() const {
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        if (!HasHeader("Transfer-Encoding: chunked")) return text.substr(end + 4);
        std::string body;
        for (size_t at = end + 4;;) {
            const size_t eol = text.find("\r\n", at);
            if (eol == std::string::npos) return body + "<cut>";
            const size_t size = std::stoul(text.substr(at, eol - at), nullptr, 16);
            if (size == 0) return body;
            body += text.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
    }
    bool HasHeader(const std::string& line) const { return text.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Runs one request through server's session handling; the raw answer.
Raw Handle(VigiloxAPIServer& server, u32 method, const char* path, const std::string& cookie, const char* user = "",
           const char* password = "", const char* contentType = "", const std::string& body = "") {
    VigiloxAPIServer::Request request;
    request.method = method;
    request.path.AssignCStr(path);
    request.body.Assign(body.data(), static_cast<u32>(body.size()));
    request.cookie.AssignCStr(cookie.c_str());
    request.user.AssignCStr(user);
    request.password.AssignCStr(password);
    request.contentType.AssignCStr(contentType);
    Raw raw;
    request.output.write = Raw::Collect;
    request.output.arg = &raw;
    server.handleSessionRequest(request);
    return raw;
}

// The session cookie a login answer sets; "" when none.
std::string CookieOf(const Raw& raw) {
    const size_t at = raw.text.find("Set-Cookie: ");
    return at == std::string::npos ? std::string() : raw.text.substr(at + 12, raw.text.find(';', at) - at - 12);
}

TEST_F(InfoNodes, ServerWalksIntoTheBranchesAndRendersTheirAnswers) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    Login();
    WebApi::SetCurrentSession(nullptr);
    VigiloxAPIServer::SessionEntry* entry = server.InsertSession(session.release());
    const std::string cookie = std::string("value=") + entry->id;
    server.ReleaseSession(entry);
    peer.On("NOOP", "200 ok\r\n");

    auto handle = [&](u32 method, const char* path) {
        VigiloxAPIServer::Request request;
        request.method = method;
        request.path.AssignCStr(path);
        request.cookie.AssignCStr(cookie.c_str());
        request.contentType.AssignCStr("application/json");
        Raw raw;
        request.output.write = Raw::Collect;
        request.output.arg = &raw;
        EXPECT_EQ(server.handleSessionRequest(request), 1);
        return raw;
    };

    Raw info = handle(VigiloxAPIServer::kGet, "/api/info");
    EXPECT_EQ(info.Status(), "HTTP/1.1 405 Method not allowed");
    EXPECT_EQ(info.Body(), R"({"msg":"MethodNotAllowed","params":["GET","info"]})");

    Raw login = handle(VigiloxAPIServer::kGet, "/api/info/login");
    EXPECT_EQ(login.Status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(login.Body(), R"({"rights":"write","username":"admin"})");

    Raw config = handle(VigiloxAPIServer::kGet, "/api/info/config");
    EXPECT_EQ(config.Status(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(config.HasHeader("Content-Disposition: attachment; filename=\"vigilox.conf\"")) << config.text.substr(0, 400);
    EXPECT_EQ(config.Body().substr(0, serviceLines[0].size() + 2), serviceLines[0] + "\r\n");

    Raw model = handle(VigiloxAPIServer::kGet, "/api/config");
    EXPECT_EQ(model.Status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(model.Body().substr(0, 1), "{");

    Raw noop = handle(VigiloxAPIServer::kPost, "/api/command/server/noop");
    EXPECT_EQ(noop.Status(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(peer.Received("NOOP"));

    Raw checkauth = handle(VigiloxAPIServer::kPost, "/api/command/ldap/checkauth");
    EXPECT_EQ(checkauth.Status().substr(0, 12), "HTTP/1.1 400");
}

}  // namespace

namespace {

TEST_F(InfoNodes, AFailedLoginInItsDelayHoldsUpNoOtherSessionsRequest) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    // The remote manager answers this user's login only after its delay.
    peer.OnHeld("LOGIN intruder", "500 failed\r\n");

    auto handle = [&](u32 method, const char* path, const std::string& cookie, const char* user,
                      const char* password) { return Handle(server, method, path, cookie, user, password); };

    Raw admin = handle(VigiloxAPIServer::kPost, "/api/login", "", "admin", "Secret-1");
    ASSERT_EQ(admin.Status(), "HTTP/1.1 200 Ok") << admin.text;
    const size_t at = admin.text.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos) << admin.text;
    const std::string cookie = admin.text.substr(at + 12, admin.text.find(';', at) - at - 12);

    std::thread intruder([&] {
        Raw refused = handle(VigiloxAPIServer::kPost, "/api/login", "", "intruder", "guess");
        EXPECT_EQ(refused.Status(), "HTTP/1.1 401 Not authorized");
    });
    ASSERT_TRUE(peer.WaitHeld(60000));

    // The admin's request runs while the failed login waits.
    std::promise<std::string> answered;
    std::thread request([&] { answered.set_value(handle(VigiloxAPIServer::kGet, "/api/info/login", cookie, "", "").Status()); });
    std::future<std::string> status = answered.get_future();
    const bool prompt = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    peer.ReleaseHolds();
    request.join();
    intruder.join();
    EXPECT_TRUE(prompt) << "the request waited for the failed login";
    EXPECT_EQ(status.get(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(server.SessionCount(), 1u);
}

// A commit waits for the service's answer (its reload, up to 90 s): other
// sessions' requests, their logouts and logins are served meanwhile; the
// committing session's own logout waits for the commit and both are
// answered.
TEST_F(InfoNodes, ACommitWaitingForTheServiceHoldsUpNoOtherSession) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    peer.On("NOOP", "231 0 OK\r\n");
    auto send = [&](u32 method, const char* path, const std::string& cookie, const char* user = "",
                    const char* password = "") {
        return Handle(server, method, path, cookie, user, password, "application/json");
    };
    // A request on a thread of its own, which ends as a service job does:
    // with its string pool.
    auto sendOnThread = [&](u32 method, const char* path, const std::string& cookie, const char* user = "",
                            const char* password = "") {
        Raw raw = send(method, path, cookie, user, password);
        DestroyThreadStringPool();
        return raw;
    };
    const std::string root = CookieOf(send(VigiloxAPIServer::kPost, "/api/login", "", "root", "Secret-1"));
    const std::string admin2 = CookieOf(send(VigiloxAPIServer::kPost, "/api/login", "", "admin2", "Secret-2"));
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(admin2.empty());

    peer.OnUploadHeld("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    // A second login of the committing account finds the lock held; the
    // link of a session whose request is under way is never taken from it
    // (its commit's answer would be lost).
    peer.On("LOGIN root", "200 write_locked root 10.1.2.3 5\r\n");
    Raw committed;
    std::thread commit([&] { committed = sendOnThread(VigiloxAPIServer::kPost, "/api/info/config/commit", root); });
    ASSERT_TRUE(peer.WaitHeld(60000));

    // Each of these comes back while the commit waits.
    struct Case {
        const char* what;
        u32 method;
        const char* path;
        const std::string* cookie;
        const char* user;
        const char* status;
    };
    const std::string none;
    const Case cases[] = {
        {"another session's page", VigiloxAPIServer::kGet, "/api/info/login", &admin2, "", "HTTP/1.1 200 Ok"},
        {"another session's model", VigiloxAPIServer::kGet, "/api/config/wccp", &admin2, "", "HTTP/1.1 200 Ok"},
        {"a new login", VigiloxAPIServer::kPost, "/api/login", &none, "reader", "HTTP/1.1 200 Ok"},
        {"a second login of the committing account", VigiloxAPIServer::kPost, "/api/login", &none, "root",
         "HTTP/1.1 200 Ok"},
        {"another session's logout", VigiloxAPIServer::kPost, "/api/logout", &admin2, "", "HTTP/1.1 200 Ok"},
    };
    for (const Case& c : cases) {
        std::promise<std::string> answered;
        std::future<std::string> status = answered.get_future();
        std::thread request(
            [&] { answered.set_value(sendOnThread(c.method, c.path, *c.cookie, c.user, "Secret-3").Status()); });
        const bool prompt = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!prompt) peer.ReleaseHolds();
        request.join();
        EXPECT_TRUE(prompt) << c.what << " waited for the other session's commit";
        EXPECT_EQ(status.get(), c.status) << c.what;
    }

    // The committing session's own logout waits for its commit.
    Raw loggedOut;
    std::thread logout([&] { loggedOut = sendOnThread(VigiloxAPIServer::kPost, "/api/logout", root); });
    peer.ReleaseHolds();
    commit.join();
    logout.join();
    EXPECT_EQ(committed.Status(), "HTTP/1.1 231 Configuration is active") << committed.text;
    EXPECT_EQ(loggedOut.Status(), "HTTP/1.1 200 Ok") << loggedOut.text;
    EXPECT_EQ(send(VigiloxAPIServer::kGet, "/api/info/login", root).Status(), "HTTP/1.1 401 Not authorized");
    // The reader's session and root's second are left.
    EXPECT_EQ(server.SessionCount(), 2u);
}

// While one session's commit waits for the service without the server
// lock, the requests served meanwhile see their own session only: a read
// account keeps its rights and its own text and never commits the writer's
// unsaved one, the committing session's second tab waits its turn, and the
// link tending and the expiry sweep leave the committing session's link
// alone.
TEST_F(InfoNodes, RequestsServedDuringAnotherSessionsCommitSeeOnlyTheirOwnSession) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    static std::atomic<u32> now{1000};
    server.SetClock([] { return now.load(); });
    peer.On("NOOP", "231 0 OK\r\n");
    peer.On("LOGIN reader", "200 read\r\n");
    auto send = [&](u32 method, const char* path, const std::string& cookie, const std::string& body = "",
                    const char* user = "", const char* password = "") {
        Raw raw = Handle(server, method, path, cookie, user, password, "application/json", body);
        DestroyThreadStringPool();
        return raw;
    };
    const std::string root = CookieOf(send(VigiloxAPIServer::kPost, "/api/login", "", "", "root", "Secret-1"));
    const std::string reader = CookieOf(send(VigiloxAPIServer::kPost, "/api/login", "", "", "reader", "Secret-3"));
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(reader.empty());
    // Root's unsaved change, which only root's commit may carry.
    ASSERT_EQ(send(VigiloxAPIServer::kPost, "/api/config/wccp", root, R"({"designated":true})").Status(),
              "HTTP/1.1 200 Ok");

    peer.OnUploadHeld("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    Raw committed;
    std::thread commit([&] { committed = send(VigiloxAPIServer::kPost, "/api/info/config/commit", root); });
    ASSERT_TRUE(peer.WaitHeld(60000));
    // Root's second tab: served only once the commit is done.
    std::promise<Raw> secondAnswered;
    std::future<Raw> second = secondAnswered.get_future();
    std::thread secondTab([&] { secondAnswered.set_value(send(VigiloxAPIServer::kGet, "/api/info/login", root)); });

    struct Case {
        const char* what;
        u32 method;
        const char* path;
        const char* body;
        const char* status;
        const char* says;  // in the body
    };
    const Case cases[] = {
        {"the reader's page", VigiloxAPIServer::kGet, "/api/info/login", "", "HTTP/1.1 200 Ok",
         R"("rights":"read","username":"reader")"},
        {"the reader's model", VigiloxAPIServer::kGet, "/api/config/wccp", "", "HTTP/1.1 200 Ok",
         R"("designated":false)"},
        {"the reader's change", VigiloxAPIServer::kPost, "/api/config/wccp", R"({"designated":true})",
         "HTTP/1.1 530 Configuration not applied", "read rights only"},
        {"the reader's commit", VigiloxAPIServer::kPost, "/api/info/config/commit", "",
         "HTTP/1.1 530 Configuration not applied", "read rights only"},
    };
    for (const Case& c : cases) {
        std::promise<Raw> answered;
        std::future<Raw> answer = answered.get_future();
        std::thread request([&] { answered.set_value(send(c.method, c.path, reader, c.body)); });
        const bool prompt = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!prompt) peer.ReleaseHolds();
        request.join();
        ASSERT_TRUE(prompt) << c.what << " waited for the other session's commit";
        const Raw raw = answer.get();
        EXPECT_EQ(raw.Status(), c.status) << c.what << ": " << raw.text;
        EXPECT_NE(raw.Body().find(c.says), std::string::npos) << c.what << ": " << raw.Body();
    }
    // Past every idle limit and expiry: the reader's idle session goes, the
    // committing one (in use) keeps its link and its place.
    now += 24u * 3600u * 1000u;
    server.TendLinks();
    server.SweepSessions();
    EXPECT_EQ(server.SessionCount(), 1u);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a second request of the committing session ran beside its commit";

    peer.ReleaseHolds();
    commit.join();
    secondTab.join();
    EXPECT_EQ(committed.Status(), "HTTP/1.1 231 Configuration is active") << committed.text;
    const Raw secondRaw = second.get();
    EXPECT_EQ(secondRaw.Status(), "HTTP/1.1 200 Ok") << secondRaw.text;
    EXPECT_NE(secondRaw.Body().find(R"("username":"root")"), std::string::npos) << secondRaw.Body();
    // One text went to the service: root's, with its change.
    size_t writes = 0;
    for (const std::string& r : peer.Requests()) writes += r.rfind("WRITE CONFIG", 0) == 0;
    EXPECT_EQ(writes, 1u);
    const std::vector<std::string> sent = peer.LastUpload();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "\tdesignated yes"), sent.end());
}

// A long transfer (a report, a log, a support archive) holds up no other
// session either; the report node, which every session shares, still
// names each request's own report.
TEST_F(InfoNodes, ALongTransferHoldsUpNoOtherSession) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    const std::string root = CookieOf(Handle(server, VigiloxAPIServer::kPost, "/api/login", "", "root", "Secret-1"));
    const std::string admin2 =
        CookieOf(Handle(server, VigiloxAPIServer::kPost, "/api/login", "", "admin2", "Secret-2"));
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(admin2.empty());
    peer.OnHeld("REPORT CREATE traffic", "500 no such report\r\n");
    peer.On("REPORT CREATE mail", ScriptedRemoteManager::Block("331 text", {"<html>mail</html>"}, "200 ok"));

    Raw held;
    std::thread slow([&] {
        held = Handle(server, VigiloxAPIServer::kGet, "/api/info/report/traffic", root);
        DestroyThreadStringPool();
    });
    ASSERT_TRUE(peer.WaitHeld(60000));
    std::promise<Raw> answered;
    std::future<Raw> other = answered.get_future();
    std::thread request([&] {
        answered.set_value(Handle(server, VigiloxAPIServer::kGet, "/api/info/report/mail", admin2));
        DestroyThreadStringPool();
    });
    const bool prompt = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    peer.ReleaseHolds();
    request.join();
    slow.join();
    EXPECT_TRUE(prompt) << "the other session's report waited for the first one's";
    EXPECT_EQ(other.get().Body(), "<html>mail</html>\r\n");
    EXPECT_EQ(held.Status(), "HTTP/1.1 404 Not found") << held.text;
    EXPECT_EQ(held.Body(), R"({"msg":"NotFound","params":["traffic"]})");
}

// The links behind the sessions: the write lock's holder keeps its link
// alive while its web session lives; another session gives its link up when
// idle and opens it again at its next request; a session whose login is
// refused by then has ended and is told so; a login the service has no room
// for is answered 503 with the service's reason, not 401.
TEST_F(InfoNodes, SessionLinksAreKeptOrOpenedAgainAndAnEndedSessionIsToldSo) {
    static u32 now = 1000;
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    server.SetClock([] { return now; });
    peer.On("NOOP", "231 0 OK\r\n");
    peer.On("LOGIN reader", "200 read\r\n");
    peer.On("LOGIN busy", "421 Too many sessions of this account, try again later\r\n");

    auto handle = [&](u32 method, const char* path, const std::string& cookie, const char* user = "",
                      const char* password = "") { return Handle(server, method, path, cookie, user, password); };
    auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : peer.Requests()) n += line.rfind(prefix, 0) == 0;
        return n;
    };

    const std::string admin = CookieOf(handle(VigiloxAPIServer::kPost, "/api/login", "", "admin", "Secret-1"));
    const std::string reader = CookieOf(handle(VigiloxAPIServer::kPost, "/api/login", "", "reader", "Secret-3"));
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(reader.empty());

    // A sweep's while later: the writer's link hears NOOP; nothing else.
    now += VigiloxAPIServer::kSweepIntervalMs;
    server.TendLinks();
    EXPECT_EQ(count("NOOP"), 1u);
    EXPECT_EQ(count("LOGIN reader"), 1u);
    // Half a minute unused: the reader's link is closed, the writer's kept.
    now += VigiloxAPIServer::kLinkIdleMs;
    server.TendLinks();
    EXPECT_EQ(count("NOOP"), 2u);
    // The reader's next request opens it again with its credentials.
    EXPECT_EQ(handle(VigiloxAPIServer::kGet, "/api/info/login", reader).Body(), R"({"rights":"read","username":"reader"})");
    EXPECT_EQ(count("LOGIN reader"), 2u);
    EXPECT_EQ(count("LOGIN admin"), 1u);
    EXPECT_EQ(handle(VigiloxAPIServer::kGet, "/api/info/login", admin).Body(), R"({"rights":"write","username":"admin"})");
    EXPECT_EQ(count("LOGIN admin"), 1u);

    // The reader's login is no longer accepted: its session has ended. Two
    // requests of its page race: the first fails the login again (slowly,
    // as failed logins are), the second waits meanwhile; both are told why.
    peer.OnHeld("LOGIN reader", "530 Not logged in, authentication failed\r\n");
    now += VigiloxAPIServer::kLinkIdleMs;
    server.TendLinks();
    const std::string endedBody =
        R"({"msg":"NotAuthorized","params":["SessionEnded","The service no longer accepts this login"]})";
    Raw first, second;
    std::thread failing([&] { first = handle(VigiloxAPIServer::kGet, "/api/info/login", reader); });
    ASSERT_TRUE(peer.WaitHeld(60000));
    std::thread waiting([&] { second = handle(VigiloxAPIServer::kGet, "/api/config", reader); });
    peer.ReleaseHolds();
    failing.join();
    waiting.join();
    for (const Raw* ended : {&first, &second}) {
        EXPECT_EQ(ended->Status(), "HTTP/1.1 401 Not authorized") << ended->text;
        EXPECT_EQ(ended->Body(), endedBody);
    }
    EXPECT_EQ(count("LOGIN reader"), 3u);
    EXPECT_EQ(server.SessionCount(), 1u);
    // So is every later request with its cookie for a while; a cookie the
    // service never gave, and the ended one after that while, get the bare
    // refusal.
    now += EndedSessions::kKeepMs - 1;
    EXPECT_EQ(handle(VigiloxAPIServer::kGet, "/api/info/login", reader).Body(), endedBody);
    const std::string bare =
        "HTTP/1.1 401 Not authorized\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
        "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(handle(VigiloxAPIServer::kGet, "/api/info/login", "value=0123456789abcdef0123456789abcdef").text, bare);
    now += 1;
    EXPECT_EQ(handle(VigiloxAPIServer::kGet, "/api/info/login", reader).text, bare);

    // No room for one more session is not a wrong password.
    Raw busy = handle(VigiloxAPIServer::kPost, "/api/login", "", "busy", "Secret-9");
    EXPECT_EQ(busy.Status(), "HTTP/1.1 503 Service unavailable");
    EXPECT_EQ(busy.Body(),
              R"({"msg":"ServiceUnavailable","params":["Too many sessions of this account, try again later"]})");
    EXPECT_TRUE(CookieOf(busy).empty());
}

// A request asks the remote manager to prove its session's login only when
// something an account is checked against changed since the last proof: a
// new configuration in force, a change of the user store (or when the proof
// grew old). Otherwise every request would cost a round trip.
TEST_F(InfoNodes, RequestsProveTheLoginAgainOnlyAfterAChangeTheRightsDependOn) {
    VigiloxAPIServer server;
    server.SetSweepScheduler([](VigiloxAPIServer*, u32) {});
    auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : peer.Requests()) n += line.rfind(prefix, 0) == 0;
        return n;
    };
    const std::string admin = CookieOf(Handle(server, VigiloxAPIServer::kPost, "/api/login", "", "admin", "Secret-1"));
    ASSERT_FALSE(admin.empty());
    auto ask = [&] {
        EXPECT_EQ(Handle(server, VigiloxAPIServer::kGet, "/api/info/login", admin).Status(), "HTTP/1.1 200 Ok");
    };
    for (int i = 0; i < 3; ++i) ask();
    EXPECT_EQ(count("NOOP"), 0u) << "the login proves itself";

    // Another configuration in force: the next request asks, once.
    ASSERT_NO_FATAL_FAILURE(NewConfigurationInForce());
    ask();
    ask();
    EXPECT_EQ(count("NOOP"), 1u);

    // A password set in the user store: the next request asks again.
    vxtest::TempDir dir;
    InternalUserStore& store = FAuthentication::GetInternal().GetStore();
    const std::string oldDirectory = store.GetDirectory();
    store.SetDirectory((dir.path() + "/").c_str());
    ASSERT_TRUE(store.SetPassword("someone", "Other-pass7"));
    store.SetDirectory(oldDirectory.c_str());
    ask();
    ask();
    EXPECT_EQ(count("NOOP"), 2u);

    // The proof refused: the session logs in again at once.
    peer.On("NOOP", "530 Not logged in: the account lost the write right since the login, log in again\r\n");
    ASSERT_NO_FATAL_FAILURE(NewConfigurationInForce());
    const size_t logins = count("LOGIN");
    ask();
    EXPECT_EQ(count("NOOP"), 3u);
    EXPECT_EQ(count("LOGIN"), logins + 1);
}

}  // namespace
