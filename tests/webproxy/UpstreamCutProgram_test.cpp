// Origins that break their answers off, against the shipped service program
// in a network namespace of its own; the origin (tests/peers/cut_origin.py)
// listens in a second namespace behind a veth pair, on IPv4 and IPv6. A body
// the origin cut never reaches a client as a whole one, whatever the place
// of the cut, the framing, the content coding or the client's version, and
// the log calls it cut; a whole body followed by a reset is whole.

#include <functional>
#include <thread>

#include "ProxyWithOrigin.h"
// After ProxyWithOrigin.h.
#include "FarOrigin.h"

namespace {

int UpstreamCutStatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

// The value of a header line in the answer's head ("" when absent).
std::string HeaderValue(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size() + 4;
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

// What a client can tell of a raw answer: whole (a Content-Length
// satisfied, a last chunk, or an orderly close of a close-delimited body)
// or not, and the body's bytes.
struct Reading {
    int status = 0;
    bool whole = false;
    std::string body;
};

Reading Read(const std::string& answer, int error, bool head) {
    Reading r;
    r.status = UpstreamCutStatusOf(answer);
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    const std::string header = answer.substr(0, end + 2);
    if (head) {
        r.whole = error == 0;
        return r;
    }
    if (HeaderValue(header, "Transfer-Encoding") == "chunked") {
        r.body = Dechunk(answer, end + 4, &r.whole);
        return r;
    }
    r.body = answer.substr(end + 4);
    const std::string length = HeaderValue(header, "Content-Length");
    r.whole = length.empty() ? error == 0 : r.body.size() == std::stoul(length);
    return r;
}

// The proxy-log line of the request for url (the last one); empty when none.
// The proxy-log line of the last request with this request line; empty
// when none.
std::string LogLineFor(const std::string& log, const std::string& requestLine) {
    const size_t at = log.rfind("\"" + requestLine + "\"");
    if (at == std::string::npos) return "";
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? log.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// One client connection to the proxy: sends one, reads until its answer
// holds until (into *first), sends two and reads to the end (the errno of
// the end in *error).
std::string TwoSteps(ProxyWithOrigin& proxy, const std::string& one, const std::string& until, const std::string& two,
                     std::string* first, int* error) {
    std::string answer;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(send(fd, one.data(), one.size(), MSG_NOSIGNAL), static_cast<ssize_t>(one.size()));
        *first = ReadUntilText(fd, until);
        ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
        answer = ReadToEnd(fd, error);
        close(fd);
    });
    return answer;
}

// The service with the hostile origin on the far side of a veth pair, on
// 10.77.0.2 and fd77::2 (port 18090), and on 10.77.0.2:443 for tunnels.
struct CutOrigins {
    ProxyWithOrigin proxy{
        "<http_proxy>\nserverResponse_Timeout 3000\n</http_proxy>\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n"
        "<URLS>\n901 allow url tcptunnel://10.77.0.2:443\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n"};
    FarSide far;
    Child origins[3];

