// The shipped service program as its clients and attackers meet it, in a
// network namespace of its own with the python origin beside it: requests
// for schemes the proxy has no client for, bodies cut after their header
// went out, and the other ways a client could end the process, reach what
// it must not, or read a log that lies.

#include "ProxyWithOrigin.h"
#include "SlowUpload.h"
#include "support/BoundConnect.h"

namespace {

// The status code of the first answer in text, or 0.
int ProxyRoadStatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

// Mail and news schemes pass the request decision; each gets an error page
// and the service goes on serving.
TEST(ProxyRoadProgram, SchemesWithoutClientGetAnErrorPage) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    // "ready for requests" comes once the listeners are open.
    ASSERT_TRUE(proxy.program.WaitFor("Startup complete, ready for requests")) << proxy.program.text;
    EXPECT_LT(proxy.program.text.find("Service HTTP listening on 0.0.0.0:8080"),
              proxy.program.text.find("Startup complete, ready for requests"));
    for (const char* scheme : {"smtp", "pop3", "imap4", "nntp"}) {
        const std::string answer = proxy.Raw(std::string("GET ") + scheme +
                                             "://mail.example.test:2525/x HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_GE(ProxyRoadStatusOf(answer), 400) << scheme << "\n" << answer.substr(0, 300);
        const std::string hello = proxy.Raw("GET " + proxy.Url("/files/hello") +
                                            " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(ProxyRoadStatusOf(hello), 200) << scheme << "\n" << proxy.program.text.substr(0, 2000);
    }
}

// An infection found after the header went out, on a body that only the
// close delimits (HTTP/1.0 client, server without length): the client gets
// a reset, not the orderly end that would make the cut file look whole.
TEST(ProxyRoadProgram, CutCloseDelimitedBodyEndsWithReset) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("late.pdf", Content(300000, "%PDF-1.4\n", 7) + kEicar);
    proxy.AddFile("late2.pdf", Content(300000, "%PDF-1.4\n", 8) + kEicar);
    proxy.Start();
    for (const char* path : {"/close/late.pdf", "/chunked/late2.pdf"}) {
        int error = 0;
        const std::string answer =
            proxy.Raw("GET " + proxy.Url(path) + " HTTP/1.0\r\nHost: 127.0.0.1:18080\r\n\r\n", &error);
        EXPECT_EQ(ProxyRoadStatusOf(answer), 200) << path << "\n" << answer.substr(0, 300);
        EXPECT_EQ(error, ECONNRESET) << path;
        EXPECT_EQ(answer.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos) << path;
    }
}

// The line of the proxy log that holds text; empty when none.
std::string LogLineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? log.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// What the proxy may reach: not itself, its other services, loopback,
// link-local or unusual ports, whatever the method; private LAN targets
// and what a rule names stay open. Every refusal is a 403 block page that
// says why, logged as denied with the status the client got.
TEST(ProxyRoadProgram, TargetsOfTheGatewayItselfAreRefused) {
    // 18081 is allowed by a rule but nothing listens there.
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n901 allow url http://127.0.0.1:18081\n</URLS>\n"
        "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const char* const own = "Connecting to the gateway's own or local addresses is not permitted";
    const char* const port = "Connecting to this port not permitted";
    const struct {
        const char* request;
        int status;
        const char* reason;  // what the 403 page says
    } cases[] = {
        {"GET http://127.0.0.1:2100/ HTTP/1.1\r\n", 403, own},  // the FTP proxy
        {"GET http://127.0.0.1:8080/ HTTP/1.1\r\n", 403, own},  // the proxy itself
        {"GET http://localhost:25/ HTTP/1.1\r\n", 403, port},   // a mail port of the gateway
        {"GET http://127.0.0.2:18080/files/hello HTTP/1.1\r\n", 403, own},
        {"GET http://169.254.169.254/latest HTTP/1.1\r\n", 403, own},
        {"GET http://[::1]:18080/files/hello HTTP/1.1\r\n", 403, own},
        {"GET http://[fe80::1]/ HTTP/1.1\r\n", 403, own},
        {"POST http://127.0.0.1:2100/ HTTP/1.1\r\nContent-Length: 0\r\n", 403, own},
        {"GET http://10.1.2.3:22/ HTTP/1.1\r\n", 403, port},  // a private target, but an unsafe port
        {"CONNECT 127.0.0.1:2100 HTTP/1.1\r\n", 403, own},
        {"CONNECT 127.0.0.1:25 HTTP/1.1\r\n", 403, port},
        {"CONNECT 10.1.2.3:8443 HTTP/1.1\r\n", 403, port},  // a tunnel goes to 443 only
        // A private LAN target is allowed: the connect fails here (no
        // route), which is the error page, not a refusal.
        {"GET http://10.1.2.3:8081/ HTTP/1.1\r\n", 502, nullptr},
        {"GET http://127.0.0.1:18081/ HTTP/1.1\r\n", 502, nullptr},
        {"GET http://127.0.0.1:18080/files/hello HTTP/1.1\r\n", 200, nullptr},
    };
    for (const auto& c : cases) {
        const std::string answer = proxy.Raw(std::string(c.request) + "Connection: close\r\n\r\n");
        EXPECT_EQ(ProxyRoadStatusOf(answer), c.status) << c.request << answer.substr(0, 400);
        if (c.reason == nullptr) continue;
        // The reason as the log has it, as plain text (it holds nothing
        // that HTML escapes, and its blanks stay blanks).
        const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n")));
        EXPECT_NE(body.find(std::string("<p>") + c.reason + "</p>"), std::string::npos) << c.request << answer;
    }
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    for (const char* denied : {"\"GET http://127.0.0.1:2100/ HTTP/1.1\" \"403 Forbidden\"",
                               "\"CONNECT 127.0.0.1:25 HTTP/1.1\" \"403 Forbidden\"",
                               "\"GET http://127.0.0.1:18081/ HTTP/1.1\" \"502 Bad Gateway\""}) {
        const std::string line = LogLineWith(log, denied);
        EXPECT_NE(line, "") << denied << "\n" << log;
        EXPECT_EQ(line.find("ALLOW"), std::string::npos) << line;
        EXPECT_EQ(line.find("503 Access denied"), std::string::npos) << line;
    }
    EXPECT_NE(LogLineWith(log, "\"GET http://127.0.0.1:18080/files/hello HTTP/1.1\" \"200 OK\"").find("ALLOW"),
              std::string::npos)
        << log;
}

// A client that the network rules give no permission set: the page and the
// log name the reason, as plain text.
TEST(ProxyRoadProgram, AClientOutsideTheNetworkRulesIsToldWhy) {
    // The loopback rule of the factory configuration is replaced by one for
    // another network: 127.0.0.1 matches no rule.
    ProxyWithOrigin proxy("<ACCESS>\n<NETWORKS>\n000 10.0.0.0/8 allow set permission_all\n</NETWORKS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string answer = proxy.Raw("GET " + proxy.Url("/files/hello") +
                                         " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ProxyRoadStatusOf(answer), 403) << answer.substr(0, 400);
    const std::string reason = "Access denied - no permission set for this client";
    EXPECT_NE(answer.find("<p>" + reason + "</p>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("&nbsp;"), std::string::npos) << answer;
    proxy.Stop();
    const std::string line = LogLineWith(proxy.ProxyLog(), "\"GET " + proxy.Url("/files/hello"));
    EXPECT_NE(line.find("DENY(Network-Filter:no-permission-set)"), std::string::npos) << line;
    EXPECT_NE(line.find("\"" + reason + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"OK\""), std::string::npos) << line;
}

// What the server is sent: the absolute URL names the host (the Host
// header is made from it), hop-by-hop headers stay behind, a body framed
// by its length carries no "Transfer-Encoding: identity".
TEST(ProxyRoadProgram, ForwardedRequestHeaders) {
    ProxyWithOrigin proxy("");
    proxy.Start();
    const std::string echo = proxy.Raw("POST " + proxy.Url("/echo") +
                                       " HTTP/1.1\r\nHost: other.example\r\nConnection: close, X-Secret\r\n"
                                       "X-Secret: 1\r\nTE: trailers\r\nUpgrade: h2c\r\nTrailer: X-T\r\n"
                                       "Keep-Alive: 300\r\nX-Kept: 2\r\nTransfer-Encoding: identity\r\n"
                                       "Content-Length: 5\r\n\r\nhello");
    ASSERT_EQ(ProxyRoadStatusOf(echo), 200) << echo;
    const std::string seen = echo.substr(echo.find("\r\n\r\n") + 4);
    EXPECT_NE(seen.find("Host: 127.0.0.1:18080\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("X-Kept: 2\r\n"), std::string::npos) << seen;
    for (const char* gone : {"other.example", "X-Secret", "TE:", "Upgrade", "Trailer", "Keep-Alive", "identity"})
        EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;
    EXPECT_NE(seen.find("\r\n\r\nhello"), std::string::npos) << seen;
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_NE(log.find("\"POST http://127.0.0.1:18080/echo HTTP/1.1\""), std::string::npos) << log;
    EXPECT_EQ(log.find("other.example"), std::string::npos) << log;
}

// Requests a server could read differently are refused with 400: control
// bytes in the target, a header line without a colon. A response may carry
// many more than 100 header lines.
TEST(ProxyRoadProgram, MalformedRequestsAndLongResponseHeaders) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    for (const std::string& request :
         {"GET " + proxy.Url("/files/hel\x01lo") + " HTTP/1.1\r\n\r\n",
          "GET " + proxy.Url("/files/hel\x7flo") + " HTTP/1.1\r\n\r\n",
          "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nX-Fine: 1\r\nno colon here\r\n\r\n"}) {
        const std::string answer = proxy.Raw(request);
        EXPECT_EQ(ProxyRoadStatusOf(answer), 400) << request << "\n" << answer.substr(0, 300);
    }
    const std::string cookies = proxy.Raw("GET " + proxy.Url("/cookies/300") +
                                          " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ProxyRoadStatusOf(cookies), 200) << cookies.substr(0, 300);
    EXPECT_NE(cookies.find("Set-Cookie: c299="), std::string::npos) << cookies.substr(0, 300);
    EXPECT_EQ(cookies.substr(cookies.size() - 7), "cookies");
}

// "Expect: 100-continue": the proxy answers it when it wants the body, so
// curl sends at once instead of after its 30-second wait.
TEST(ProxyRoadProgram, ExpectContinueIsAnswered) {
    ProxyWithOrigin proxy("");
    proxy.Start();
    InstallTree::WriteText(proxy.files / "body", std::string(5000, 'b'));
    const auto started = std::chrono::steady_clock::now();
    const auto [status, out] =
        proxy.Curl({"--expect100-timeout", "30", "-H", "Expect: 100-continue", "--data-binary",
                    "@" + (proxy.files / "body").string(), "-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/echo")});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(out, "200");
    EXPECT_LT(seconds, 20) << "curl waited out its timer";
}

// A client that trickles its request header a byte at a time is cut off at
// the header time-out, however often it sends.
TEST(ProxyRoadProgram, SlowRequestHeadersEndTheConnection) {
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 2000\n</http_proxy>\n");
    proxy.Start();
    bool closed = false;
    long long seconds = 0;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        const std::string head = "GET " + proxy.Url("/files/x") + " HTTP/1.1\r\nX-Slow: ";
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        const auto start = std::chrono::steady_clock::now();
        // One byte each 300 ms for up to 40 s: far more often than any
        // receive time-out, far longer than the header time-out.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
            if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
                closed = true;
                break;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 300) > 0) {
                char buf[256];
                if (recv(fd, buf, sizeof buf, 0) <= 0) {
                    closed = true;
                    break;
                }
            }
        }
        seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        close(fd);
    });
    EXPECT_TRUE(closed);
    EXPECT_LT(seconds, 30);
}

