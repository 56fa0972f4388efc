// The web API server without a service: the path walk, the method mapping,
// the answer's header and body, the error answer, the cookie lookup, the
// session sweep and the logout. Sessions here are list entries without a
// remote-manager login (their session object is null).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/FX_Exceptions.h"
#include "core/errors/FX_NetworkError.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/NodeHandler.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/Session.h"
#include "webapi/server/VigiloxAPIServer.h"

namespace {

using Server = VigiloxAPIServer;

// A JSON node that answers {"node": its name} and records the operations
// that reach it.
class Probe : public WebApi::NodeDynamic_JsonResult {
public:
    // The vector is borrowed from the fixture and shared by its probes. Fixture declares calls
    // after server, so calls is destroyed first and a Probe must not touch m_calls while it is
    // being destroyed.
    explicit Probe(std::vector<std::string>* calls) : m_calls(calls) {}
    void WriteJson(WebApi::JsonValue& out) override {
        out.SetObject();
        WebApi::JsonValue name;
        // A name without data gives a null pointer, so an empty literal takes its place and
        // SetString gets a valid pointer along with the separate length.
        name.SetString(Name().Data() ? reinterpret_cast<const char*>(Name().Data()) : "", Name().Length(),
                       WebApi::CurrentJsonAllocator());
        out.AddMember("node", name, WebApi::CurrentJsonAllocator());
    }
    WebApi::Response Post(const WebApi::RequestBody& body, const char* contentType) override {
        // The record joins node name, body and content type with spaces, as in "POST login {}
        // application/json". The body is taken by pointer and length, so it needs no terminating
        // zero.
        m_calls->push_back("POST " + std::string(Name().Data() ? reinterpret_cast<const char*>(Name().Data()) : "",
                                                 Name().Length()) +
                           " " + std::string(static_cast<const char*>(body.data), body.length) + " " + contentType);
        WebApi::Response r;
        // A result other than the plain Ok shows that the node's own choice reaches the status
        // line: the tests expect "230 Restart initiated" with an empty body.
        r.result = &WebApi::Result::RestartInitiated;
        return r;
    }
    WebApi::Response Put(const char* child, const WebApi::RequestBody&, const char*) override {
        // The operation runs on the parent and gets the new child's name: PUT /api/info/fresh
        // reaches the info probe and records "PUT fresh". The default response it returns is
        // answered as 200 Ok without a body.
        m_calls->push_back(std::string("PUT ") + child);
        return {};
    }
    WebApi::Response Delete(const char* child) override {
        // As with Put, the parent is asked and the name is that of the child. The child need not
        // exist, so both /api/info/login and /api/info/gone get this far.
        m_calls->push_back(std::string("DELETE ") + child);
        WebApi::Response r;
        r.result = &WebApi::Result::ObjectMustNotBeDeleted;
        return r;
    }

private:
    std::vector<std::string>* m_calls;
};

// Writes size bytes of JSON text, or some bytes and then fails.
class Big : public WebApi::Node {
public:
    explicit Big(size_t size, bool failAfter) : m_size(size), m_failAfter(failAfter) {}
    void Get(WebApi::Response& response) override {
        response.contentType.SetCStr("text/plain");
        std::string text(m_size, 'x');
        // Pieces of 1000 bytes do not line up with the server's chunks of 8192, so the ninth write
        // straddles the first chunk border. The minimum keeps the last piece inside the text when
        // size is no multiple of 1000.
        for (size_t at = 0; at < text.size(); at += 1000) response.Write(text.data() + at, std::min<size_t>(1000, text.size() - at));
        // The exception comes after all m_size bytes have been written. Its empty argument does
        // not show up in the error answer, whose params are just "flag" and "Bool".
        if (m_failAfter) throw WebApi::Exception(WebApi::Result::WrongInputType, "", "flag", "Bool");
    }

private:
    size_t m_size;
    bool m_failAfter;
};

// This is the output callback of a request. It appends, since one answer may arrive in several
// calls, and out is the string that the request's output.arg points to.
void Collect(void* out, const void* data, u32 length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), length);
}