    // False when no second namespace can be joined here.
    bool Start() {
        proxy.Start();
        if (!far.Join(proxy.program.pid)) return false;
        const std::string script = std::string(VxSourceDir()) + "/tests/peers/cut_origin.py";
        const char* const places[3][2] = {{"18090", "10.77.0.2"}, {"18090", "fd77::2"}, {"443", "10.77.0.2"}};
        for (int i = 0; i < 3; ++i) {
            far.Start(&origins[i], {"python3", "-u", script, places[i][0], places[i][1]});
            EXPECT_TRUE(origins[i].WaitFor("listening", 30)) << origins[i].text;
        }
        return true;
    }
    ~CutOrigins() {
        for (Child& origin : origins) {
            if (origin.pid <= 0) continue;
            kill(origin.pid, SIGTERM);
            origin.WaitExit();
        }
    }
};

enum Expect { kCut, kWhole, kGatewayError };

// Every place where an origin can break its answer off, in every framing,
// with gzip coding, on a range and on HEAD, over IPv4 and IPv6, for
// HTTP/1.0 and HTTP/1.1 clients: a cut body never reaches the client as a
// whole one (no last chunk, no orderly end of a close-delimited body, no
// Content-Length satisfied), curl fails, and the log says server_early_eof;
// a cut before the header is whole is a gateway error; a whole body is
// whole even when a reset follows it.
TEST(UpstreamCutProgram, ACutAnswerNeverLooksWhole) {
    CutOrigins origins;
    if (!origins.Start()) GTEST_SKIP() << "no veth pair to a second network namespace here";
    ProxyWithOrigin& proxy = origins.proxy;
    const struct {
        const char* method;
        const char* path;
        Expect expect;
    } cases[] = {
        {"GET", "status/0", kGatewayError},          // in the status line
        {"GET", "headers/0", kGatewayError},         // in the header block
        {"GET", "headonly/0", kCut},                 // a header, then the reset
        {"GET", "closehalf/200000", kCut},           // close-delimited
        {"GET", "closehalf/3000000", kCut},          // held back for the scan
        {"GET", "lengthhalf/200000", kCut},          // short of its Content-Length
        {"GET", "stall/200000", kCut},               // the origin stops sending
        {"GET", "chunksize/20000", kCut},            // inside a chunk-size line
        {"GET", "midchunk/20000", kCut},             // inside a chunk
        {"GET", "lastcrlf/20000", kCut},             // last chunk without its end
        {"GET", "gzipclose/400000", kCut},           // gzip coding, close-delimited
        // gzip coding, short of its Content-Length: a coded body is
        // scanned (its gzip header is one the engine knows), and this one
        // is held whole for its scan, so the cut comes before any of it.
        {"GET", "gzip/400000", kGatewayError},
        {"GET", "range/200000", kCut},               // a 206 part
        {"GET", "lengthdone/200000", kWhole},        // whole, then a reset
        {"HEAD", "lengthdone/200000", kWhole},       // no body to cut
        {"HEAD", "headonly/0", kWhole},
    };
    // The two addresses (each with its own origin) are asked at once, each
    // on a thread of its own, so that the stalls and waits of one overlap
    // the other's; the request lines of each in the order sent.
    std::vector<std::string> linesOf[2];
    const auto askAll = [&](const char* host, std::vector<std::string>& requestLines) {
        for (const auto& c : cases) {
            const std::string url = std::string("http://") + host + ":18090/" + c.path;
            const bool head = std::string(c.method) == "HEAD";
            for (const char* version : {"1.0", "1.1"}) {
                const std::string requestLine = std::string(c.method) + " " + url + " HTTP/" + version;
                int error = 0;
                const std::string answer =
                    proxy.Raw(requestLine + "\r\nHost: x\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n", &error);
                const Reading r = Read(answer, error, head);
                const std::string what = requestLine + "\n" + answer.substr(0, answer.find("\r\n\r\n"));
                switch (c.expect) {
                    case kGatewayError:
                        EXPECT_EQ(r.status, 502) << what;
                        break;
                    case kWhole:
                        EXPECT_EQ(r.status, 200) << what;
                        EXPECT_TRUE(r.whole) << what;
                        EXPECT_EQ(error, 0) << what;
                        break;
                    case kCut: {
                        EXPECT_GE(r.status, 200) << what;
                        EXPECT_LT(r.status, 300) << what;
                        EXPECT_FALSE(r.whole) << what;
                        // An orderly end only where a Content-Length shows the
                        // cut.
                        const std::string header = answer.substr(0, answer.find("\r\n\r\n") + 2);
                        if (HeaderValue(header, "Content-Length").empty()) {
                            EXPECT_EQ(error, ECONNRESET) << what;
                        }
                        break;
                    }
                }
                requestLines.push_back(requestLine);
            }
            // curl fails on every cut, whatever its version.
            if (c.expect == kCut && std::string(host) == "10.77.0.2") {
                for (const char* version : {"--http1.0", "--http1.1"}) {
                    const auto [status, body] = proxy.Curl({version, "--compressed", "-o", "/dev/null", url});
                    EXPECT_NE(status, 0) << url << " " << version;
                }
            }
        }
    };
    std::thread v4(askAll, "10.77.0.2", std::ref(linesOf[0]));
    std::thread v6(askAll, "[fd77::2]", std::ref(linesOf[1]));
    v4.join();
    v6.join();
    std::vector<std::string> requestLines = linesOf[0];
    requestLines.insert(requestLines.end(), linesOf[1].begin(), linesOf[1].end());
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    size_t row = 0;
    for (const char* host : {"10.77.0.2", "[fd77::2]"}) {
        (void)host;
        for (const auto& c : cases) {
            for (int version = 0; version < 2; ++version) {
                const std::string line = LogLineFor(log, requestLines[row++]);
                ASSERT_NE(line, "") << requestLines[row - 1] << "\n" << log;
                if (c.expect == kWhole)
                    EXPECT_NE(line.find(" complete"), std::string::npos) << line;
                else
                    EXPECT_EQ(line.find(" complete"), std::string::npos) << line;
                if (c.expect == kCut) {
                    EXPECT_NE(line.find("server_early_eof"), std::string::npos) << line;
                }
            }
        }
    }
}

// A kept-alive client connection whose second answer the origin cuts: the
// same cut as on a first request.
TEST(UpstreamCutProgram, ASecondAnswerOnAKeptConnectionIsCutToo) {
    CutOrigins origins;
    if (!origins.Start()) GTEST_SKIP() << "no veth pair to a second network namespace here";
    ProxyWithOrigin& proxy = origins.proxy;
    const std::string base = "http://10.77.0.2:18090/";
    for (const char* second : {"closehalf/200000", "midchunk/20000", "lengthhalf/200000"}) {
        int error = 0;
        std::string first;
        // The 100-byte body ends with the second line's first 44 bytes.
        const std::string answer =
            TwoSteps(proxy, "GET " + base + "full/100 HTTP/1.1\r\nHost: x\r\n\r\n",
                     "\na line of plain text that the proxy passes",
                     "GET " + base + second + " HTTP/1.1\r\nHost: x\r\n\r\n", &first, &error);
        EXPECT_EQ(UpstreamCutStatusOf(first), 200) << first;
        const Reading r = Read(answer, error, false);
        EXPECT_EQ(r.status, 200) << second << "\n" << answer.substr(0, 300);
        EXPECT_FALSE(r.whole) << second;
        const std::string header = answer.substr(0, answer.find("\r\n\r\n") + 2);
        if (HeaderValue(header, "Content-Length").empty()) {
            EXPECT_EQ(error, ECONNRESET) << second;
        }
    }
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    for (const char* second : {"closehalf/200000", "midchunk/20000", "lengthhalf/200000"}) {
        const std::string line = LogLineFor(log, "GET " + base + second + " HTTP/1.1");
        EXPECT_NE(line.find("server_early_eof"), std::string::npos) << line << "\n" << log;
    }
}

// A tunnel passes the origin's reset on as a reset: through an orderly
// close a close-delimited answer inside the tunnel would look whole. The
// log says the server cut it.
TEST(UpstreamCutProgram, ATunnelPassesAResetOn) {
    CutOrigins origins;
    if (!origins.Start()) GTEST_SKIP() << "no veth pair to a second network namespace here";
    ProxyWithOrigin& proxy = origins.proxy;
    int error = 0;
    std::string established;
    const std::string answer =
        TwoSteps(proxy, "CONNECT 10.77.0.2:443 HTTP/1.1\r\nHost: 10.77.0.2:443\r\n\r\n", "\r\n\r\n",
                 "GET /closehalf/200000 HTTP/1.1\r\nHost: x\r\n\r\n", &established, &error);
    ASSERT_EQ(UpstreamCutStatusOf(established), 200) << established;
    const Reading r = Read(answer, error, false);
    EXPECT_EQ(r.status, 200) << answer.substr(0, 300);
    EXPECT_EQ(r.body.size(), 100000u);
    EXPECT_EQ(error, ECONNRESET) << "the tunnel ended in order after the origin's reset";
    proxy.Stop();
    const std::string line = LogLineFor(proxy.ProxyLog(), "CONNECT 10.77.0.2:443 HTTP/1.1");
    EXPECT_NE(line.find("server_early_eof"), std::string::npos) << line;
}

}  // namespace
