// CONNECT tunnels through the running gateway: curl through the proxy to
// openssl s_server, the targets a tunnel refuses (ports, private and local
// addresses, the proxy itself), an upstream HTTPS proxy (a python fake)
// that refuses or answers with early tunnel bytes, the relay of bytes sent
// behind the CONNECT request, the idle time-out; and the rule-given
// exceptions and the protocol detection on their own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "GatewayServiceFixture.h"
#include "access/acl/AccessControlContext.h"
#include "net/httpproto/HttpTables.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "support/SampleFiles.h"
#include "support/SourceDir.h"
#include "webproxy/HttpConnectionSetup.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

using gatewaytest::Count;
using gatewaytest::GatewayService;
using gatewaytest::WaitUntil;

// True once nothing listens on 127.0.0.1:port any more: the service closes a
// listener it no longer wants on its own thread, after Update returns.
bool PortIsFree(u16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return free;
}

// The stand-in decision of these tests: "CONNECT host:port HTTP/1.x" is
// evaluated by the access rules and, when allowed, opened as a tunnel.
i32 ConnectDecision(HTTPgw& gw, char* requestLine) {
    gw.ReadRequestHeader();
    char target[512] = {};
    unsigned major = 1, minor = 1;
    if (sscanf(requestLine, "CONNECT %511s HTTP/%u.%u", target, &major, &minor) != 3) {
        gw.WriteSimpleAnswer("400 Bad Request", "not a CONNECT", true);
        return kRequestAnsweredClose;
    }
    std::string authority = target;
    const size_t colon = authority.rfind(':');
    gw.httpVersion = static_cast<u16>(major << 8 | minor);
    gw.request.method = 3;
    gw.request.protocol = kProtoTcpTunnel;
    gw.request.host.SetCStr(authority.substr(0, colon).c_str());
    gw.request.port = static_cast<u16>(std::stoi(authority.substr(colon + 1)));
    gw.request.path.SetCStr("/");
    gw.requestLog.clientProtocol = kLogProtoTcpTunnel;
    gw.requestLog.requestLine.AssignCStr(requestLine);
    gw.requestLog.hostName.AssignFString(gw.request.host);
    AccessControlContext& context = *gw.accessControl;
    context.request = &gw.request;
    if (context.Evaluate() == kVerdictDeny) {
        gw.WriteSimpleAnswer("403 Forbidden", "denied", true);
        return kRequestAnsweredClose;
    }
    return gw.OpenTunnel();
}

// A peer on 127.0.0.1 that echoes, speaking first when it has a greeting.
class EchoPeer : public gatewaytest::OneConnectionPeer {
public:
    explicit EchoPeer(const std::string& greeting = "") : OneConnectionPeer(nettest::kLoopback, 0, false, greeting) {}
};

// The access section with one permission set for every client whose URL
// rules are lines.
std::string Access(const std::string& lines) {
    return "<PERMISSIONS>\n<p>\n<URLS>\n" + lines + "</URLS>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n"
           "</NETWORKS>\n";
}

class HttpTunnelTest : public GatewayService {
protected:
    void SetUp() override {
        GatewayService::SetUp();
        g_httpRequestStages.decide = ConnectDecision;
    }
    void TearDown() override {
        SetUpstreamProxyLookup(nullptr);
        GatewayService::TearDown();
    }
    // The proxy's answer to a CONNECT of target, read to the connection's end.
    std::string ConnectAndReadAll(const std::string& target) {
        const int fd = Connect();
        Send(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        const std::string all = ReadToEnd(fd);
        close(fd);
        return all;
    }
};

// curl through the proxy to openssl s_server: the tunnel carries the TLS
// session, and the debug log and the access log tell its story.
TEST_F(HttpTunnelTest, CurlReachesOpensslServerThroughAllowedTunnel) {
    const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                      " -out " + cert + " >/dev/null 2>&1")
                         .c_str()),
              0);
    const u16 tlsPort = nettest::UnusedPort();
    const std::string accept = "127.0.0.1:" + std::to_string(tlsPort);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const int fd = nettest::RawConnect(tlsPort);
        if (fd < 0) return false;
        close(fd);
        return true;
    }));
    Serve(Access("000 allow url tcptunnel://127.0.0.1:" + std::to_string(tlsPort) + "\n"));
    const std::string page = vxtest::RunCapture("curl -s -S -p -x 127.0.0.1:" + std::to_string(port) + " -k https://127.0.0.1:" +
                                 std::to_string(tlsPort) + "/ 2>&1");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    EXPECT_NE(page.find("s_server -quiet -www"), std::string::npos) << page;
    ASSERT_TRUE(WaitForGwLog("TCP-Tunnel: closed by ")) << GwLog();
    const std::string gw = GwLog();
    EXPECT_NE(gw.find("TCP-Tunnel: connecting to 127.0.0.1:" + std::to_string(tlsPort) + "..."), std::string::npos);
    EXPECT_NE(gw.find("TCP-Tunnel: connection established"), std::string::npos) << gw;
    ASSERT_TRUE(WaitForProxyLog("\"200 Connection established\"")) << ProxyLog();
}