// An answer taken apart by Parse. The map serves lookups of single headers but loses their order,
// so tests that check the order compare head instead.
struct Answer {
    std::string status;  // the status line
    std::map<std::string, std::string> headers;
    std::string head;  // the header block as sent
    std::string body;  // de-chunked
    // The sizes in the order sent, without the closing zero chunk; empty for an answer that is not
    // chunked.
    std::vector<size_t> chunks;
    // Stays false until Parse has reached a proper end, so each early return there reports a
    // malformed answer.
    bool wellFormed = false;
};

// Splits a raw answer into status line, headers and body, and checks the framing on the way.
// Header names are stored as sent, so lookups depend on their case, and a repeated header keeps
// its last value.
Answer Parse(const std::string& raw) {
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = raw.substr(0, end + 4);
    size_t at = 0;
    const size_t first = raw.find("\r\n");
    a.status = raw.substr(0, first);
    at = first + 2;
    // The last header line ends exactly at end, which moves at to end + 2 and stops the loop. With
    // no headers at all, at starts there and the loop does not run.
    while (at < end) {
        const size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const size_t colon = line.find(": ");
        a.headers[line.substr(0, colon)] = line.substr(colon + 2);
        at = eol + 2;
    }
    at = end + 4;
    // Without chunking, an answer is well formed only if nothing follows the blank line.
    // Content-Length is not evaluated here, so an answer with a length and a body would count as
    // malformed.
    if (a.headers.count("Transfer-Encoding") == 0) {
        a.wellFormed = at == raw.size();
        return a;
    }
    for (;;) {
        const size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) return a;
        // Chunk sizes are hexadecimal: "2000" is 8192 and "e20" is 3616.
        const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (size == 0) {
            // The zero chunk must be the very end of the data. From its own line end on, exactly
            // two line ends may remain, so trailers or stray bytes after the answer are caught.
            a.wellFormed = raw.compare(eol, std::string::npos, "\r\n\r\n") == 0;
            return a;
        }
        a.chunks.push_back(size);
        a.body += raw.substr(eol + 2, size);
        at = eol + 2 + size;
        // The line end after the chunk's data belongs to the framing and is not part of size. If
        // it is missing, the size was wrong and the rest cannot be read.
        if (raw.compare(at, 2, "\r\n") != 0) return a;
        at += 2;
    }
}

// A server whose sweep is scheduled by the test and whose clock it sets.
struct Fixture {
    // Static because the clock and scheduler lambdas capture nothing and so can reach only static
    // state. It follows that two fixtures alive at once would share one clock and one list.
    static inline u32 now = 1000;
    static inline std::vector<u32> scheduled;
    Server server;
    std::vector<std::string> calls;
    Fixture() {
        // The statics outlive a fixture, so each new one resets them; otherwise a test would start
        // with the time and the delays left by the test before it.
        now = 1000;
        scheduled.clear();
        server.SetClock([] { return now; });
        // Only the requested delay is noted and no timer is started. A sweep happens just when a
        // test calls SweepSessions itself.
        server.SetSweepScheduler([](Server*, u32 delay) { scheduled.push_back(delay); });
        // The probes stand in for the real branches.
        while (server.Root().ChildCount() > 0) server.Root().RemoveChildAt(0);
        // The tree becomes root with the children info and plain, and login below info. Tests add
        // further nodes to the root under names of their own.
        auto* info = new Probe(&calls);
        info->SetName("info");
        server.Root().AddChild(info);
        auto* login = new Probe(&calls);
        login->SetName("login");
        info->AddChild(login);
        // A bare Node overrides no operation, which lets the tests see the default answer: a GET
        // on it gives 405.
        auto* plain = new WebApi::Node;
        plain->SetName("plain");
        server.Root().AddChild(plain);
    }
    // Calls serveRequest directly, with no cookie and no session, so it shows the path walk and
    // the node's answer alone. Handle is the way in that includes the session checks.
    Answer Eval(u32 method, const std::string& path, const std::string& body = "", const char* type = "") {
        Server::Request request;
        request.method = method;
        request.path.AssignCStr(path.c_str());
        request.body.Assign(body.data(), static_cast<u32>(body.size()));
        request.contentType.AssignCStr(type);
        std::string raw;
        request.output.write = Collect;
        request.output.arg = &raw;
        server.serveRequest(request);
        return Parse(raw);
    }
    // Goes through handleSessionRequest, which adds the cookie lookup, the logout path and the
    // check on changing requests. The request carries no body.
    Answer Handle(u32 method, const std::string& path, const std::string& cookie, const char* type = "",
                  bool requestedWith = false) {
        Server::Request request;
        request.method = method;
        request.path.AssignCStr(path.c_str());
        request.cookie.AssignCStr(cookie.c_str());
        request.contentType.AssignCStr(type);
        request.requestedWith = requestedWith;
        std::string raw;
        request.output.write = Collect;
        request.output.arg = &raw;
        // The return value is 1 for refusals too: the tests come through here with answers of 200,
        // 400, 401 and 405. What happened is read from the status line.
        EXPECT_EQ(server.handleSessionRequest(request), 1);
        return Parse(raw);
    }
};