// A request whose header block comes after its request line, in pieces
// that end at line ends, is served: the line is not overwritten by the
// header's later reads.
TEST(ProxyRoadProgram, HeaderArrivingAfterTheRequestLineIsServed) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    std::string answer;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (const std::string& piece : {"GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\n",
                                         std::string("Host: 127.0.0.1:18080\r\n"), std::string("X-Late: 1\r\n"),
                                         std::string("\r\n")}) {
            ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
            // Time for the proxy to read each piece on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        answer = ReadUntilText(fd, "hello\n");
        close(fd);
    });
    EXPECT_EQ(ProxyRoadStatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\n\r\nhello\n"), std::string::npos) << answer;
}

// At the session limit a new client is served at once: the connection that
// waits for its next request (idle keep-alive) is closed to make room, the
// one in the middle of a request (its body on the way) is left alone.
// Without that, the new client waits until a session ends on its own (the
// busy one's receive time-out here, a minute).
TEST(ProxyRoadProgram, IdleKeepAliveConnectionMakesRoomAtTheSessionLimit) {
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit 2\nsessionActive_Timeout 60000\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string get = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n";
    int idle = -1, busy = -1;
    InNamespaceOf(proxy.program.pid, [&] {
        idle = ConnectLoopback(8080);
        ASSERT_GE(idle, 0);
        timeval tv = {20, 0};
        setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string request = get + "\r\n";
        ASSERT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        const std::string answer = ReadUntilText(idle, "hello\n");
        ASSERT_EQ(ProxyRoadStatusOf(answer), 200) << answer;
        // The second session: its request has begun and its body is not
        // complete.
        busy = BeginSlowUpload(proxy);
    });
    ASSERT_GE(busy, 0);
    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = proxy.Curl({"--max-time", "40", proxy.Url("/files/hello")});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello\n");
    EXPECT_LT(seconds, 20) << "the new client waited for a session to end";
    // The idle connection was the one closed; the busy one completes.
    int error = -1;
    EXPECT_EQ(ReadToEnd(idle, &error), "");
    const std::string rest = "lo\n";
    EXPECT_EQ(send(busy, rest.data(), rest.size(), MSG_NOSIGNAL), 3);
    const std::string answer = ReadUntilText(busy, "hello\n");
    EXPECT_EQ(ProxyRoadStatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("hello\n"), std::string::npos) << answer;
    close(idle);
    close(busy);
}