// Targets a tunnel refuses, each with the 403 block page, the reason in the
// gateway's log and a denied access-log line (no "503 Connect to remote
// host failed" on an ALLOW line).
TEST_F(HttpTunnelTest, RefusedTargetsGetThe403Page) {
    EchoPeer peer;
    const std::string peerPort = std::to_string(peer.port);
    struct Case {
        std::string rules;
        std::string target;
        std::string reason;
    };
    // The proxy's own port is known once it serves: the last case names it.
    const u16 proxyPort = nettest::UnusedPort();
    const Case cases[] = {
        // No rule names the port: only 443 is open.
        {"", "127.0.0.1:" + peerPort, "Connecting to this port not permitted"},
        // A rule for any host opens the port, but no private address.
        {"000 allow url tcptunnel://*:" + peerPort + "\n", "127.0.0.1:" + peerPort,
         "access denied to private/local network"},
        {"000 allow url tcptunnel://*:" + peerPort + "\n", "localhost:" + peerPort,
         "access denied to private/local network"},
        // Port 443 of a loopback address without a rule.
        {"", "127.0.0.1:443", "access denied to private/local network"},
        // A rule naming a loopback target by name opens its port only.
        {"000 allow url tcptunnel://localhost:" + peerPort + "\n", "localhost:" + peerPort,
         "access denied to private/local network"},
        // The proxy itself, even when a rule names its address and port.
        {"000 allow url tcptunnel://127.0.0.1:" + std::to_string(proxyPort) + "\n",
         "127.0.0.1:" + std::to_string(proxyPort), "Connecting to localhost not permitted"},
    };
    for (const Case& c : cases) {
        Serve(Access(c.rules), "", "127.0.0.1", proxyPort);
        const std::string answer = ConnectAndReadAll(c.target);
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << c.target << ": " << answer;
        EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: connect failed (" + c.reason + ")")) << c.target << "\n" << GwLog();
        StopListening();
        // The next case listens on the same port again.
        ASSERT_TRUE(WaitUntil([&] { return PortIsFree(proxyPort); })) << proxyPort;
    }
    ASSERT_TRUE(WaitForProxyLog("DENY(Network-Filter:target-not-permitted)", 5)) << ProxyLog();
    EXPECT_EQ(ProxyLog().find("ALLOW"), std::string::npos) << ProxyLog();
}

// Bytes that the client sends right behind its CONNECT request reach the
// server first; the echo comes back through the tunnel.
TEST_F(HttpTunnelTest, BytesBehindTheRequestAreRelayedFirst) {
    EchoPeer peer;
    const std::string target = "127.0.0.1:" + std::to_string(peer.port);
    Serve(Access("000 allow url tcptunnel://127.0.0.1:" + std::to_string(peer.port) + "\n"));
    const int fd = Connect();
    Send(fd, "CONNECT " + target + " HTTP/1.0\r\n\r\nhello");
    std::string all = ReadUntil(fd, "hello");
    EXPECT_EQ(all.rfind("HTTP/1.0 200 Connection established\r\n", 0), 0u) << all;
    EXPECT_NE(all.find("\r\n\r\nhello"), std::string::npos) << all;
    Send(fd, "more");
    all = ReadUntil(fd, "more", all);
    EXPECT_NE(all.find("hellomore"), std::string::npos) << all;
    close(fd);
    EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: closed by client (in=9, out=9)")) << GwLog();
}