// A missing piece is reported by the first name that is not found: /api/info/global2/login names
// global2, not login. The query is cut off before the walk, so the slash in "?x=/login" leads
// nowhere and info answers.
TEST(ApiServer, PathWalkFindsNodesWhateverCaseSlashesQueryOrEncodedSlash) {
    Fixture f;
    struct Case {
        const char* path;
        const char* status;
        const char* body;
    } cases[] = {
        {"/api/info/login", "HTTP/1.1 200 Ok", R"({"node":"login"})"},
        {"/API/INFO/LOGIN", "HTTP/1.1 200 Ok", R"({"node":"login"})"},
        {"/api//info//login/", "HTTP/1.1 200 Ok", R"({"node":"login"})"},
        {"/api/info?x=1", "HTTP/1.1 200 Ok", R"({"node":"info"})"},
        {"/api/info?x=/login", "HTTP/1.1 200 Ok", R"({"node":"info"})"},
        {"/api/info%2Flogin", "HTTP/1.1 200 Ok", R"({"node":"login"})"},
        {"/api/info/global2", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["global2"]})"},
        {"/api/info/global2/login", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["global2"]})"},
        {"/api/config", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["config"]})"},
        {"/api/plain", "HTTP/1.1 405 Method not allowed", R"({"msg":"MethodNotAllowed","params":["GET","plain"]})"},
        {"/api", "HTTP/1.1 405 Method not allowed", R"({"msg":"MethodNotAllowed","params":["GET"]})"},
    };
    for (const Case& c : cases) {
        Answer a = f.Eval(Server::kGet, c.path);
        EXPECT_TRUE(a.wellFormed) << c.path;
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        // Holds for the error answers in the table as well as for the nodes' own, because errors
        // are sent as JSON too.
        EXPECT_EQ(a.headers["Content-Type"], "application/json") << c.path;
    }
}