// Rules see the normalised URL: the same resource written another way does
// not pass a block.
TEST(ProxyRoadProgram, BlocksMatchTheNormalisedUrl) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 deny url http://blocked.example\n"
        "101 deny url http://127.0.0.1:18080/blockme\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    for (const char* url : {"http://blocked.example/x", "http://BLOCKED.example./x", "http://Blocked.Example/",
                            "http://127.0.0.1:18080/blockme", "http://127.0.0.1:18080/%62lockme",
                            "http://127.0.0.1:18080//blockme", "http://127.0.0.1:18080/./blockme",
                            "http://127.0.0.1:18080/x/../blockme", "http://127.0.0.1:18080/%2e/blockme"}) {
        const std::string answer = proxy.Raw(std::string("GET ") + url + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(ProxyRoadStatusOf(answer), 403) << url << "\n" << answer.substr(0, 300);
    }
    // The server gets the path as the client wrote it: the origin does not
    // decode, and "%68ello" is a file of its own there.
    proxy.AddFile("%68ello", "raw name\n");
    const std::string plain = proxy.Raw("GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.substr(plain.size() - 6), "hello\n");
    const std::string raw = proxy.Raw("GET " + proxy.Url("/files/%68ello") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.substr(raw.size() - 9), "raw name\n") << raw;
}

}  // namespace