// A tunnel in which nothing moves for the tunnel-idle time-out ends with
// the reason "timeout".
TEST_F(HttpTunnelTest, IdleTunnelEndsWithTimeout) {
    EchoPeer peer;
    Serve(Access("000 allow url tcptunnel://127.0.0.1:" + std::to_string(peer.port) + "\n"),
          "tunnelIdle_Timeout 300\n");
    const int fd = Connect();
    const auto start = gatewaytest::Clock::now();
    Send(fd, "CONNECT 127.0.0.1:" + std::to_string(peer.port) + " HTTP/1.1\r\n\r\nabc");
    int error = -1;
    const std::string all = ReadToEnd(fd, &error);
    close(fd);
    EXPECT_NE(all.find("\r\n\r\nabc"), std::string::npos) << all;
    EXPECT_GE(gatewaytest::Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: closed timeout (in=3, out=3)")) << GwLog();
}

// The gateway's own decision opens the tunnel a rule allows and refuses
// the one it does not name.
TEST_F(HttpTunnelTest, RequestDecisionOpensTunnels) {
    g_httpRequestStages.decide = &HTTPgw::DecideStage;
    EchoPeer peer;
    EchoPeer unnamed;
    Serve(Access("000 allow url tcptunnel://127.0.0.1:" + std::to_string(peer.port) + "\n"));
    const int fd = Connect();
    Send(fd, "CONNECT 127.0.0.1:" + std::to_string(peer.port) + " HTTP/1.1\r\nHost: x\r\n\r\nping");
    const std::string all = ReadUntil(fd, "\r\n\r\nping");
    close(fd);
    EXPECT_EQ(all.rfind("HTTP/1.1 200 Connection established\r\n", 0), 0u) << all;
    // A loopback target no rule names is refused before any connect.
    const std::string refused = ConnectAndReadAll("127.0.0.1:" + std::to_string(unnamed.port));
    EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
    EXPECT_TRUE(WaitForProxyLog("DENY(Network-Filter:target-not-permitted)")) << ProxyLog();
    EXPECT_TRUE(WaitForProxyLog("\"200 Connection established\"")) << ProxyLog();
}

// The upstream HTTPS proxy: a python fake on 127.0.0.1.
class UpstreamProxyTunnelTest : public HttpTunnelTest {
protected:
    void StartFake(const char* mode) {
        portFile = dir + "/fake.port";
        // Everything the child needs is made before the fork: it only execs.
        const std::string script = std::string(VxSourceDir()) + "/tests/peers/fake_https_proxy.py";
        fake = fork();
        ASSERT_GE(fake, 0);
        if (fake == 0) {
            execlp("python3", "python3", script.c_str(), portFile.c_str(), mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(WaitUntil([&] { return !Read(portFile).empty(); }));
        g_fakePort = static_cast<u16>(std::stoi(Read(portFile)));
        SetUpstreamProxyLookup(&LookupFake);
        // No access rule names the target: the upstream proxy decides.
        Serve(Access(""));
    }
    void TearDown() override {
        if (fake > 0) {
            kill(fake, SIGTERM);
            waitpid(fake, nullptr, 0);
        }
        HttpTunnelTest::TearDown();
    }
    static bool LookupFake(const char* entry, const FString& host, UpstreamProxyEntry* out) {
        if (strcmp(entry, "https") != 0) return false;
        (void)host;
        out->host.SetCStr("127.0.0.1");
        out->port = g_fakePort;
        return true;
    }
    static inline u16 g_fakePort = 0;
    pid_t fake = -1;
    std::string portFile;
};

TEST_F(UpstreamProxyTunnelTest, ProxyRefusalGivesThe503Page) {
    StartFake("407");
    const std::string answer = ConnectAndReadAll("www.example.test:443");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Connect to remote host failed\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connect to remote host failed: Connecting via upstream proxy failed<BR>\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(Read(portFile + ".request"), "CONNECT www.example.test:443 HTTP/1.0\r\n\r\n");
    const std::string gw = GwLog();
    EXPECT_NE(gw.find("Use HTTPS-Proxy at 127.0.0.1:" + std::to_string(g_fakePort)), std::string::npos) << gw;
    EXPECT_NE(gw.find("TCP-Tunnel: connect failed (Connecting via upstream proxy failed)"), std::string::npos) << gw;
}

// The bytes the proxy sent behind its answer reach the client before
// anything else of the tunnel, and before the client has sent a byte.
TEST_F(UpstreamProxyTunnelTest, EarlyBytesOfTheProxyReachTheClientFirst) {
    StartFake("early");
    const int fd = Connect();
    Send(fd, "CONNECT www.example.test:443 HTTP/1.1\r\n\r\n");
    std::string all = ReadUntil(fd, "EARLY");
    EXPECT_EQ(all, "HTTP/1.1 200 Connection established\r\nPragma: no-cache\r\nContent-Type: application/octet-stream"
                   "\r\nConnection: Close\r\nProxy-Connection: Close\r\n\r\nEARLY");
    Send(fd, "ping");
    all = ReadUntil(fd, "echo:ping", all);
    EXPECT_NE(all.find("EARLYecho:ping"), std::string::npos) << all;
    close(fd);
    EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: closed by client (in=9, out=4)")) << GwLog();
}

// --- The pieces on their own ---

TEST(TunnelTargetPermission, OnlyTheEntryThatDecidedOpensPortAndOnlyAnAddressLiteralWithItsPort) {
    acltest::PublishTestTables();
    acltest::Graph graph(
        "<URL_LISTS>\n<tunnels>\n000 tcptunnel://db.example.com:5432\n</tunnels>\n</URL_LISTS>\n"
        "<PERMISSIONS>\n<p>\n<URLS>\n"
        "000 allow url tcptunnel://127.0.0.1:9443\n"
        "001 allow url tcptunnel://*.example.net:8443\n"
        "002 allow url tcptunnel://mail.example.org\n"
        "003 allow urllist tunnels\n"
        "004 allow url *.example.info\n"
        "005 allow url http://lo.example.org:41000\n"
        "006 allow url http://lo.example.org\n"
        "007 allow url http://127.0.0.1:2100\n"
        "008 allow url http://127.0.0.1\n"
        "</URLS>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n");
    ASSERT_TRUE(graph.ok) << graph.error;
    graph.Install();
    struct Case {
        const char* url;
        bool anyPort;
        bool privateTarget;
    };
    const Case cases[] = {
        {"tcptunnel://127.0.0.1:9443", true, true},
        {"tcptunnel://127.0.0.1:9444", false, false},      // the default allow decided
        {"tcptunnel://a.example.net:8443", true, false},   // a wildcard host: public targets only
        {"tcptunnel://mail.example.org:25", false, false}, // the entry names no port
        // A name opens its port, never the internal address it may lead to.
        {"tcptunnel://db.example.com:5432", true, false},  // from the URL list
        {"tcptunnel://www.example.info:8080", false, false},  // not a tunnel entry
        {"http://lo.example.org/", false, false},
        {"http://lo.example.org:41000/", true, false},
        // Only the address itself with its port opens it.
        {"http://127.0.0.1:2100/", true, true},
        {"http://127.0.0.1/", false, false},
    };
    for (const Case& c : cases) {
        acltest::Request r;
        r.url = c.url;
        acltest::Session session(r);
        ASSERT_EQ(session.Run(), kVerdictAllow) << c.url;
        const TunnelTargetPermission p = FindTunnelTargetPermission(session.context, *session.context.request);
        EXPECT_EQ(p.anyPort, c.anyPort) << c.url;
        EXPECT_EQ(p.privateTarget, c.privateTarget) << c.url;
    }
}

TEST(TunnelTargetPermission, ProxyOwnAddress) {
    FSockAddr proxy, peer;
    proxy.SetIPv4(0x7F000001, 8080);
    peer.SetIPv4(0x7F000001, 8080);
    EXPECT_TRUE(IsProxyOwnAddress(peer, proxy));
    peer.SetIPv4(0x7F000002, 8080);  // another loopback address, the same port
    EXPECT_TRUE(IsProxyOwnAddress(peer, proxy));
    peer.SetIPv4(0x7F000001, 9443);  // another service of the machine
    EXPECT_FALSE(IsProxyOwnAddress(peer, proxy));
    peer.SetIPv4(0xCB007109, 8080);  // another machine
    EXPECT_FALSE(IsProxyOwnAddress(peer, proxy));
}

// The first bytes of a redirected connection, in pieces as they arrive.
TEST(ProtocolDetection, FirstLineDecidesBetweenHttpAndTunnel) {
    struct Case {
        std::vector<std::string> pieces;
        bool http;
    };
    const Case cases[] = {
        {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, true},
        {{"GET / HT", "TP/1.0\n"}, true},
        {{"post /form http/1.1\r\n"}, true},
        {{"A / HTTP/1.1\r\n"}, true},      // 12 characters
        {{"A/ HTTP/1.1\r\n"}, false},      // 11 characters
        {{"GET / HTTP/2.0\r\n"}, false},
        {{"EHLO client.example\r\n"}, false},
        {{"SSH-2.0-OpenSSH_9.2\r\n"}, false},
        // A TLS client hello has no line end to wait for.
        {{std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}, false},
        {{"GET /path", std::string("\x01", 1)}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FNetwork socket;
        socket.AdoptDescriptor(fds[0]);
        socket.SetReceiveTimeout(5000);
        FReadBuffer reader(&socket);
        std::thread writer([&] {
            for (const std::string& piece : cases[i].pieces) {
                send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto start = gatewaytest::Clock::now();
        bool http = false;
        try {
            http = FirstLineIsHttp(reader);
        } catch (const FX_NetworkError& e) {
            ADD_FAILURE() << "case " << i << ": " << e.GetText();
        }
        writer.join();
        EXPECT_EQ(http, cases[i].http) << "case " << i;
        EXPECT_LT(gatewaytest::Clock::now() - start, std::chrono::seconds(4)) << "case " << i << " waited";
        // Nothing was consumed.
        std::string first;
        for (const std::string& piece : cases[i].pieces) first += piece;
        ASSERT_GE(reader.GetBuffered(), 1u) << "case " << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.PeekBuffered()), 1), first.substr(0, 1))
            << "case " << i;
        close(fds[1]);
    }
}

}  // namespace