// POST goes to the node itself, while PUT and DELETE go to the parent with the last piece as the
// name. A PUT on an existing name is refused with 409 before any node is called.
TEST(ApiServer, MethodsMapToNodeOperations) {
    Fixture f;
    struct Case {
        u32 method;
        const char* path;
        const char* status;
        const char* body;  // "" for an answer without body
        const char* call;  // what reached a node, "" for nothing
    } cases[] = {
        {Server::kPut, "/api/info/login", "HTTP/1.1 409 Object already exists",
         R"({"msg":"ObjectAlreadyExists","params":["login"]})", ""},
        {Server::kPut, "/api/info/fresh", "HTTP/1.1 200 Ok", "", "PUT fresh"},
        // A name with a slash: its first piece is not created.
        {Server::kPut, "/api/info/fresh/child", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["fresh"]})",
         ""},
        {Server::kDelete, "/api/info/gone/child", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["gone"]})",
         ""},
        {Server::kDelete, "/api", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":[]})", ""},
        {Server::kDelete, "/api/info/login", "HTTP/1.1 537 Object Must Not Be Deleted", "", "DELETE login"},
        {Server::kDelete, "/api/info/gone", "HTTP/1.1 537 Object Must Not Be Deleted", "", "DELETE gone"},
        {Server::kPost, "/api/info/login", "HTTP/1.1 230 Restart initiated", "", "POST login {} application/json"},
        {Server::kPost, "/api/info/nothing", "HTTP/1.1 404 Not found", R"({"msg":"NotFound","params":["nothing"]})", ""},
        {10 /* PATCH and other unknown methods */, "/api/info", "HTTP/1.1 405 Method not allowed",
         R"({"msg":"MethodNotAllowed","params":[]})", ""},
        {Server::kHead, "/api/info", "HTTP/1.1 405 Method not allowed", R"({"msg":"MethodNotAllowed","params":[]})", ""},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the list holds only what this one request caused.
        f.calls.clear();
        Answer a = f.Eval(c.method, c.path, "{}", "application/json");
        EXPECT_TRUE(a.wellFormed) << c.path;
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
        // An empty body is announced with a length of zero instead of an empty chunked body,
        // whatever the status: the 200, 230 and 537 rows take this branch.
        if (c.body[0] == 0) {
            EXPECT_EQ(a.headers["Content-Length"], "0") << c.path;
            EXPECT_EQ(a.headers.count("Transfer-Encoding"), 0u) << c.path;
        }
        if (c.call[0] == 0)
            EXPECT_TRUE(f.calls.empty()) << c.path << ": " << (f.calls.empty() ? "" : f.calls[0]);
        else
            EXPECT_EQ(f.calls, std::vector<std::string>{c.call}) << c.path;
    }
}