namespace {

// An origin that breaks a body off has cut it, however it ends: a reset
// after half a close-delimited body, the header and a small body arriving
// together with the reset, a chunked body without its last chunk ended by
// a close or by a reset. The HTTP/1.0 client gets a reset instead of the
// orderly close, the HTTP/1.1 client a chunked body without its last chunk
// and a reset; the log calls none of them complete.
TEST(ProxyRoadProgram, UpstreamResetIsACutNotAnEnd) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("half", Content(200000, "plain text\n", 11));
    proxy.AddFile("small", Content(10000, "plain text\n", 12));
    proxy.AddFile("chunks", Content(100000, "plain text\n", 13));
    proxy.Start();
    const char* const paths[] = {"/resetclose/half", "/resetnow/small", "/chunkcut/chunks", "/chunkreset/chunks"};
    for (const char* path : paths) {
        for (const char* version : {"1.0", "1.1"}) {
            const std::string what = std::string(path) + " HTTP/" + version;
            int error = 0;
            const std::string answer = proxy.Raw("GET " + proxy.Url(path) + " HTTP/" + version +
                                                     "\r\nHost: 127.0.0.1:18080\r\n\r\n",
                                                 &error);
            EXPECT_EQ(ProxyRoadStatusOf(answer), 200) << what << "\n" << answer.substr(0, 300);
            EXPECT_EQ(error, ECONNRESET) << what;
            const size_t body = answer.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << what;
            if (std::string(version) == "1.1") {
                EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer.substr(0, body);
                bool complete = true;
                Dechunk(answer, body + 4, &complete);
                EXPECT_FALSE(complete) << what << ": a last chunk after a cut";
            }
        }
        // curl sees the cut as well, with either version.
        for (const char* version : {"--http1.0", "--http1.1"}) {
            const auto [status, body] = proxy.Curl({version, "-o", "/dev/null", proxy.Url(path)});
            EXPECT_NE(status, 0) << path << " " << version;
        }
    }
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    for (const char* path : paths) {
        for (const char* version : {"1.0", "1.1"}) {
            const std::string line =
                LogLineWith(log, std::string("\"GET http://127.0.0.1:18080") + path + " HTTP/" + version + "\"");
            ASSERT_NE(line, "") << log;
            EXPECT_EQ(line.find("complete"), std::string::npos) << line;
            EXPECT_NE(line.find("server_early_eof"), std::string::npos) << line;
        }
    }
}

