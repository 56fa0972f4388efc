// Transparent redirection through the kernel's TPROXY facility, inside a
// network namespace that the test makes: the outer test runs this program
// again under "unshare --net" with only the inner test selected, which sets
// up its addresses and nftables rules there. A redirected HTTP request is
// served over a connection of its own, made once the request is decided; a
// server that speaks first is tunnelled, a client that stays silent is
// dropped. Where namespaces or
// nftables are not to be had, the test is skipped with the reason.

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "GatewayServiceFixture.h"
#include "service/upstream/HTTPclient.h"
#include "support/BoundConnect.h"
#include "webproxy/HttpTunnelTarget.h"
#include "support/SampleFiles.h"

namespace {

using gatewaytest::Count;
using gatewaytest::GatewayService;

constexpr const char* kInnerEnv = "VX_TEST_IN_NETNS";
constexpr const char* kRedirectClient = "10.200.0.2";
constexpr const char* kRedirectServer = "10.201.0.1";

u32 TransparentRedirectIp(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// A plain socket from the client address to server:port; -1 on failure.
int RedirectFromClient(u16 port) { return testsupport::ConnectBound(kRedirectClient, kRedirectServer, port, 20); }

// The origin side on kServer.
class Origin : public gatewaytest::OneConnectionPeer {
public:
    Origin(u16 port, bool http, const std::string& greeting = "") : OneConnectionPeer(TransparentRedirectIp(kRedirectServer), port, http, greeting) {}
};

// Stand-in stages: an origin-form request is allowed, as by a rule that
// names the destination (on the test's own address) with its port, and
// forwarded over the connection's own upstream client, connected now.
i32 AllowOriginForm(HTTPgw& gw, char* requestLine) {
    TunnelTargetPermission named;
    named.privateTarget = true;
    gw.OpensRedirectDestination(named);
    gw.ReadRequestHeader();
    char path[1024] = {};
    if (sscanf(requestLine, "GET %1023s HTTP/1.1", path) != 1) {
        gw.WriteSimpleAnswer("400 Bad Request", "GET only", true);
        return kRequestAnsweredClose;
    }
    gw.request.method = 0;
    gw.request.protocol = 0;
    gw.request.path.SetCStr(path);
    gw.request.host.AssignFString(gw.request.headers.host);
    gw.requestLog.clientProtocol = kLogProtoHttp;
    gw.requestLog.requestLine.AssignCStr(requestLine);
    return kRequestAllowed;
}

i32 ForwardOverOwnClient(HTTPgw& gw) {
    if (gw.OpenOwnUpstream() == nullptr) {
        gw.WriteSimpleAnswer("502 Bad Gateway", "no own upstream client", true);
        return kRequestAnsweredClose;
    }
    gw.upstreamClient->SendRequest(gw.request, gw);
    std::string body;
    char buf[4096];
    while (const u32 n = gw.upstreamClient->ReadEntity(buf, sizeof buf)) body.append(buf, n);
    const std::string answer = "HTTP/1.1 " + std::to_string(gw.upstreamClient->GetStatus()) +
                               " OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    gw.requestLog.statusLine.AssignCStr("200 OK");
    gw.WriteToClient(answer.data(), static_cast<u32>(answer.size()));
    return kRequestAnswered;
}

bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TransparentInNamespace : public GatewayService {
protected:
    void SetUp() override {
        if (getenv(kInnerEnv) == nullptr) GTEST_SKIP() << "runs only inside the namespace of TransparentRedirection";
        GatewayService::SetUp();
        g_httpRequestStages.decide = AllowOriginForm;
        g_httpRequestStages.forwardAndScan = ForwardOverOwnClient;
    }
    void TearDown() override {
        if (getenv(kInnerEnv) == nullptr) return;
        HTTPgw::SetSpoofingOffClient(0);
        GatewayService::TearDown();
    }
};

TEST_F(TransparentInNamespace, RedirectedConnections) {
    // The client's and the origin's addresses live on lo; packets from the
    // client to the origin's ports 80, 25 and 7 go to the proxy instead.
    ASSERT_TRUE(Shell("ip link set lo up && ip addr add " + std::string(kRedirectClient) + "/32 dev lo && ip addr add " +
                      kRedirectServer + "/32 dev lo"));
    port = nettest::UnusedPort();
    if (!Shell("nft add table ip vxtest && nft add chain ip vxtest pre '{ type filter hook prerouting priority "
               "mangle; }' && nft add rule ip vxtest pre ip saddr " +
               std::string(kRedirectClient) + " tcp dport '{ 80, 25, 7 }' tproxy to :" + std::to_string(port) +
               " meta mark set 1 accept"))
        GTEST_SKIP() << "nftables has no tproxy here";
    if (GetTproxyVersion() != kTproxyTransparent) GTEST_SKIP() << "no IP_TRANSPARENT in this namespace";
    // The proxy connects from its own address (mode 1): the origin's answers
    // come back to it on lo.
    HTTPgw::SetSpoofingOffClient(TransparentRedirectIp(kRedirectClient));
    // The origin's address is the gateway's own: its tunnels open to the
    // rule that names it with the port.
    Serve("<PERMISSIONS>\n<p>\n<URLS>\n000 allow url tcptunnel://" + std::string(kRedirectServer) +
              ":25\n</URLS>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n",
          "protoDetect_Timeout 400\n", "0.0.0.0", port);

    {  // HTTP over a connection of its own.
        Origin origin(80, true);
        const int fd = RedirectFromClient(80);
        ASSERT_GE(fd, 0);
        Send(fd, "GET /page HTTP/1.1\r\nHost: www.example.test\r\n\r\n");
        const std::string answer = ReadUntil(fd, "origin");
        close(fd);
        EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
        EXPECT_EQ(origin.request.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << origin.request;
        EXPECT_EQ(origin.peer, kRedirectServer) << "mode 1 connects from the proxy's own address";
    }
    EXPECT_TRUE(WaitForGwLog("Redirecting transparent connect to 10.201.0.1:80")) << GwLog();
    EXPECT_TRUE(WaitForProxyLog("tproxy_snat")) << ProxyLog();

    {  // A server that greets first is tunnelled.
        Origin mail(25, false, "220 mail.example.test ready\r\n");
        const int fd = RedirectFromClient(25);
        ASSERT_GE(fd, 0);
        std::string all = ReadUntil(fd, "ready\r\n");
        EXPECT_EQ(all, "220 mail.example.test ready\r\n");
        Send(fd, "EHLO client\r\n");
        all = ReadUntil(fd, "EHLO client\r\n", all);
        EXPECT_EQ(all, "220 mail.example.test ready\r\nEHLO client\r\n");
        close(fd);
        EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: closed by client (in=42, out=13)")) << GwLog();
        EXPECT_TRUE(WaitForProxyLog("\"200 Connection established\"")) << ProxyLog();
    }

    {  // A client that speaks first, not HTTP, is tunnelled once allowed.
        Origin echo(25, false);
        const int fd = RedirectFromClient(25);
        ASSERT_GE(fd, 0);
        const std::string hello("\x16\x03\x01\x00\x05hello", 10);
        Send(fd, hello);
        EXPECT_EQ(ReadUntil(fd, "hello"), hello);
        close(fd);
        EXPECT_TRUE(WaitForGwLog("TCP-Tunnel: closed by client (in=10, out=10)")) << GwLog();
    }

    {  // A silent client (to a silent server) is closed without a request.
        FNetwork silentServer;
        silentServer.Listen(TransparentRedirectIp(kRedirectServer), 7);
        const std::string before = ProxyLog();
        const int fd = RedirectFromClient(7);
        ASSERT_GE(fd, 0);
        int error = -1;
        EXPECT_EQ(ReadToEnd(fd, &error), "");
        EXPECT_EQ(error, 0);
        close(fd);
        EXPECT_TRUE(WaitForGwLog("Redirecting transparent connect to 10.201.0.1:7")) << GwLog();
        EXPECT_TRUE(gatewaytest::WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
        EXPECT_EQ(ProxyLog(), before);
    }
    Shell("nft delete table ip vxtest");
}

// The outer test: the inner one in a fresh network namespace.
TEST(TransparentRedirection, ServedAndTunnelledInTestNamespace) {
    if (!Shell("command -v nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    if (!Shell("unshare --net true")) GTEST_SKIP() << "network namespaces are not permitted here";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command = std::string(kInnerEnv) + "=1 unshare --net " + self +
                                " --gtest_filter=TransparentInNamespace.RedirectedConnections 2>&1";
    const std::string out = vxtest::RunCapture(command + "; echo \"exit status $?\"");
    if (out.find("[  SKIPPED ]") != std::string::npos) {
        const size_t at = out.find("Skipped");
        GTEST_SKIP() << (at != std::string::npos ? out.substr(at, out.find('\n', at) - at) : out);
    }
    EXPECT_NE(out.find("exit status 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