// The 20000 bytes leave as two full chunks of 8192 and a rest of 3616, although the node wrote
// them in pieces of 1000.
TEST(ApiServer, AnswersHaveTheHeaderLinesInOrderAndChunksOfAtMost8192) {
    Fixture f;
    auto* big = new Big(20000, false);
    big->SetName("big");
    f.server.Root().AddChild(big);
    Answer a = f.Eval(Server::kGet, "/api/big");
    ASSERT_TRUE(a.wellFormed);
    // Compares the whole header block as one string, so an added, missing or moved line fails the
    // test.
    EXPECT_EQ(a.head,
              "HTTP/1.1 200 Ok\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
              "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_EQ(a.body, std::string(20000, 'x'));
    EXPECT_EQ(a.chunks, (std::vector<size_t>{8192, 8192, 3616}));

    // A failure after part of the body: only the error goes out.
    auto* failing = new Big(5000, true);
    failing->SetName("failing");
    f.server.Root().AddChild(failing);
    // The 5000 bytes fit into one chunk of 8192. The status line must not have gone out while they
    // were being written, or it could not become 432 afterwards.
    a = f.Eval(Server::kGet, "/api/failing");
    ASSERT_TRUE(a.wellFormed);
    EXPECT_EQ(a.status, "HTTP/1.1 432 Wrong input type");
    EXPECT_EQ(a.headers["Content-Type"], "application/json");
    EXPECT_EQ(a.body, R"({"msg":"WrongInputType","params":["flag","Bool"]})");
}

// An exception can carry Not_a_value, which is no status to send. The answer falls back to 500
// InternalError but keeps the exception's "x" as its parameter.
TEST(ApiServer, NoResultIsRenderedAsInternalError) {
    Fixture f;
    class Broken : public WebApi::Node {
    public:
        void Get(WebApi::Response&) override { throw WebApi::Exception(WebApi::Result::Not_a_value, "", "", "x"); }
    };
    auto* broken = new Broken;
    broken->SetName("broken");
    f.server.Root().AddChild(broken);
    Answer a = f.Eval(Server::kGet, "/api/broken");
    EXPECT_EQ(a.status, "HTTP/1.1 500 Internal error");
    EXPECT_EQ(a.body, R"({"msg":"InternalError","params":["x"]})");
}

TEST(ApiServer, ANodesOwnFailureIsAnsweredAsInternalError) {
    Fixture f;
    // Throws what its operations raise below the web API; writes part of a
    // body first, which must not go out.
    class Failing : public WebApi::Node {
    public:
        explicit Failing(std::function<void()> raise) : m_raise(std::move(raise)) {}
        void Get(WebApi::Response& response) override {
            response.contentType.SetCStr("text/plain");
            response.Write("partial", 7);
            // Raised only after the content type and some text are set, so the test proves that
            // both are replaced by the JSON error.
            m_raise();
        }
        WebApi::Response Post(const WebApi::RequestBody&, const char*) override {
            m_raise();
            return {};
        }

    private:
        std::function<void()> m_raise;
    };
    struct Case {
        const char* name;
        std::function<void()> raise;
    } cases[] = {
        {"nomem", [] { throw FX_NoMem(); }},
        {"objectcreate", [] { throw FX_ObjectCreate(); }},
        {"tokenizer", [] { throw FX_StringTokenizer(); }},
        {"media", [] { throw FX_MediaError(nullptr, "read failed"); }},
        {"network", [] { throw FX_NetworkError(nullptr, "connection reset"); }},
    };
    for (const Case& c : cases) {
        auto* node = new Failing(c.raise);
        node->SetName(c.name);
        f.server.Root().AddChild(node);
        // GET returns its answer through the parameter and POST through the return value, so a
        // failure is tried on both ways.
        for (u32 method : {Server::kGet, Server::kPost}) {
            Answer a = f.Eval(method, std::string("/api/") + c.name, "{}", "application/json");
            EXPECT_TRUE(a.wellFormed) << c.name;
            EXPECT_EQ(a.status, "HTTP/1.1 500 Internal error") << c.name << " " << method;
            EXPECT_EQ(a.headers["Content-Type"], "application/json") << c.name;
            // The params stay empty: texts such as "read failed" or "connection reset" are not
            // passed on to the client.
            EXPECT_EQ(a.body, R"({"msg":"InternalError","params":[]})") << c.name << " " << method;
        }
    }
}

TEST(ApiServer, CookieNamesASessionOnlyWithExactlyItsIdentifier) {
    Fixture f;
    // InsertSession returns the entry already in use by the caller, so each insert needs its own
    // ReleaseSession.
    Server::SessionEntry* older = f.server.InsertSession(nullptr);
    Server::SessionEntry* entry = f.server.InsertSession(nullptr);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(older, nullptr);
    const std::string id = entry->id;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(id, std::string(older->id));
    // Both uses are given back before the lookups, so that a count of 1 further down comes from
    // FindSession alone.
    f.server.ReleaseSession(entry);
    f.server.ReleaseSession(older);

    struct Case {
        std::string cookie;
        Server::SessionEntry* found;
    } cases[] = {
        {"value=" + id, entry},
        {"value=" + id + "; other=1", entry},
        {"theme=dark; value=" + id, entry},
        {"value=" + std::string(older->id), older},
        {"Value=" + id, nullptr},
        {"value=" + id.substr(0, 31), nullptr},
        {"value=" + id + "0", nullptr},
        {"value=" + id.substr(0, 31) + "; x=" + id, nullptr},
        // Only the cookie named exactly "value" counts.
        {"xvalue=" + id, nullptr},
        {"other=value=" + id, nullptr},
        {"x=1;value=" + id, entry},
        {"xvalue=" + std::string(older->id) + "; value=" + id, entry},
        {"", nullptr},
        {"value=", nullptr},
    };
    for (const Case& c : cases) {
        // A successful lookup takes a use on the entry, and the caller has to release it. An entry
        // left in use would not be swept.
        Server::SessionEntry* got = f.server.FindSession(c.cookie.c_str());
        EXPECT_EQ(got, c.found) << c.cookie;
        if (got != nullptr) {
            EXPECT_EQ(got->useCount.load(), 1u) << c.cookie;
            f.server.ReleaseSession(got);
        }
        // Unlike FindSession, touchSession only reports whether there is a session and leaves no
        // use behind; the zero counts after the loop confirm it.
        EXPECT_EQ(f.server.touchSession(c.cookie.c_str()), c.found != nullptr) << c.cookie;
    }
    EXPECT_EQ(entry->useCount.load(), 0u);
    EXPECT_EQ(older->useCount.load(), 0u);
}

TEST(ApiServer, SweepRemovesOnlyUnusedExpiredSessionsAndStopsWhenNoneAreLeft) {
    Fixture f;
    Server::SessionEntry* busy = f.server.InsertSession(nullptr);  // a request still runs on it
    Server::SessionEntry* idle = f.server.InsertSession(nullptr);
    const std::string busyId = busy->id;
    const std::string idleId = idle->id;
    // The first session scheduled the sweep; the second found it scheduled.
    EXPECT_EQ(Fixture::scheduled, (std::vector<u32>{15000}));
    f.server.ReleaseSession(idle);

    // Nothing has expired yet.
    Fixture::now += 899999;
    // The idle session was released at 1000 and the clock now shows 900999, one millisecond short
    // of the 900000 a session lives without use.
    f.server.SweepSessions();
    EXPECT_EQ(f.server.SessionCount(), 2u);

    // Long after: the idle one goes, the busy one (a first request that
    // takes long) stays.
    Fixture::now += 600000;
    f.server.SweepSessions();
    EXPECT_EQ(f.server.SessionCount(), 1u);
    EXPECT_EQ(f.server.touchSession(("value=" + idleId).c_str()), false);
    // The lookup still succeeds long after the 15 minutes, because an entry in use does not
    // expire.
    Server::SessionEntry* again = f.server.FindSession(("value=" + busyId).c_str());
    EXPECT_EQ(again, busy);
    // Two uses are open at this point, one from this lookup and one from the insert. Both must be
    // released before the entry can expire.
    f.server.ReleaseSession(again);
    f.server.ReleaseSession(busy);  // the request ends: 15 minutes from now

    Fixture::now += 899999;
    f.server.SweepSessions();
    EXPECT_EQ(f.server.SessionCount(), 1u);
    // Across the wrap of the millisecond counter.
    Fixture::now = 0xFFFFFFF0u;
    // Finding and releasing the session renews it. Its end is 0xFFFFFFF0 + 900000, which wraps
    // around to 899984.
    f.server.ReleaseSession(f.server.FindSession(("value=" + busyId).c_str()));
    Fixture::now = 0x10;
    // Only 32 ms have passed since the renewal, though the counter has dropped from 0xFFFFFFF0 to
    // 16. Later, at 900016, the session is 32 ms past its end and goes.
    f.server.SweepSessions();
    EXPECT_EQ(f.server.SessionCount(), 1u);
    Fixture::now += 900000;
    f.server.SweepSessions();
    EXPECT_EQ(f.server.SessionCount(), 0u);
    // Taken after the sweep that emptied the list, so the checks below count only what a sweep of
    // an empty list and a new login add.
    const size_t sweeps = Fixture::scheduled.size();

    // An empty list ends the sweeps; the next login starts them again.
    f.server.SweepSessions();
    EXPECT_EQ(Fixture::scheduled.size(), sweeps);
    Server::SessionEntry* fresh = f.server.InsertSession(nullptr);
    EXPECT_EQ(Fixture::scheduled.size(), sweeps + 1);
    f.server.ReleaseSession(fresh);
}

TEST(ApiServer, AnExpiredSessionIsNotFoundAndOneSweepRemovesIt) {
    // A request (a GUI file, "/" included) on a session past its expiry but
    // not swept yet must not take it up again and renew it.
    Fixture f;
    Server::SessionEntry* entry = f.server.InsertSession(nullptr);
    const std::string cookie = std::string("value=") + entry->id;
    f.server.ReleaseSession(entry);
    // The session was released at 1000 and the clock moves to 901001, just past its 15 minutes,
    // with no sweep in between.
    Fixture::now += 900001;
    EXPECT_EQ(f.server.FindSession(cookie.c_str()), nullptr);
    EXPECT_FALSE(f.server.touchSession(cookie.c_str()));
    EXPECT_EQ(f.Handle(Server::kGet, "/api/info", cookie).status, "HTTP/1.1 401 Not authorized");

    // Touches from another thread while the sweep runs find nothing to take
    // up, so a single sweep frees the session.
    std::atomic<bool> stop{false};
    std::atomic<bool> found{false};
    // The thread uses the locals by reference, so it must be joined before they go. The clock is a
    // plain static, so now must not be changed while the thread runs.
    std::thread toucher([&] {
        while (!stop.load())
            if (f.server.touchSession(cookie.c_str())) found.store(true);
    });
    f.server.SweepSessions();
    stop.store(true);
    toucher.join();
    EXPECT_EQ(f.server.SessionCount(), 0u);
    // Read after the join, so it covers every touch the thread made. The thread only notes a hit
    // and leaves the check to the test.
    EXPECT_FALSE(found.load());
}

TEST(ApiServer, LogoutRemovesOnlyTheCallersSessionAndAlwaysClearsTheCookie) {
    Fixture f;
    Server::SessionEntry* mine = f.server.InsertSession(nullptr);
    Server::SessionEntry* other = f.server.InsertSession(nullptr);
    const std::string mineCookie = std::string("value=") + mine->id;
    const std::string otherCookie = std::string("value=") + other->id;
    f.server.ReleaseSession(mine);
    f.server.ReleaseSession(other);

    const std::string expected =
        "HTTP/1.1 200 Ok\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
        "Set-Cookie: value=; Path=/; HttpOnly; Secure; SameSite=Strict\r\nContent-Length: 0\r\n\r\n";
    // No cookie, an unknown identifier and a foreign cookie all get the same answer as a real
    // logout, and neither session is lost.
    for (const char* cookie : {"", "value=0123456789abcdef0123456789abcdef", "other=1"}) {
        Answer a = f.Handle(Server::kPost, "/api/logout", cookie, "application/json");
        EXPECT_EQ(a.head, expected) << cookie;
        EXPECT_EQ(f.server.SessionCount(), 2u) << cookie;
    }
    // Not as a GET or HEAD, which an image or a link of any page sends: the
    // session goes on and the cookie stays.
    for (u32 method : {Server::kGet, Server::kHead}) {
        Answer a = f.Handle(method, "/api/logout", mineCookie);
        EXPECT_EQ(a.status, "HTTP/1.1 405 Method not allowed") << method;
        EXPECT_EQ(a.head.find("Set-Cookie"), std::string::npos) << method;
        EXPECT_EQ(f.server.SessionCount(), 2u) << method;
    }
    // The logout path is matched without regard to case, like the paths of the tree.
    Answer a = f.Handle(Server::kPost, "/API/LOGOUT", mineCookie, "application/json");
    EXPECT_EQ(a.head, expected);
    EXPECT_EQ(f.server.SessionCount(), 1u);
    EXPECT_FALSE(f.server.touchSession(mineCookie.c_str()));
    EXPECT_TRUE(f.server.touchSession(otherCookie.c_str()));
    // The removed session's cookie now gets 401 like no cookie at all.
    a = f.Handle(Server::kGet, "/api/info", mineCookie);
    // This 401 has neither a JSON body nor a Set-Cookie line, unlike the other errors and the
    // logout.
    EXPECT_EQ(a.head,
              "HTTP/1.1 401 Not authorized\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    a = f.Handle(Server::kGet, "/api/info", otherCookie);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.body, R"({"node":"info"})");
    // Only other may still be read through its pointer. The entry behind mine left the list with
    // the logout, so the test does not touch it again.
    EXPECT_EQ(other->useCount.load(), 0u);
}

// A plain HTML form on any page can send the urlencoded, multipart and text/plain types, but not
// JSON or an extra header. POST, PUT and DELETE therefore need one of these two marks, while GET
// needs neither.
TEST(ApiServer, ChangingRequestsMustComeFromAScript) {
    Fixture f;
    Server::SessionEntry* entry = f.server.InsertSession(nullptr);
    const std::string cookie = std::string("value=") + entry->id;
    f.server.ReleaseSession(entry);
    struct Case {
        u32 method;
        const char* type;
        bool requestedWith;
        const char* status;
    } cases[] = {
        {Server::kPost, "application/x-www-form-urlencoded", false, "HTTP/1.1 400 Bad Request"},
        {Server::kPost, "text/plain", false, "HTTP/1.1 400 Bad Request"},
        {Server::kPost, "", false, "HTTP/1.1 400 Bad Request"},
        {Server::kDelete, "", false, "HTTP/1.1 400 Bad Request"},
        {Server::kPut, "multipart/form-data; boundary=x", false, "HTTP/1.1 400 Bad Request"},
        {Server::kPost, "application/json", false, "HTTP/1.1 230 Restart initiated"},
        {Server::kPost, "Application/JSON; charset=utf-8", false, "HTTP/1.1 230 Restart initiated"},
        {Server::kPost, "text/plain", true, "HTTP/1.1 230 Restart initiated"},
        {Server::kGet, "text/plain", false, "HTTP/1.1 200 Ok"},
    };
    for (const Case& c : cases) {
        f.calls.clear();
        Answer a = f.Handle(c.method, "/api/info", cookie, c.type, c.requestedWith);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.type;
        if (std::string(c.status).find("400") != std::string::npos) {
            EXPECT_EQ(a.body, R"({"msg":"BadRequest","params":["Content-Type"]})");
            // The refusal comes before the node is called, so a refused request has changed
            // nothing.
            EXPECT_TRUE(f.calls.empty()) << c.type;
        }
    }
    // Refused requests must give back their use of the session as well, or it could not expire.
    EXPECT_EQ(entry->useCount.load(), 0u);
}

// One carriage return directly before a line feed is dropped and others stay: "a\r\r\nb" gives
// "a\r" and "b". Text after the last line feed forms a line of its own only if it is not empty.
TEST(ApiSession, WrittenTextSplitsIntoLinesAtLineFeeds) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"", {}},
        {"\n", {""}},
        {"a\r", {"a\r"}},
        {"a\r\r\nb", {"a\r", "b"}},
    };
    for (const Case& c : cases) {
        CMyStringListT list;
        // An entry from before, which must be gone afterwards: SplitLines replaces the list's
        // content, even when the text is empty.
        list.AddTail("old");
        WebApi::Session::SplitLines(c.text.data(), c.text.data() + c.text.size(), list);
        std::vector<std::string> got;
        for (CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) got.push_back(n->Text());
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

}  // namespace

// The GUI directory flag: anything below "webclient/" of the installation
// sets it; a missing directory, or a file of that name, does not.
TEST(ApiServer, WebClientDirectoryIsFoundBelowTheInstallation) {
    // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name over
    // the X characters.
    char base[] = "/tmp/vx_webclient_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = std::string(base) + "/";
    EXPECT_FALSE(VigiloxAPIServer::CheckWebClientDirectory(dir.c_str()));
    {
        // The inner block closes the file before the check, so that it exists on disk as a plain
        // file of that name.
        std::ofstream file(dir + "webclient");
    }
    EXPECT_FALSE(VigiloxAPIServer::CheckWebClientDirectory(dir.c_str())) << "a file is no directory";
    // The plain file has to go first, since mkdir fails on a name that is already taken.
    ASSERT_EQ(unlink((dir + "webclient").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "webclient").c_str(), 0755), 0);
    {
        std::ofstream file(dir + "webclient/index.html");
    }
    EXPECT_TRUE(VigiloxAPIServer::CheckWebClientDirectory(dir.c_str()));
    // Removed from the inside out, because rmdir takes only empty directories.
    unlink((dir + "webclient/index.html").c_str());
    rmdir((dir + "webclient").c_str());
    rmdir(base);
}
