// The gateway's own pages served on a real connection: the redirect pages
// of the reserved host, the TAN unlock, the lock-page confirmation, the
// transparent-proxy toggle, static files below the base directories, the
// 404 page, and the web API listener's GUI files (the embedded set too) and
// API hooks.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "GatewayServiceFixture.h"
#include "access/acl/AccessControlContext.h"
#include "access/names/UrlFilterNameTable.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "service/main/Main.h"
#include "webproxy/GatewayPagesWebApi.h"
#include "webproxy/HTTPresponse.h"
#include "webapi/gui/GuiFiles.h"

namespace {

using gatewaytest::Count;

// Every client may use the proxy.
const char kAccess[] = "<PERMISSIONS>\n<p>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n";

// What the stand-in decision puts into the context before the page runs.
struct PageSetup {
    // The TAN a POST to /elevateinline has to carry. While it is empty no TAN unlocks anything,
    // not even an empty one.
    std::string expectedTan;
    // Borrowed, not owned: the test that builds the table keeps it alive across its requests and
    // frees it after the last one.
    const UrlFilterNameTable* categories = nullptr;
    // Bit field copied into the context. The confirmation pages look at bit 2 (value 4), so 1 is
    // refused and 5 (4 + 1) is accepted.
    i32 lockState = 0;
    // Chooses which entry point answers: WebApiRequest when true, ReservedHostPage when false.
    bool webApi = false;
} g_setup;

// Writes a page to the client piece by piece and takes ownership of it: the page is deleted here,
// so the caller must not touch it afterwards.
void SendPage(HTTPgw& gw, HTTPresponse* page) {
    // A negative length means the size is not known beforehand, so only closing the connection can
    // mark the end of the body. This has to be settled before the Connection header is added,
    // which reports the same flag.
    if (page->GetContentLength() < 0) gw.closeAfterRequest = 1;
    page->AddHeader("Connection", "%s", gw.closeAfterRequest != 0 ? "close" : "keep-alive");
    const u8* piece = nullptr;
    // Read hands out the next piece through the pointer and returns its size; zero or a negative
    // value ends the loop.
    for (i32 n; (n = page->Read(piece)) > 0;) gw.WriteToClient(piece, static_cast<u32>(n));
    delete page;
}

// Reads the request, fills the request path and the context, and lets the
// own pages answer. "/_grants" answers the client's TAN-unlocked category
// masks instead.
i32 PagesDecision(HTTPgw& gw, char* line) {
    gw.ReadRequestHeader();
    const std::string text(line);
    // The path is what stands between the first two spaces: in "GET /a HTTP/1.1" begin is 4, the
    // next space is at 6, and substr(4, 2) gives "/a". A query string stays part of the path.
    const size_t begin = text.find(' ') + 1;
    const std::string path = text.substr(begin, text.find(' ', begin) - begin);
    gw.request.path.SetCStr(path.c_str());
    // The context is filled anew from g_setup for each request, so a test may change g_setup
    // between two exchanges without restarting the service.
    AccessControlContext& context = *gw.accessControl;
    context.expectedTan.SetCStr(g_setup.expectedTan.c_str());
    context.categories.table = g_setup.categories;
    context.lockState = g_setup.lockState;
    if (path == "/_grants") {
        // ApplyGrants clears the bits of unlocked categories. Starting from all ones and printing
        // the complement therefore shows just the grants: nothing unlocked gives 0, categories 1
        // and 2 give 6. Only the first of the four words is reported.
        u64 masks[4] = {~0ull, ~0ull, ~0ull, ~0ull};
        ClientRecord* record = gw.Connection()->GetClientRecord();
        if (record != nullptr) record->tanGrants.ApplyGrants(masks, GetTickMs());
        char body[64];
        // "none" tells a client without a record apart from one whose record holds no grants; both
        // would otherwise show a zero mask.
        snprintf(body, sizeof body, "%s %016llx", record != nullptr ? "record" : "none",
                 static_cast<unsigned long long>(~masks[0]));
        gw.WriteSimpleAnswer("200 OK", body, true);
        return kRequestAnsweredClose;
    }
    // Passed by reference, so the page functions can replace this default with another outcome.
    i32 result = kRequestAnswered;
    HTTPresponse* page = g_setup.webApi ? gw.WebApiRequest(result) : gw.ReservedHostPage(result);
    // A null page means there is nothing left to send here, as when the web API hook has written
    // its answer itself; the result is then returned as it stands.
    if (page != nullptr) SendPage(gw, page);
    return result;
}

// Fixture that puts PagesDecision in place of the gateway's request decision, so that a request
// goes straight to the own pages. The tests steer it through g_setup and g_webApiPages, which are
// globals and therefore have to be put back between tests.
class GatewayPagesTest : public gatewaytest::GatewayService {
protected:
    void SetUp() override {
        // Clears what the previous test left, including its pointer to a category table that has
        // been freed since.
        g_setup = PageSetup();
        GatewayService::SetUp();
        g_httpRequestStages.decide = PagesDecision;
    }
    void TearDown() override {
        // The hooks and the spoofing-off client are process-wide; left set, they would change the
        // answers the next test gets.
        g_webApiPages = WebApiPageHooks();
        HTTPgw::SetSpoofingOffClient(0);
        GatewayService::TearDown();
    }
    // Extra headers must be complete lines, each with its own CRLF, because the blank line that
    // ends the header is appended directly after them.
    static std::string Get(const std::string& path, const std::string& headers = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: vigilox.gateway\r\n" + headers + "\r\n";
    }
    // Content-Length is computed from the body, so this always announces the right size. Tests of
    // a wrong or missing length write their request by hand.
    static std::string Post(const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: vigilox.gateway\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // One request on a new connection; everything until the gateway closes.
    std::string Exchange(const std::string& text) {
        const int fd = Connect();
        Send(fd, text);
        // Closing the sending side tells the gateway that no further request follows. Without it a
        // kept-alive connection could stay open after the answer and ReadToEnd would go on
        // waiting.
        shutdown(fd, SHUT_WR);
        std::string all = ReadToEnd(fd);
        close(fd);
        return all;
    }
    // Everything after the first blank line, or an empty string when there is none. If the text
    // holds several answers, the later ones are included, so cut it to the wanted answer first.
    static std::string Body(const std::string& answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }
};

TEST_F(GatewayPagesTest, LandingPagesRedirectBackAndUnknownPathsGet404) {
    Serve(kAccess);
    for (const char* path : {"/elevate", "/ELEVATE", "/elevatetan"}) {
        const std::string answer = Exchange(Get(path));
        // rfind with position 0 can only match at the very start, which makes this a "begins with"
        // check; the same form is used throughout these tests.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 Proxy Authentication passed, redirecting\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Connection: Close\r\nProxy-Connection: Close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("setTimeout(function(){ history.back() },0)\">"), std::string::npos) << answer;
        EXPECT_NE(answer.find("<noscript>Proxy Authentication successful, <a href=\"javascript:history.back()\">"
                              "return to previous page</a>.</noscript></body></html>"),
                  std::string::npos)
            << answer;
        // The Content-Length counts the page exactly.
        const size_t at = answer.find("Content-Length: ");
        // Must stop the test here: with npos the offset below would point to a meaningless place.
        // The 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::stoul(answer.substr(at + 16)), Body(answer).size());
    }
    // The Referer becomes the link, escaped so that it stays inside its
    // attribute.
    const std::string referred = Exchange(Get("/elevate", "Referer: http://a.test/?q=\"><script>x</script>\r\n"));
    EXPECT_NE(referred.find("<a href=\"http://a.test/?q=&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">"),
              std::string::npos)
        << referred;
    // The escaped link alone would not prove that the raw Referer is absent elsewhere in the page,
    // so the whole answer is searched for it.
    EXPECT_EQ(referred.find("<script>x"), std::string::npos) << referred;
    // A Referer of another scheme is no link: the page goes back instead.
    for (const char* referer : {"javascript:alert(document.cookie)", "JavaScript:alert(1)", "data:text/html,x",
                                "vbscript:x"}) {
        const std::string answer = Exchange(Get("/elevate", std::string("Referer: ") + referer + "\r\n"));
        EXPECT_NE(answer.find("<a href=\"javascript:history.back()\">"), std::string::npos) << referer << "\n" << answer;
        // The refused Referer must not show up anywhere, not even as text. The schemes are tried
        // in mixed case too, so a case-sensitive comparison would fail here.
        EXPECT_EQ(answer.find(referer), std::string::npos) << referer << "\n" << answer;
    }

    // The landing pages match the whole path, so a query string already makes "/elevate?x=1"
    // unknown, unlike the static files, which ignore theirs.
    for (const char* path : {"/elevate?x=1", "/nothing", "/"}) {
        const std::string answer = Exchange(Get(path));
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << "\n" << answer;
    }
    EXPECT_TRUE(WaitForProxyLog("\"404 Not Found\"", 3)) << ProxyLog();
    EXPECT_TRUE(WaitForProxyLog("\"200 Proxy Authentication passed, redirecting\"", 4)) << ProxyLog();
}

// The base directories lie in the installation directory, which is the
// test program's own directory here; the files live in a folder of this run.
TEST_F(GatewayPagesTest, StaticFilesComeFromTheBaseDirectoriesOnly) {
    Serve(kAccess);
    namespace fs = std::filesystem;
    const fs::path install = const_cast<FString_G&>(g_main.GetPaths().installDir).CStr();
    // The process id keeps runs that share the installation directory from using each other's
    // files.
    const std::string run = "gwtest_" + std::to_string(getpid());
    // The same run folder exists below both base directories, but each holds a different file, so
    // a served file shows which base it came from.
    const fs::path own = install / "htdocs" / run, image = install / "image" / "htdocs" / run;
    // Lies directly in the installation directory, one level above htdocs. Both "/htdocs/.." and
    // "/htdocs/<run>/../.." lead exactly there, so a path that escaped would find a real file and
    // not get its 404 by accident.
    const fs::path secret = install / (run + "_secret.txt");
    fs::create_directories(own / "sub");
    fs::create_directories(image);
    std::ofstream(own / "sub" / "a.txt") << "own file";
    std::ofstream(image / "b.css") << "image file";
    std::ofstream(secret) << "confidential content";

    // The query must be cut off before the file is looked up, since no file is named "a.txt?v=2".
    std::string answer = Exchange(Get("/htdocs/" + run + "/sub/a.txt?v=2"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(Body(answer), "own file");
    // b.css exists only below image/htdocs, so this passes only when the second base is searched
    // as well. The prefix is matched without regard to case.
    answer = Exchange(Get("/HTDOCS/" + run + "/b.css"));
    EXPECT_EQ(Body(answer), "image file") << answer;
    EXPECT_NE(answer.find("text/css"), std::string::npos) << answer;

    // Climbing out plainly, percent-encoded and from a deeper folder; then a missing file, a
    // directory and the bare base. The last entry is wrapped in std::string because all elements
    // of the list must have one type.
    for (const std::string& path :
         {"/htdocs/../" + run + "_secret.txt", "/htdocs/%2e%2e/" + run + "_secret.txt",
          "/htdocs/" + run + "/../../" + run + "_secret.txt", "/htdocs/" + run + "/missing.txt",
          "/htdocs/" + run + "/", std::string("/htdocs")}) {
        answer = Exchange(Get(path));
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << "\n" << answer;
        EXPECT_EQ(answer.find("confidential content"), std::string::npos) << path;
    }
    // The checks in the loop are EXPECTs, which do not leave the test, so the files are removed
    // even after a failed check.
    fs::remove_all(own);
    fs::remove_all(image);
    fs::remove(secret);
}

TEST_F(GatewayPagesTest, TanUnlockGrantsOnlyWithTheExpectedTan) {
    Serve(kAccess);
    static const char* const kNames[] = {"news", "games", "shop"};
    // Categories are numbered from 1 in the order of the names: news is bit 1, games bit 2 and
    // shop bit 3 of the grant mask.
    UrlFilterNameTable* table = BuildCategoryNameTable(kNames, 3);
    g_setup.categories = table;
    // Decodes to "News, games", a tab and "unknown". One body thus covers comma, space and tab as
    // separators, names in another case, and an unknown name that is skipped without spoiling the
    // others.
    const std::string body = "categories=News%2C+games%09unknown&tan=4711";
    struct Case {
        const char* expected;
        std::string body;
        const char* grants;  // category mask after the unlock
    } cases[] = {
        {"", "categories=news&tan=", "0000000000000000"},      // no expected TAN: never
        {"4711", "categories=news&tan=4712", "0000000000000000"},  // wrong
        {"4711", "categories=news&tan=471", "0000000000000000"},   // a prefix is wrong too
        {"4711", "categories=news", "0000000000000000"},            // missing
        {"4711", body, "0000000000000006"},                         // news (1) and games (2)
    };
    // The order matters: grants stay with the client's record from one connection to the next, so
    // the one successful unlock comes last. Placed earlier, its mask would show up in the cases
    // after it.
    for (const Case& c : cases) {
        g_setup.expectedTan = c.expected;
        const std::string answer = Exchange(Post("/elevateinline", c.body));
        // A wrong TAN gets the same page as the right one, so the answer says nothing about
        // success; only the mask read through "/_grants" does. For news and games that is 2 + 4 =
        // 6.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 Proxy Authentication passed, redirecting\r\n", 0), 0u) << answer;
        const std::string grants = Exchange(Get("/_grants"));
        EXPECT_NE(grants.find("record " + std::string(c.grants)), std::string::npos) << c.body << "\n" << grants;
    }
    // Only after the last exchange, because each request puts this table into its context.
    UrlFilterNameTable::Free(table);
}

TEST_F(GatewayPagesTest, PostBodyMustFitAndBeAnnounced) {
    Serve(kAccess);
    g_setup.expectedTan = "4711";
    // No length, a length of zero, and 81921, which is one more than 80 * 1024. The last request
    // sends no body at all: the announced size is enough for the refusal.
    for (const std::string& request :
         {std::string("POST /elevateinline HTTP/1.1\r\nHost: vigilox.gateway\r\n\r\n"),
          std::string("POST /elevateinline HTTP/1.1\r\nHost: vigilox.gateway\r\nContent-Length: 0\r\n\r\n"),
          std::string("POST /elevateinline HTTP/1.1\r\nHost: vigilox.gateway\r\nContent-Length: 81921\r\n\r\n")}) {
        const std::string answer = Exchange(request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Invalid Content-Length in POST-request"), std::string::npos) << answer;
    }
}

TEST_F(GatewayPagesTest, ToggleOnlyFromAdminAddressesSwitchesSpoofingOffAndOn) {
    // Not configured, or another admin address: refused, nothing changes.
    for (const char* keys : {"", "tproxy_toggle_admins 10.0.0.1\n"}) {
        // Serve is called again in the same test, each time with other configuration keys, so each
        // round is answered under its own admin list.
        Serve(kAccess, keys);
        const std::string answer = Exchange(Get("/_tproxy_toggle"));
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
        EXPECT_EQ(HTTPgw::GetSpoofingOffClient(), 0u);
    }
    Serve(kAccess, "tproxy_toggle_admins 10.0.0.1, 127.0.0.0/8\n");
    std::string answer = Exchange(Get("/_TPROXY_TOGGLE"));
    // The expected length of 42 is 32 characters up to and including the space after "client-ip",
    // 8 hex digits and the CRLF.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
                           "Content-Type: text/plain\r\nContent-Length: 42\r\n\r\n",
                           0),
              0u)
        << answer;
    EXPECT_EQ(Body(answer), "TPROXY is disable for client-ip 7f000001\r\n");
    EXPECT_EQ(HTTPgw::GetSpoofingOffClient(), 0x7F000001u);
    // The same request from the same client switches back, so the order of these two exchanges is
    // part of the test.
    answer = Exchange(Get("/_tproxy_toggle"));
    EXPECT_EQ(Body(answer), "TPROXY is enabled.\r\n") << answer;
    EXPECT_EQ(HTTPgw::GetSpoofingOffClient(), 0u);
    EXPECT_TRUE(WaitForProxyLog("\"200 OK\" ", 2)) << ProxyLog();
    EXPECT_TRUE(WaitForProxyLog("tproxy_toggle", 2)) << ProxyLog();
}

TEST_F(GatewayPagesTest, ConfirmationNeedsALockPageState) {
    Serve(kAccess);
    // Without bit 2 of the lock-page state: 404.
    g_setup.lockState = 1;
    // The state 1 is binary 001 and lacks the bit with value 4; the 5 used below is 101 and has
    // it. The path is the same kind in both parts, so only the state makes the difference.
    EXPECT_EQ(Exchange(Get("/confirm?guid=x")).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // A confirmation awaited: acknowledged, also for an id that is not
    // pending.
    g_setup.lockState = 5;
    // One path without an id and one with an id nobody waits for, the latter also in another case:
    // the acknowledgement does not depend on the id being known.
    for (const char* path : {"/welcomeack", "/Confirm?GUID=0000-not-pending"}) {
        const std::string answer = Exchange(Get(path));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 Confirmation received, redirecting\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Confirmation received, <a href=\"javascript:history.back()\">return to previous "
                              "page</a>."),
                  std::string::npos)
            << answer;
    }
}

// The embedded GUI of the web API listener, served through the hooks the
// web API binds.
const u8 kIndex[] = "<html>index</html>";
const u8 kStart[] = "<html>gs</html>";
const u8 kStyle[] = "body{}";
bool g_validSession = false;

bool FakeGuiFile(const char* name, const u8** begin, const u8** end) {
    const u8* data = nullptr;
    size_t size = 0;
    if (strcmp(name, "index.html") == 0) data = kIndex, size = sizeof kIndex - 1;
    if (strcmp(name, "gs.html") == 0) data = kStart, size = sizeof kStart - 1;
    if (strcmp(name, "app/style.css") == 0) data = kStyle, size = sizeof kStyle - 1;
    if (data == nullptr) return false;
    *begin = data;
    *end = data + size;
    return true;
}

// Stands in for the session check. Its result decides whether "/" yields the start page for
// signed-in users or the index page.
bool TouchSession(HTTPgw&) { return g_validSession; }

// Answers a single API path and writes the answer itself. Returning false means "not mine", on
// which the gateway sends its 404.
bool HandleApi(HTTPgw& gw) {
    // 14 is the length of "/api/v1/status"; it has to change together with the path.
    if (gw.request.path.CompareNoCase("/api/v1/status", 14) != 0) return false;
    gw.WriteSimpleAnswer("200 OK", "api answer", true);
    return true;
}

TEST_F(GatewayPagesTest, WebApiListenerServesGuiFilesAndApiRequests) {
    Serve(kAccess);
    g_setup.webApi = true;
    // Nothing bound yet: every path is not found.
    EXPECT_EQ(Exchange(Get("/")).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // With no handler bound an API path must end in a 404 too, so the hooks are bound only after
    // these two requests.
    EXPECT_EQ(Exchange(Get("/api/v1/status")).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

    g_webApiPages.findGuiFile = FakeGuiFile;
    g_webApiPages.touchSession = TouchSession;
    g_webApiPages.handleRequest = HandleApi;
    std::string answer = Exchange(Get("/"));
    EXPECT_EQ(Body(answer), "<html>index</html>") << answer;
    EXPECT_NE(answer.find("text/html"), std::string::npos) << answer;
    g_validSession = true;
    // The same path as before with only the session changed: "/" now maps to gs.html instead of
    // index.html.
    EXPECT_EQ(Body(Exchange(Get("/"))), "<html>gs</html>");
    g_validSession = false;
    // FakeGuiFile compares full names, so this succeeds only if both the leading slash and the
    // query are taken off before the lookup.
    answer = Exchange(Get("/app/style.css?v=3"));
    EXPECT_EQ(Body(answer), "body{}") << answer;
    EXPECT_NE(answer.find("text/css"), std::string::npos) << answer;
    EXPECT_EQ(Exchange(Get("/missing.js")).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

    EXPECT_NE(Exchange(Get("/API/v1/status")).find("api answer"), std::string::npos);
    // HandleApi is asked and declines this path, unlike the first API request of the test, which
    // had no handler to ask.
    EXPECT_EQ(Exchange(Get("/api/v1/other")).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_TRUE(WaitForProxyLog("\"000 Status not available\"")) << ProxyLog();
}

// The embedded GUI's files of the program.
std::string GuiFile(const char* path) {
    const u8* begin = nullptr;
    const u8* end = nullptr;
    // An ASSERT cannot be used in a function that returns a value, so a missing file is recorded
    // as a failure and the null check below turns it into an empty string.
    EXPECT_TRUE(FindGuiFile(path, &begin, &end)) << path;
    return begin == nullptr ? "" : std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

// The closing CRLF is part of the line, so a search for it fails when the header's value goes on
// beyond the expected one.
std::string HeaderLine(const std::string& name, const std::string& value) { return name + ": " + value + "\r\n"; }

// Compared as a whole with the header sent, so a change of the served policy has to be repeated
// here. Inline code is allowed for styles but not for scripts, and 'none' for frame-ancestors
// matches the X-Frame-Options of DENY.
const char kGuiPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

class EmbeddedGuiTest : public GatewayPagesTest {
protected:
    void SetUp() override {
        GatewayPagesTest::SetUp();
        Serve(kAccess);
        // Has to follow the base SetUp, which resets g_setup and would clear this again.
        // g_validSession is not reset there and is therefore set here.
        g_setup.webApi = true;
        g_validSession = false;
        g_webApiPages.findGuiFile = FindGuiFile;
        g_webApiPages.guiFileTag = GuiFileETag;
        g_webApiPages.touchSession = TouchSession;
        g_webApiPages.handleRequest = HandleApi;
    }
};

TEST_F(EmbeddedGuiTest, FilesAnswerWithTheirTypeBytesAndSecurityAndCacheHeaders) {
    struct Case {
        const char* request;
        bool session;
        const char* file;
        const char* type;
    };
    // The session matters only for "/"; a file asked for by name is the same with or without one.
    // The type follows the file's extension, not the query: "?tab=2&next=/x.css" is still
    // text/html. Extensions such as .json, .ico, .map and .woff go out as
    // application/octet-stream.
    const Case cases[] = {
        {"/", false, "index.html", "text/html"},
        {"/", true, "gs.html", "text/html"},
        {"/gs.html", false, "gs.html", "text/html"},
        {"/index.html", true, "index.html", "text/html"},
        {"/views/conf/wccp.html?tab=2&next=/x.css", false, "views/conf/wccp.html", "text/html"},
        {"/langs/strings.json", false, "langs/strings.json", "application/octet-stream"},
        {"/favicon.ico", false, "favicon.ico", "application/octet-stream"},
        {"/components/angular/angular.min.js.map", false, "components/angular/angular.min.js.map",
         "application/octet-stream"},
        {"/fonts/fontawesome-webfont.woff", false, "fonts/fontawesome-webfont.woff", "application/octet-stream"},
        {"/styles/style.css", false, "styles/style.css", "text/css"},
        {"/scripts/filters/filters.js", false, "scripts/filters/filters.js", "application/x-javascript"},
        {"/images/header/top.jpg", false, "images/header/top.jpg", "image/jpeg"},
        {"/images/header/zorvek_logo.png", false, "images/header/zorvek_logo.png", "image/png"},
        {"/images/flags/flag-gb.gif", false, "images/flags/flag-gb.gif", "image/gif"},
    };
    for (const Case& c : cases) {
        g_validSession = c.session;
        const std::string answer = Exchange(Get(c.request));
        const std::string body = GuiFile(c.file);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.request << "\n" << answer.substr(0, 400);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files, some of
        // them binary.
        EXPECT_TRUE(Body(answer) == body) << c.request << " does not hold " << c.file;
        // The + 2 keeps the CRLF of the last header line; without it HeaderLine could not match
        // whichever header comes last.
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        for (const std::string& line :
             {HeaderLine("Content-Type", c.type), HeaderLine("Content-Length", std::to_string(body.size())),
              HeaderLine("Content-Security-Policy", kGuiPolicy), HeaderLine("X-Frame-Options", "DENY"),
              HeaderLine("X-Content-Type-Options", "nosniff"), HeaderLine("Cache-Control", "no-cache"),
              HeaderLine("ETag", GuiFileETag(c.file))})
            EXPECT_NE(head.find(line), std::string::npos) << c.request << ": no " << line << head;
    }
    g_validSession = false;

    // Not files of the set: the proxy's not-found page. "/api/" in any case
    // goes to the web API, never to the files.
    for (const char* path : {"/Index.html", "/index.html/", "/views/conf/", "/views/conf", "//index.html",
                             "/langs/strings/core.json", "/index.htm"}) {
        // Names must match exactly: another case, a trailing or doubled slash, a folder and a
        // shortened extension all miss.
        const std::string answer = Exchange(Get(path));
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << "\n" << answer.substr(0, 300);
        // The policy belongs to the GUI's files; its absence shows that the answer is the proxy's
        // own page.
        EXPECT_EQ(answer.find("Content-Security-Policy"), std::string::npos) << path;
    }
    for (const char* path : {"/api/v1/status", "/API/v1/status", "/Api/V1/STATUS"})
        EXPECT_NE(Exchange(Get(path)).find("api answer"), std::string::npos) << path;
}

TEST_F(EmbeddedGuiTest, CurrentCopyGetsNotModifiedWithoutBody) {
    const std::string tag = GuiFileETag("styles/style.css");
    struct Case {
        std::string ifNoneMatch;
        bool notModified;
    };
    // A match may be weak (W/), anywhere in a list with or without spaces, or "*". The refused
    // forms are near misses: for a tag "abcd" with its quotes, size 6, substr(1, 4) gives abcd
    // without quotes, and substr(0, 4) plus a quote gives "abc", one character short.
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {"\"0123\", " + tag, true},
        {"\"0123\",W/" + tag + " ,\"4567\"", true},
        {"*", true},
        {"\"0123\"", false},
        {tag.substr(1, tag.size() - 2), false},  // without its quotes
        {GuiFileETag("index.html"), false},
        {tag.substr(0, tag.size() - 2) + "\"", false},
        {"\"" + tag, false},
    };
    for (const Case& c : cases) {
        const std::string answer = Exchange(Get("/styles/style.css", "If-None-Match: " + c.ifNoneMatch + "\r\n"));
        if (c.notModified) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << c.ifNoneMatch << "\n" << answer;
            EXPECT_EQ(Body(answer), "") << c.ifNoneMatch;
            // With a Content-Length a client might wait for body bytes that a 304 never carries.
            EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
            EXPECT_NE(answer.find(HeaderLine("ETag", tag)), std::string::npos) << answer;
            EXPECT_NE(answer.find(HeaderLine("Cache-Control", "no-cache")), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.ifNoneMatch << "\n" << answer.substr(0, 300);
            EXPECT_TRUE(Body(answer) == GuiFile("styles/style.css")) << c.ifNoneMatch;
        }
    }
    // The connection stays usable after a 304: the next answer follows it.
    const int fd = Connect();
    // Both requests go out in one piece on one connection. The first must leave it open; the
    // second asks for the close that ends ReadToEnd.
    Send(fd, Get("/styles/style.css", "If-None-Match: " + tag + "\r\n") + Get("/gs.html", "Connection: close\r\n"));
    shutdown(fd, SHUT_WR);
    const std::string both = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(both.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << both.substr(0, 300);
    const size_t second = both.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos) << both.substr(0, 600);
    // Body runs to the end of what was read, so this also shows that nothing follows the second
    // answer.
    EXPECT_TRUE(Body(both.substr(second)) == GuiFile("gs.html"));
}

}  // namespace
