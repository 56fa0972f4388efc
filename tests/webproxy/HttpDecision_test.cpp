// The HTTP gateway's request decision on a real loopback connection: the
// request-line errors, the URL forms, the client quirks, the credentials
// (Basic, Negotiate, the cached credentials of Safari clients, the trusted
// front end's headers), every verdict's page and log state, the order of the
// block checks and the 407 challenge.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/AccessTestSupport.h"
#include "access/auth/AccessAuthenticators.h"
#include "access/urlfilter/CURLfilter.h"
#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "net/SocketTestUtil.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HTTPexception.h"
#include "net/socket/HostLookup.h"
#include "support/CommandOutput.h"
#include "service/listen/AcceptedSession.h"
#include "service/log/FZvLogD.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpRequestStages.h"

namespace {

namespace fs = std::filesystem;

InternalAuthResult CheckInternal(const FAuthentication::Credentials& c) {
    const std::string user(reinterpret_cast<const char*>(c.user.Data()), c.user.Length());
    const std::string password(reinterpret_cast<const char*>(c.password.Data()), c.password.Length());
    if (user == "anna") return password == "secret" ? InternalAuthResult::kAccepted : InternalAuthResult::kRefused;
    return InternalAuthResult::kUnknownUser;
}

// A URL filter that knows the categories of a few hosts and records the
// URLs it was asked about.
class HostCategories : public CURLfilter::base {
public:
    void Categorize(UrlFilterNameSet& set, const char* url) override {
        set.Clear();
        asked.push_back(url);
        std::string host = url;
        host = host.substr(host.find("://") + 3);
        host = host.substr(0, host.find('/'));
        for (const std::string& name : byHost[host]) {
            const i32 p = LookupNameNoCase(set.table, name.c_str());
            if (p >= 0) set.Set(static_cast<u32>(p));
        }
    }
    void GetCategoryText(const char*, const char*, char**) override {}
    void GetCountryName(const char*, const char*, char**) override {}
    void GetContinentName(const char*, const char*, char**) override {}
    bool Geolocate(UrlFilterNameSet&, UrlFilterNameSet&, u32, u32) override { return true; }
    bool Configure(const CCfgTree*, const FUpstreamProxy*) override { return false; }
    bool Load() override { return true; }
    bool Reload() override { return true; }
    void Release() override {}

    std::map<std::string, std::vector<std::string>> byHost;
    std::vector<std::string> asked;
};

// Permission sets: "open" allows everything; "user_anna" for the proxy
// log-in; "filter" holds one rule of each kind.
const char kSets[] = R"(
<PERMISSIONS>
	<open>
	</open>
	<user_anna>
	</user_anna>
	<user_bob>
	</user_bob>
	<filter>
		transferlimit 10K
		<URLS>
			000 deny url http://bad.test
			001 deny file *.exe
			002 check urlfiltercat news
			003 deny urlfiltercat news,adult,games
			004 deny destinationcountry at,de
			005 deny destinationcontinent eu
		</URLS>
	</filter>
</PERMISSIONS>
)";

std::string Networks(const std::string& rules) { return std::string(kSets) + "<NETWORKS>\n" + rules + "</NETWORKS>\n"; }

struct Outcome {
    i32 result = -1;
    std::string page;  // the rendered page; empty when none
};

// Names of the tests resolve nowhere: the target check of the decision
// sends no query out of the machine. Numeric addresses resolve as they are.
int ResolveNumericOnly(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(host, service, &numeric, result);
}

class DecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetHostResolver(ResolveNumericOnly);
        char pattern[] = "/tmp/httpdecision_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        g_zvlogProxy.Setup(0xFFFFFFFF, 0, (dir + "/proxy.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr, nullptr,
                           2000, 10000);
        acltest::PublishTestTables();
        g_accessAuthenticators.checkInternal = &CheckInternal;
        previousFilter = ExchangeCurrentUrlFilter(&filter);
    }
    void TearDown() override {
        SetHostResolver(nullptr);
        Close();
        ExchangeCurrentUrlFilter(previousFilter);
        g_accessAuthenticators = AccessAuthenticators();
        graph.reset();
        g_zvlogProxy.CloseFile();
        fs::remove_all(dir);
    }

    // Installs a configuration: the access section and further sections.
    void Configure(const std::string& access, const std::string& rest = "") {
        graph = std::make_unique<acltest::Graph>(rest + acltest::Wrap(access), true);
        ASSERT_TRUE(graph->ok) << graph->error;
        graph->snapshot->hostName.SetCStr("gw.test");
        graph->snapshot->hostName.CStr();
        graph->Install();
    }

    // A gateway over a fresh loopback connection whose client end is bound
    // to source.
    void Open(const char* source = "127.0.0.1") {
        Close();
        FNetwork listener;
        nettest::ListenLoopback(listener);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.GetLocal().GetPort());
        to.sin_addr.s_addr = htonl(nettest::kLoopback);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        AcceptedSession* session = new AcceptedSession;
        session->clientRecord = &record;
        listener.Accept(session->socket, 10000);
        connection = new HTTPgw::connection(session);
        gw = new HTTPgw(connection, false);
    }
    void Close() {
        delete gw;
        gw = nullptr;
        if (connection != nullptr) connection->holder->clientRecord = nullptr;
        delete connection;
        connection = nullptr;
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Sends text from the client and lets the gateway decide its request as
    // the request loop does. HTTPexception passes through.
    Outcome Decide(const std::string& text) {
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        gw->requestLog.Reset();
        gw->doneMarks = 0;
        gw->clientQuirks = 0;
        gw->request.headers.Clear();
        gw->categoryNames.Empty();
        char* line = connection->reader.ReadUntilChar('\n');
        HTTPresponse* page = nullptr;
        Outcome out;
        out.result = gw->Decide(line, &page);
        if (page != nullptr) out.page = Render(page);
        return out;
    }
    static std::string Render(HTTPresponse* page) {
        std::string all;
        for (;;) {
            const u8* piece = nullptr;
            const i32 n = page->Read(piece);
            if (n <= 0) break;
            all.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
        }
        delete page;
        return all;
    }
    // What the client received so far (up to the close or 1 s of silence).
    std::string ClientReceived() {
        timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string all;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // Runs curl through the proxy with args: the session entry serves its
    // one connection with the decision stage bound. Returns the status code
    // curl saw; headers and body land in head and body.
    std::string Curl(const std::string& args) {
        FNetwork listener;
        nettest::ListenLoopback(listener);
        const std::string port = std::to_string(listener.GetLocal().GetPort());
        std::thread server([&] {
            AcceptedSession* session = new AcceptedSession;
            try {
                listener.Accept(session->socket, 20000);
            } catch (const FX_NetworkError&) {
                delete session;
                return;
            }
            HTTPgw::Session(session);
            DestroyThreadStringPool();
        });
        std::string code;
        RunCommandOutput("curl -s --max-time 20 -o " + dir + "/body -D " + dir + "/head -w '%{http_code}' -x http://127.0.0.1:" +
                             port + " " + args,
                         &code);
        server.join();
        head = ReadFile(dir + "/head");
        body = ReadFile(dir + "/body");
        return code;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string Text(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }
    AccessControlContext& Context() { return *gw->accessControl; }

    std::string dir;
    HostCategories filter;
    CURLfilter::base* previousFilter = nullptr;
    std::unique_ptr<acltest::Graph> graph;
    ClientRecord record;
    int fd = -1;
    HTTPgw::connection* connection = nullptr;
    HTTPgw* gw = nullptr;
    std::string head, body;
};

// Every malformed request line ends the decision with its message.
TEST_F(DecisionTest, RequestLineErrorsThrowTheirTexts) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    struct Case {
        const char* request;
        i32 mode;
        const char* text;
    } cases[] = {
        {"FOO http://a.test/ HTTP/1.1", kModeExplicit, "Unknown request-type 'FOO'"},
        {"UNKNOWN http://a.test/ HTTP/1.1", kModeExplicit, "Unknown request-type 'UNKNOWN'"},
        {"GET http://a.test/", kModeExplicit, "Error parsing GET-request"},
        {"GET", kModeExplicit, "Error parsing GET-request"},
        {"GET http://a.test/ HTTP/2.0", kModeExplicit, "HTTP-Version not supported"},
        {"GET http://a.test/ FTP/1.0", kModeExplicit, "Not a HTTP-Version-String"},
        {"GET a.test/index.html HTTP/1.1", kModeExplicit, "No protocol-terminator found"},
        {"GET http:// HTTP/1.1", kModeExplicit, "No protocol-terminator found"},
        {"GET gopher://a.test/ HTTP/1.1", kModeExplicit, "Unknown protocol-type 'gopher'"},
        // Tunnels come from CONNECT only.
        {"GET tcptunnel://a.test:25/ HTTP/1.1", kModeExplicit, "Unknown protocol-type 'tcptunnel'"},
        {"CONNECT ab:443 HTTP/1.1", kModeExplicit, "Invalid CONNECT-request"},
        {"CONNECT a.test HTTP/1.1", kModeExplicit, "Invalid CONNECT-request"},
        {"CONNECT a.test:443/x HTTP/1.1", kModeExplicit, "Invalid CONNECT-request"},
        {"CONNECT a.test:443 HTTP/1.1", kModeTransparent, "Proxy-request denied"},
        {"CHECKURL a.test:80/ HTTP/1.1", kModeExplicit, "Proxy-request denied"},
        {"CHECKURL a.test:80/ HTTP/1.1", kModeSpoofing, "Proxy-request denied"},
        {"CHECKURL u:p@a.test:80/ HTTP/1.1", kModeTransparent, "Invalid CHECKURL-request"},
        {"CHECKURL a.test/ HTTP/1.1", kModeTransparent, "Invalid CHECKURL-request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Open();
        connection->info.mode = c.mode;
        std::string thrown = "(nothing)";
        try {
            Decide(std::string(c.request) + "\r\nHost: a.test\r\n\r\n");
        } catch (const HTTPexception& e) {
            thrown = e.GetText();
        }
        EXPECT_EQ(thrown, c.text);
    }
}

// A body framed two ways, or a Content-Length that is not one number, is a
// bad request before any rule runs.
TEST_F(DecisionTest, AmbiguousBodyFramingIsRefused) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    struct Case {
        const char* headers;
        const char* text;
    } cases[] = {
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "Content-Length with chunked Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "Content-Length with chunked Transfer-Encoding"},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "Invalid Content-Length"},
        {"Content-Length: 5x\r\n", "Invalid Content-Length"},
        {"Content-Length: -1\r\n", "Invalid Content-Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Open();
        std::string thrown = "(nothing)";
        try {
            Decide(std::string("POST http://a.test/ HTTP/1.1\r\n") + c.headers + "\r\n");
        } catch (const HTTPexception& e) {
            thrown = e.GetText();
            EXPECT_EQ(e.GetStatus(), 400);
        }
        EXPECT_EQ(thrown, c.text);
    }
}

// The URL forms and the request description they give.
TEST_F(DecisionTest, UrlFormsFillTheRequest) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    struct Case {
        const char* request;
        u32 protocol;
        const char* host;
        u16 port;
        const char* path;
        const char* user;
        const char* password;
        u32 ftpPrefix;
        const char* logLine;  // null: the request line itself
    } cases[] = {
        {"GET http://u:pw@www.a.test:8080/x?q=1 HTTP/1.1\r\n", kProtoHttp, "www.a.test", 8080, "/x?q=1", "u", "pw", 0,
         nullptr},
        {"GET http://a.test HTTP/1.1\r\n", kProtoHttp, "a.test", 80, "/", "", "", 0, nullptr},
        {"GET /p/q HTTP/1.1\r\nHost: h.test:8081\r\n", kProtoHttp, "h.test", 8081, "/p/q", "", "", 0,
         "GET http://h.test:8081/p/q HTTP/1.1"},
        {"HEAD /p HTTP/1.0\r\nHost: h.test\r\n", kProtoHttp, "h.test", 80, "/p", "", "", 0,
         "HEAD http://h.test/p HTTP/1.0"},
        // The absolute URL names the host, not the Host header.
        {"GET http://u@url.test:8090/p HTTP/1.1\r\nHost: other.test\r\n", kProtoHttp, "url.test", 8090, "/p", "u", "",
         0, nullptr},
        {"GET http://FTP_example/dir/ HTTP/1.0\r\n", kProtoFtp, "example", 21, "/dir/", "", "", 1, nullptr},
        {"GET ftp://files.test/pub HTTP/1.1\r\n", kProtoFtp, "files.test", 21, "/pub", "", "", 0, nullptr},
        {"GET FTP://files.test:2121/ HTTP/1.1\r\n", kProtoFtp, "files.test", 2121, "/", "", "", 0, nullptr},
        // (Port 110, the default, is no port a request may reach without a
        // rule.)
        {"GET pop3://mail.test:1110/ HTTP/1.1\r\n", kProtoPop3, "mail.test", 1110, "/", "", "", 0, nullptr},
        {"get http://a.test/ HTTP/1.1\r\n", kProtoHttp, "a.test", 80, "/", "", "", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Open();
        const Outcome out = Decide(std::string(c.request) + "\r\n");
        EXPECT_EQ(out.result, kRequestAllowed);
        EXPECT_EQ(out.page, "");
        EXPECT_EQ(gw->request.protocol, c.protocol);
        EXPECT_EQ(Text(gw->request.host), c.host);
        EXPECT_EQ(gw->request.port, c.port);
        EXPECT_EQ(Text(gw->request.path), c.path);
        EXPECT_EQ(Text(gw->request.user), c.user);
        EXPECT_EQ(Text(gw->request.password), c.password);
        EXPECT_EQ(gw->ftpPrefixRequest, c.ftpPrefix);
        EXPECT_EQ(Text(gw->requestLog.requestLine), c.logLine != nullptr ? c.logLine : "");
        EXPECT_EQ(gw->requestLog.clientProtocol, static_cast<i32>(c.protocol == kProtoFtp && c.ftpPrefix ? kProtoHttp
                                                                                                           : c.protocol));
        // The log and the reports name the host as it is matched.
        EXPECT_EQ(Text(gw->requestLog.hostName), c.ftpPrefix ? std::string("ftp_") + c.host : c.host);
    }
    // The Host header the server is sent is the URL's authority, without
    // its user part.
    Open();
    Decide("GET http://u:pw@url.test:8090/p HTTP/1.1\r\nHost: other.test\r\n\r\n");
    EXPECT_EQ(Text(gw->request.headers.host), "url.test:8090");
    Open();
    Decide("GET http://url.test/p HTTP/1.1\r\nHost: other.test\r\n\r\n");
    EXPECT_EQ(Text(gw->request.headers.host), "url.test");
}

// An origin-form request without Host: the transparent destination, or the
// 503 answer and the end of the connection.
TEST_F(DecisionTest, OriginFormWithoutHost) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    Open();
    Outcome out = Decide("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnsweredClose);
    EXPECT_EQ(gw->closeAfterRequest, 1u);
    EXPECT_EQ(Text(gw->requestLog.statusLine), "503 Destination not specified");
    EXPECT_EQ(Text(gw->requestLog.denyReason), "Misc:Protocoll-Error");
    EXPECT_EQ(ClientReceived(),
              "HTTP/1.1 503 Destination not specified\r\nConnection: Close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 27\r\n\r\nDestination not specified.\n");

    Open();
    connection->info.mode = kModeTransparent;
    connection->info.serverAddress.SetIPv4(acltest::Ip("198.51.100.7"), 8081);
    out = Decide("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Text(gw->request.host), "198.51.100.7");
    EXPECT_EQ(gw->request.port, 8081);
    EXPECT_EQ(Text(gw->requestLog.requestLine), "GET http://198.51.100.7/x HTTP/1.1");
}

// Proxy-Connection keeps an HTTP/1.0 connection unless the client is Opera;
// the close flag follows the version and Connection.
TEST_F(DecisionTest, ProxyConnectionAndCloseRules) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    struct Case {
        const char* version;
        const char* headers;
        u16 wantVersion;
        u32 wantClose;
        u32 wantQuirk;
    } cases[] = {
        {"HTTP/1.0", "Proxy-Connection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n", 0x101, 0, 1},
        {"HTTP/1.0", "Proxy-Connection: keep-alive\r\nUser-Agent: Opera/9.80\r\n", 0x100, 1, 1},
        {"HTTP/1.1", "Proxy-Connection: close\r\n", 0x101, 1, 1},
        {"HTTP/1.1", "Proxy-Connection: close\r\nConnection: keep-alive\r\n", 0x101, 0, 1},
        {"HTTP/1.1", "Connection: Close\r\n", 0x101, 1, 0},
        {"HTTP/1.1", "Connection: keep-alive\r\n", 0x101, 0, 0},
        {"HTTP/1.1", "", 0x101, 0, 0},
        {"HTTP/1.0", "Connection: keep-alive\r\n", 0x100, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.headers);
        Open();
        const Outcome out = Decide(std::string("GET http://a.test/ ") + c.version + "\r\n" + c.headers + "\r\n");
        EXPECT_EQ(out.result, kRequestAllowed);
        EXPECT_EQ(gw->httpVersion, c.wantVersion);
        EXPECT_EQ(gw->closeAfterRequest, c.wantClose);
        EXPECT_EQ(gw->clientQuirks & 1, c.wantQuirk);
        // Neither header goes any further.
        EXPECT_TRUE(gw->request.headers.proxyConnection.IsEmpty());
        EXPECT_TRUE(gw->request.headers.connection.IsEmpty());
    }
}

TEST_F(DecisionTest, ParseCredentials) {
    struct Case {
        const char* value;
        const char* scheme;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic YW5uYTpzZWNyZXQ=", "basic", "anna", "secret"},          // anna:secret
        {"basic   YW5uYTpzZTpjcmV0", "basic", "anna", "se:cret"},       // anna:se:cret
        {"Basic YW5uYQ==", "basic", "", ""},                            // anna: no colon
        {"Basic YW5u!YTpz", "basic", "", ""},                           // not Base64
        {"Negotiate YIIBhgYGKwYBBQUC", "negotiate", "", "`\x82\x01\x86\x06\x06+\x06\x01\x05\x05\x02"},
        {"Negotiate %%%", "negotiate", "", ""},
        {"Digest username=x", "digest", "keep", "keep"},
        {"Basic", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FString value, scheme, user, password;
        value.AssignCStr(c.value);
        user.AssignCStr("keep");
        password.AssignCStr("keep");
        HTTPgw::ParseCredentials(value, scheme, user, password);
        EXPECT_EQ(Text(scheme), c.scheme);
        EXPECT_EQ(Text(user), c.user);
        EXPECT_EQ(Text(password), c.password);
    }
}

// The 407 challenge names the realm and carries no credential data; proxy
// credentials are checked by the rule; an FTP request's Authorization header
// gives the server's credentials.
TEST_F(DecisionTest, ProxyAuthenticationChallenge) {
    Configure(Networks("000 0.0.0.0/0 allow auth proxy user_%u\n"));
    Open();
    Outcome out = Decide("GET http://a.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(out.page.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << out.page;
    EXPECT_NE(out.page.find("\r\nProxy-Authenticate: Basic  realm=\"Vigilox @ gw.test\"\r\n"), std::string::npos)
        << out.page;
    EXPECT_NE(out.page.find("Cache-Control: no-cache, no-store\r\n"), std::string::npos) << out.page;
    EXPECT_EQ(Text(gw->requestLog.statusLine), "407 Proxy Authentication required");
    EXPECT_EQ(Text(gw->requestLog.denyReason), "Auth:missing");
    EXPECT_EQ(gw->requestLog.allowed, 0u);

    // A wrong password: the rule does not apply, and no later rule gives a
    // permission set; the password is nowhere in the page.
    out = Decide("GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Basic YW5uYTp3cm9uZw==\r\n\r\n");
    EXPECT_EQ(out.page.rfind("HTTP/1.1 403 ", 0), 0u) << out.page;
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_PERMISSIONSET"));
    EXPECT_EQ(out.page.find("wrong"), std::string::npos);
    EXPECT_EQ(out.page.find("YW5uYTp3cm9uZw"), std::string::npos);

    out = Decide("GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Basic YW5uYTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(out.page, "");
    EXPECT_EQ(Text(Context().credentials.user), "anna");
    EXPECT_EQ(Text(gw->credentialScheme), "Basic");
    // Never passed on.
    FString_G written;
    gw->request.headers.Write(written);
    EXPECT_EQ(Text(written).find("Proxy-Authorization"), std::string::npos) << Text(written);

    // The configured realm.
    Configure(Networks("000 0.0.0.0/0 allow auth proxy user_%u\n"), "<HTTP_PROXY>\nrealm Corp Proxy\n</HTTP_PROXY>\n");
    Open();
    out = Decide("GET http://a.test/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(out.page.find("\r\nProxy-Authenticate: Basic  realm=\"Corp Proxy\"\r\n"), std::string::npos) << out.page;

    // FTP server credentials from Authorization (Basic only).
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    Open();
    out = Decide("GET ftp://files.test/ HTTP/1.1\r\nAuthorization: Basic YW5uYTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Text(gw->request.user), "anna");
    EXPECT_EQ(Text(gw->request.password), "secret");
    out = Decide("GET ftp://files.test/ HTTP/1.1\r\nAuthorization: Negotiate YW5uYTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(Text(gw->request.user), "");
    EXPECT_EQ(Text(gw->request.password), "");
    out = Decide("GET ftp://me@files.test/ HTTP/1.1\r\nAuthorization: Basic YW5uYTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(Text(gw->request.user), "me");
}

// The Negotiate challenge: the scheme alone, or no header while a token is
// pending.
TEST_F(DecisionTest, NegotiateChallenge) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    Open();
    Decide("GET http://a.test/ HTTP/1.1\r\n\r\n");
    Context().challengeScheme = "Negotiate";
    std::string page = Render(gw->ProxyChallenge());
    EXPECT_NE(page.find("\r\nProxy-Authenticate: Negotiate\r\n"), std::string::npos) << page;
    Context().credentials.password.SetCStr("token");
    page = Render(gw->ProxyChallenge());
    EXPECT_EQ(page.rfind("HTTP/1.1 407 ", 0), 0u) << page;
    EXPECT_EQ(page.find("Proxy-Authenticate"), std::string::npos) << page;
}

// Safari's credentials are remembered for the client after they were
// accepted; expired ones give the challenge even where the rules allow.
TEST_F(DecisionTest, SafariCachedCredentials) {
    const std::string safari = "User-Agent: Mozilla/5.0 (Macintosh) AppleWebKit Safari/605.1\r\n";
    // Refused credentials are not remembered, even where a later rule lets
    // the request through.
    Configure(Networks("000 0.0.0.0/0 allow auth proxy user_%u\n001 0.0.0.0/0 allow set open\n"));
    Open();
    Outcome out = Decide("GET http://a.test/ HTTP/1.1\r\n" + safari + "Proxy-Authorization: Basic YW5uYTp3cm9uZw==\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    FString_G user, password;
    EXPECT_EQ(record.credentials.Get(user, password, GetTickMs()), CachedProxyCredentials::kNone);

    out = Decide("GET http://a.test/ HTTP/1.1\r\n" + safari + "Proxy-Authorization: Basic YW5uYTpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(gw->clientQuirks & 2, 2u);
    ASSERT_EQ(record.credentials.Get(user, password, GetTickMs()), CachedProxyCredentials::kValid);
    EXPECT_EQ(Text(user), "anna");

    // A new connection of the same client without the header.
    Configure(Networks("000 0.0.0.0/0 allow auth proxy user_%u\n"));
    Open();
    out = Decide("GET http://a.test/ HTTP/1.1\r\n" + safari + "\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Text(Context().credentials.user), "anna");
    // Other clients get nothing from the cache.
    Open();
    out = Decide("GET http://a.test/ HTTP/1.1\r\nUser-Agent: curl/8\r\n\r\n");
    EXPECT_EQ(out.page.rfind("HTTP/1.1 407 ", 0), 0u);

    // Expired: the challenge, also under rules that need no log-in.
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    record.credentials.Store("anna", "secret", GetTickMs() - 31000);
    Open();
    out = Decide("GET http://a.test/ HTTP/1.1\r\n" + safari + "\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(out.page.rfind("HTTP/1.1 407 ", 0), 0u) << out.page;
    EXPECT_NE(out.page.find("Proxy-Authenticate: Basic  realm="), std::string::npos);
}

// The trusted front end's headers count only from its configured address
// and never go further.
TEST_F(DecisionTest, ForwardingFrontEnd) {
    struct Case {
        const char* source;
        int enabled;
        const char* authorizedUser;
        bool forwarded;
        const char* client;
        const char* user;
        u16 port;
    } cases[] = {
        {"127.0.0.1", 1, "bob", true, "10.1.2.3", "bob", 443},
        {"127.0.0.1", 1, "N/A", true, "10.1.2.3", "", 443},
        {"127.0.0.2", 1, "bob", false, "127.0.0.2", "", 80},
        {"127.0.0.1", 0, "bob", false, "127.0.0.1", "", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.authorizedUser);
        Configure(Networks("000 10.1.2.3 allow auth scip user_%u\n001 0.0.0.0/0 allow set open\n"));
        graph->snapshot->scip.enabled = c.enabled;
        graph->snapshot->scip.auth = 1;
        graph->snapshot->scip.inboundIp = acltest::Ip("127.0.0.1");
        Open(c.source);
        const Outcome out = Decide(std::string("GET http://a.test/ HTTP/1.1\r\nX-VEZ-Forwarded-For: 10.1.2.3\r\n"
                                               "X-VEZ-Protocol: HTTPS\r\nX-AuthorizedUser: ") +
                                   c.authorizedUser + "\r\n\r\n");
        EXPECT_EQ(out.result, kRequestAllowed);
        EXPECT_EQ(gw->forwardedConnection != 0, c.forwarded);
        EXPECT_EQ(Text(connection->info.clientAddress.ToString()), c.client);
        EXPECT_EQ(Text(Context().credentials.user), c.user);
        EXPECT_EQ(gw->request.port, c.port);
        FString_G written;
        gw->request.headers.Write(written);
        EXPECT_EQ(Text(written).find("X-VEZ"), std::string::npos) << Text(written);
        EXPECT_EQ(Text(written).find("X-AuthorizedUser"), std::string::npos) << Text(written);
        EXPECT_EQ(gw->requestLog.allowed, 1u);
    }
}

// Each verdict's page and log state.
TEST_F(DecisionTest, VerdictPagesAndLogStates) {
    filter.byHost["cats.test"] = {"adult", "games", "shop"};
    struct Case {
        const char* networks;
        const char* url;
        const char* status;   // first line of the page
        const char* marker;   // in the page
        const char* state;
        const char* detail;
        const char* text;
    } cases[] = {
        {"000 10.0.0.0/8 allow set open\n", "http://a.test/", "HTTP/1.1 403 Forbidden", "was denied",
         "BLOCKED_PERMISSIONSET", "Network-Filter:no-permission-set", "Access denied - no permission set for this client"},
        {"000 0.0.0.0/0 allow set filter\n", "http://bad.test/x", "HTTP/1.1 403 Forbidden", "",
         "BLOCKED_URL", "URL-Filter:-", "Access denied - requested resource blocked"},
        {"000 0.0.0.0/0 allow set filter\n", "http://a.test/dl/setup.exe?v=1", "HTTP/1.1 403 Forbidden", "",
         "BLOCKED_CONTENTTYPE", "URL-Filter:-", "Access denied - requested resource blocked"},
        {"000 0.0.0.0/0 allow set filter\n", "http://cats.test/p", "HTTP/1.1 403 Forbidden", "adult, games",
         "BLOCKED_URLCATS", "URL-Filter-Categories:adult, games",
         "Access denied - site blocked by URL-Filter, categories: adult, games"},
        {"000 0.0.0.0/0 allow auth lockpage open\n", "http://a.test/", "HTTP/1.1 200", "", nullptr, "",
         "Lockpage needs confirm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.networks) + c.url);
        Configure(Networks(c.networks));
        Open();
        const Outcome out = Decide(std::string("GET ") + c.url + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(out.result, kRequestAnswered);
        EXPECT_EQ(out.page.rfind(c.status, 0), 0u) << out.page;
        EXPECT_NE(out.page.find(c.marker), std::string::npos) << out.page;
        EXPECT_EQ(gw->requestLog.httpState == nullptr ? "(none)" : std::string(gw->requestLog.httpState),
                  c.state == nullptr ? "(none)" : c.state);
        EXPECT_EQ(Text(gw->requestLog.denyReason), c.detail);
        EXPECT_EQ(Text(gw->requestLog.resultText), c.text);
    }
    // The category block asked the filter about the request's URL.
    ASSERT_FALSE(filter.asked.empty());
    EXPECT_EQ(filter.asked.back(), "http://cats.test/p");
    EXPECT_EQ(Text(gw->requestLog.statusLine), "200 Lockpage needs confirm");
}

// A data-collector rule answers with its form, the fields rendered.
TEST_F(DecisionTest, DataCollectorForm) {
    Configure(Networks("000 0.0.0.0/0 allow auth datacollector open signup redirecturl http://x.test/\n") +
              "<LOCKPAGE>\n<FORMS>\n<signup>\nlabel_email Your mail\n</signup>\n</FORMS>\n</LOCKPAGE>\n");
    Open();
    const Outcome out = Decide("GET http://a.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(out.page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.page;
    EXPECT_NE(out.page.find("<p>Your mail <input name=\"email\"> mandatory</p>"), std::string::npos) << out.page;
    EXPECT_EQ(Text(gw->requestLog.statusLine), "200 Lockpage needs confirm");
}

// A file name is cut at the query; a name that only begins like a blocked
// one passes.
TEST_F(DecisionTest, FileNameOfThePath) {
    Configure(Networks("000 0.0.0.0/0 allow set filter\n"));
    struct Case {
        const char* path;
        bool blocked;
    } cases[] = {{"/dl/setup.exe", true}, {"/dl/setup.exe?x=/a.txt", true}, {"/setup.exe/readme.txt", false},
                 {"/dl/setup.exe.txt", false}, {"/dl/?f=setup.exe", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Open();
        const Outcome out = Decide(std::string("GET http://a.test") + c.path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(out.result, c.blocked ? kRequestAnswered : kRequestAllowed);
    }
}

// Whitelists and TAN grants let a category block go on to the next rule;
// the block lists categories from the highest number down.
TEST_F(DecisionTest, CategoryWhitelistAndTanGrants) {
    Configure(Networks("000 0.0.0.0/0 allow set filter\n"));
    filter.byHost["news.test"] = {"news"};
    filter.byHost["cats.test"] = {"games", "adult"};
    Open();
    Outcome out = Decide("GET http://news.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Text(gw->requestLog.exceptionNotes), "whitelisted by whitelist from categories:'news'");
    EXPECT_EQ(gw->requestLog.whitelisted, 0) << "a category whitelist is not a TAN release";

    // A grant that unlocks both categories: no block.
    TanGrant grant{};
    grant.categories[0] = (u64(1) << 2) | (u64(1) << 4);  // games, adult
    record.tanGrants.Add(grant, 900, GetTickMs());
    out = Decide("GET http://cats.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Text(gw->requestLog.exceptionNotes), "whitelisted by user-TAN from categories:'adult, games'");
    EXPECT_EQ(gw->requestLog.whitelisted, 1);

    // A grant for one of them: still blocked, all names listed.
    record.tanGrants.Clear();
    grant.categories[0] = u64(1) << 4;
    record.tanGrants.Add(grant, 900, GetTickMs());
    out = Decide("GET http://cats.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_URLCATS"));
    EXPECT_EQ(Text(gw->categoryNames), "adult, games");
    record.tanGrants.Clear();

    // Not categorised: "none", which no rule blocks.
    out = Decide("GET http://plain.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Context().categories.bits[0], 1u);
}

// The transfer limit comes first; country and continent blocks follow when
// the forwarding supplies the server's address.
TEST_F(DecisionTest, BlockOrder) {
    Configure(Networks("000 0.0.0.0/0 allow set filter\n"));
    filter.byHost["cats.test"] = {"adult"};
    LockPageSession::Refresh(record.lockPage, false);
    ASSERT_NE(record.lockPage.GetPeriodEnd(), 0);
    record.lockPage.AddTraffic(10);
    Open();
    Outcome out = Decide("GET http://cats.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_TRANSFERLIMIT"));
    EXPECT_EQ(Text(gw->requestLog.denyReason), "Transfer-Limit:-");
    EXPECT_EQ(Text(gw->requestLog.resultText), "Access denied - requested resource blocked");

    // Below the limit: the category block.
    ClientRecord fresh;
    connection->holder->clientRecord = &fresh;
    out = Decide("GET http://cats.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_URLCATS"));

    // The country check waits for the server's address: forwarded, then
    // blocked once the forwarding knows the country.
    out = Decide("GET http://elsewhere.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(Context().verdict, kAskServerAddress);
    connection->info.serverAddress.SetIPv4(acltest::Ip("203.0.113.9"), 80);
    EXPECT_EQ(Context().Evaluate(), kAskCountry);
    Context().countries.Set(56);  // DE
    Context().countries.Set(15);  // AT
    std::string page = Render(gw->FilterRequest());
    EXPECT_EQ(page.rfind("HTTP/1.1 403 Forbidden", 0), 0u);
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_COUNTRIES"));
    EXPECT_EQ(Text(gw->requestLog.denyReason), "URL-Filter-Destination-Country:DE, AT");
    EXPECT_EQ(Text(gw->requestLog.resultText), "Access denied - site blocked by URL-Filter, destination-country: DE, AT");

    out = Decide("GET http://elsewhere.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Context().Evaluate(), kAskCountry);
    Context().countries.Set(0);
    EXPECT_EQ(Context().Evaluate(), kAskContinent);
    Context().continents.Set(4);  // EU
    page = Render(gw->FilterRequest());
    EXPECT_EQ(gw->requestLog.httpState, std::string("BLOCKED_CONTINENTS"));
    EXPECT_EQ(Text(gw->requestLog.denyReason), "URL-Filter-Destination-Continent:EU");
    connection->holder->clientRecord = &record;
}

// CHECKURL on a transparent connection is answered at once; a range client
// is marked for the download pipeline.
TEST_F(DecisionTest, AllowedOutcomes) {
    Configure(Networks("000 0.0.0.0/0 allow set open\n"));
    Open();
    connection->info.mode = kModeTransparent;
    Outcome out = Decide("CHECKURL a.test:80/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnsweredClose);
    EXPECT_EQ(ClientReceived(), "HTTP/1.1 200 Request accepted\r\nConnection: Close\r\n\r\n");
    EXPECT_EQ(Text(gw->requestLog.statusLine), "200 Request accepted");

    Open();
    out = Decide("GET http://a.test/v.mp4 HTTP/1.1\r\nRange: bytes=0-1\r\nUser-Agent: AppleCoreMedia/1.0\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAllowed);
    EXPECT_EQ(gw->clientQuirks & 4, 4u);
    out = Decide("GET http://a.test/v.mp4 HTTP/1.1\r\nUser-Agent: AppleCoreMedia/1.0\r\n\r\n");
    EXPECT_EQ(gw->clientQuirks & 4, 0u);
}

// The gateway's own host is answered by its pages whatever the verdict.
TEST_F(DecisionTest, OwnHostGoesToTheGatewaysPages) {
    Configure(Networks("000 10.0.0.0/8 allow set open\n"));
    Open();
    const Outcome out = Decide(std::string("GET http://") + HTTPgw::kReservedHostName + "/no-such-page HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.result, kRequestAnswered);
    EXPECT_EQ(out.page.rfind("HTTP/1.1 404 ", 0), 0u) << out.page;
    EXPECT_EQ(Text(gw->requestLog.statusLine), "404 Not Found");
    EXPECT_EQ(gw->requestLog.httpState, nullptr);

    // A host that only begins like the reserved name is an ordinary one.
    const Outcome other =
        Decide(std::string("GET http://") + HTTPgw::kReservedHostName + ".example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.page.rfind("HTTP/1.1 403 ", 0), 0u) << other.page;
}

// curl through the session: the 407 challenge without credentials, the
// request let through with them, a category block page; each leaves its
// access-log line.
TEST_F(DecisionTest, CurlThroughTheSession) {
    g_httpRequestStages.decide = &HTTPgw::DecideStage;
    filter.byHost["cats.test"] = {"games"};
    Configure(R"(
<PERMISSIONS>
	<user_anna>
		<URLS>
			000 deny urlfiltercat games
		</URLS>
	</user_anna>
</PERMISSIONS>
<NETWORKS>
	000 0.0.0.0/0 allow auth proxy user_%u
</NETWORKS>
)");

    EXPECT_EQ(Curl("http://a.test/"), "407");
    EXPECT_NE(head.find("Proxy-Authenticate: Basic  realm=\"Vigilox @ gw.test\""), std::string::npos) << head;
    EXPECT_NE(body.find("Proxy authentication required"), std::string::npos) << body;

    // Let through: this test program binds no forwarding, so the loop
    // answers 502 for the allowed request.
    EXPECT_EQ(Curl("--proxy-user anna:secret http://a.test/"), "502");

    EXPECT_EQ(Curl("--proxy-user anna:secret http://cats.test/x"), "403");
    EXPECT_NE(body.find("games"), std::string::npos) << body;

    g_httpRequestStages.decide = nullptr;
    g_zvlogProxy.CloseFile();
    const std::string log = ReadFile(dir + "/proxy.log");
    // The status the client got, as the page wrote it.
    EXPECT_NE(log.find("DENY(Auth:missing) \"GET http://a.test/ HTTP/1.1\" \"407 Proxy Authentication Required\""),
              std::string::npos)
        << log;
    // Allowed by the rules, but the gateway's own 502 is no allowed request.
    EXPECT_NE(log.find("anna=>\"user_anna\" DENY(Misc:Gateway-Error) \"GET http://a.test/ HTTP/1.1\" \"502 Bad Gateway\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DENY(URL-Filter-Categories:games) \"GET http://cats.test/x HTTP/1.1\""), std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("YW5uYTpzZWNyZXQ"), std::string::npos) << log;
}

}  // namespace

// The decision hands the upstream connect the scope the target check used:
// a name the check could not resolve (or one whose answer changes later)
// may lead nowhere local at connect time, unless a rule names the target.
TEST_F(DecisionTest, UpstreamConnectKeepsTheTargetChecksScope) {
    struct Row {
        const char* rules;
        const char* request;
        TargetScope scope;
    };
    const Row rows[] = {
        {"", "GET http://unresolved.test/ HTTP/1.1\r\n\r\n", TargetScope::kNotGatewayLocal},
        {"", "GET http://unresolved.test:15639/ HTTP/1.1\r\n\r\n", TargetScope::kNotGatewayLocal},
        {"", "GET ftp://unresolved.test/f.txt HTTP/1.1\r\n\r\n", TargetScope::kNotGatewayLocal},
        // Only an address literal with its port opens the gateway's own
        // addresses; a name, a wildcard or an address without a port opens
        // the private networks but not this host.
        {"000 allow url http://198.51.100.7:80\n", "GET http://198.51.100.7/ HTTP/1.1\r\n\r\n", TargetScope::kAny},
        {"000 allow url http://198.51.100.7\n", "GET http://198.51.100.7/ HTTP/1.1\r\n\r\n",
         TargetScope::kNotGatewayLocal},
        {"000 allow url http://*.test\n", "GET http://unresolved.test/ HTTP/1.1\r\n\r\n",
         TargetScope::kNotGatewayLocal},
        {"000 allow url http://unresolved.test:8080\n", "GET http://unresolved.test:8080/ HTTP/1.1\r\n\r\n",
         TargetScope::kNotGatewayLocal},
    };
    for (const Row& row : rows) {
        std::string sets = "<PERMISSIONS>\n<named>\n<URLS>\n" + std::string(row.rules) + "</URLS>\n</named>\n</PERMISSIONS>\n";
        Configure(sets + "<NETWORKS>\n000 0.0.0.0/0 allow set named\n</NETWORKS>\n");
        Open();
        gw->request.targetScope = TargetScope::kAny;
        const Outcome out = Decide(row.request);
        EXPECT_EQ(out.result, kRequestAllowed) << row.request << out.page;
        EXPECT_EQ(gw->request.targetScope, row.scope) << row.rules << row.request;
    }
}