// Hop-by-hop headers stay on their own connection, in both directions:
// whatever any Connection line names, Upgrade, Trailer and Keep-Alive. A
// folded header line reaches the server as one line.
TEST(ProxyRoadProgram, HopByHopHeadersStayOnTheirConnection) {
    ProxyWithOrigin proxy("");
    proxy.Start();
    const std::string echo =
        proxy.Raw("POST " + proxy.Url("/echo") +
                  " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close, X-Secret\r\nX-Secret: 1\r\n"
                  "X-Other: 2\r\nConnection: X-Other\r\nX-Fold: a\r\n  b\r\nX-Kept: 3\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(ProxyRoadStatusOf(echo), 200) << echo;
    const std::string seen = echo.substr(echo.find("\r\n\r\n") + 4);
    EXPECT_NE(seen.find("X-Kept: 3\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("X-Fold: a b\r\n"), std::string::npos) << seen;
    for (const char* gone : {"X-Secret", "X-Other"}) EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;

    const std::string answer =
        proxy.Raw("GET " + proxy.Url("/hopheaders") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(ProxyRoadStatusOf(answer), 200) << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nX-Kept: 1\r\n"), std::string::npos) << head;
    for (const char* gone : {"X-Resp", "\r\nUpgrade:", "\r\nTrailer:", "\r\nKeep-Alive:"})
        EXPECT_EQ(head.find(gone), std::string::npos) << gone << "\n" << head;
    EXPECT_EQ(answer.substr(answer.size() - 3), "hop");
}

// A port that is no port is refused, not replaced by the default one; a
// link-local address with a zone id is refused as the link-local address.
TEST(ProxyRoadProgram, BadPortsAndZoneIdsAreRefused) {
    ProxyWithOrigin proxy("");
    proxy.Start();
    const struct {
        const char* request;
        int status;
    } cases[] = {
        {"GET http://127.0.0.1:0/files/x HTTP/1.1\r\n", 400},
        {"GET http://127.0.0.1:65536/files/x HTTP/1.1\r\n", 400},
        {"GET http://127.0.0.1:99999/files/x HTTP/1.1\r\n", 400},
        {"GET http://127.0.0.1:18080x/files/x HTTP/1.1\r\n", 400},
        {"GET /files/x HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n", 400},
        {"CONNECT 127.0.0.1:65536 HTTP/1.1\r\n", 400},
        {"GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n", 403},
        {"GET http://[fe80::1%25lo]:18080/ HTTP/1.1\r\n", 403},
        {"GET http://[fe80::1%eth0]/ HTTP/1.1\r\n", 403},
    };
    for (const auto& c : cases) {
        const std::string answer = proxy.Raw(std::string(c.request) + "Connection: close\r\n\r\n");
        EXPECT_EQ(ProxyRoadStatusOf(answer), c.status) << c.request << answer.substr(0, 400);
    }
}

}  // namespace

namespace {

// Connections that send nothing wait in the listener's set, not on workers
// or at the session limit: with far more silent connections than the limit
// allows sessions, a new client is served at once. Before, it waited behind
// them until their protocol-detect time-out (a minute here).
TEST(ProxyRoadProgram, SilentConnectionsDoNotStallANewClient) {
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit 20\nprotoDetect_Timeout 60000\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    std::vector<int> silent;
    InNamespaceOf(proxy.program.pid, [&] {
        for (int i = 0; i < 300; ++i) {
            const int fd = ConnectLoopback(8080);
            if (fd >= 0) silent.push_back(fd);
        }
    });
    EXPECT_EQ(silent.size(), 300u);
    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = proxy.Curl({"--max-time", "50", proxy.Url("/files/hello")});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello\n");
    // Slack for a loaded machine; the stall it guards against is a minute.
    EXPECT_LT(seconds, 15) << "the new client waited behind silent connections";
    // A silent connection that speaks at last is served as any other.
    InNamespaceOf(proxy.program.pid, [&] {
        const std::string request = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
        ASSERT_EQ(send(silent[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        const std::string answer = ReadUntilText(silent[0], "hello\n");
        EXPECT_EQ(ProxyRoadStatusOf(answer), 200) << answer;
    });
    for (const int fd : silent) close(fd);
}


// The sessions at the limit are shared by the clients: one client whose
// requests are all in the middle of their bodies (a slow upload, or an
// attacker trickling them) holds every session the limit allows and opens
// more. A request of another client is served within seconds: the busy
// client's oldest session gives way. Before, it waited in the kernel's
// backlog behind the flood until a session ended on its own (a minute
// here). Rows: the other client's address, and how many more connections
// the busy client has waiting behind its sessions.
TEST(ProxyRoadProgram, AtTheSessionLimitTheBusiestClientGivesWay) {
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit 6\nsessionActive_Timeout 60000\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string post = SlowUploadStart(proxy);
    std::vector<int> busy;
    // The busy client's sessions, all begun, then connections waiting behind
    // them; each round its other client asks while all of them hold.
    InNamespaceOf(proxy.program.pid, [&] {
        for (int i = 0; i < 20; ++i) {
            busy.push_back(BeginSlowUpload(proxy, "127.0.0.2"));
            ASSERT_GE(busy.back(), 0);
        }
    });
    ASSERT_TRUE(proxy.program.WaitFor("Threadlimit (")) << proxy.program.text;
    for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
        const auto started = std::chrono::steady_clock::now();
        const auto [status, body] =
            proxy.Curl({"--max-time", "50", "--interface", other, proxy.Url("/files/hello")});
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(status, 0) << other;
        EXPECT_EQ(body, "hello\n") << other;
        // Slack for a loaded machine; the stall it guards against is a minute.
        EXPECT_LT(seconds, 15) << other << ": waited behind the busy client's sessions";
    }
    // The busy client closes its connections and opens them again, over
    // and over, one more than the limit: the limit is reached and left
    // each time, at a few lines of log.
    for (size_t i = 7; i < busy.size(); ++i) close(busy[i]);
    busy.resize(7);
    InNamespaceOf(proxy.program.pid, [&] {
        for (int round = 0; round < 400; ++round) {
            int& fd = busy[round % busy.size()];
            close(fd);
            fd = testsupport::ConnectBound("127.0.0.2", "127.0.0.1", 8080, 30);
            ASSERT_GE(fd, 0);
            send(fd, post.data(), post.size(), MSG_NOSIGNAL);
        }
    });
    // The log is read once the listener has taken the last connection.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    proxy.program.Drain();
    const std::string log = proxy.program.text;
    auto count = [&log](const std::string& text) {
        size_t lines = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
        return lines;
    };
    EXPECT_LE(count("Threadlimit ("), 4u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_LE(count("refused at the session limit"), 2u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    for (const int fd : busy) close(fd);
}

}  // namespace
