// The front end's in-band protocol end to end: a python fake front end on
// 127.0.0.1 (fake_front_end.py) drives a gateway session through the real
// listener. Listed as a front end, it pairs its primary and secondary
// connections (or has the gateway connect back), and sees the end of each
// request and response, a refusal reason, a scan request, and a response it
// takes over (skip). Unlisted, its lines are refused as bad requests.
//
// The request decision and the forwarding are small stand-ins here: they
// forward over the session's own upstream client and call the front-end
// steps the way the real stages do.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "GatewayServiceFixture.h"
#include "service/upstream/HTTPclient.h"
#include "support/SourceDir.h"

namespace {

using gatewaytest::Count;

// Every client may use the proxy.
const char kAccess[] = "<PERMISSIONS>\n<p>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n";

std::string PathOf(const std::string& line) {
    const size_t begin = line.find(' ') + 1;
    const std::string url = line.substr(begin, line.find(' ', begin) - begin);
    const size_t host = url.find("://");
    return host == std::string::npos ? url : url.substr(url.find('/', host + 3));
}

// "/deny" is refused, "/mode" answers the session's mode, everything else
// is forwarded.
i32 FrontEndDecision(HTTPgw& gw, char* line) {
    gw.ReadRequestHeader();
    const std::string path = PathOf(line);
    gw.request.method = 0;
    gw.request.host.SetCStr("example.test");
    gw.request.port = 80;
    gw.request.path.SetCStr(path.c_str());
    if (path == "/deny") {
        gw.SetFrontEndRefusal("categories:%s", "games");
        gw.WriteSimpleAnswer("403 Forbidden", "denied", false);
        return kRequestAnswered;
    }
    if (path == "/mode") {
        ConnectionInfo& info = gw.Connection()->info;
        const std::string text = std::string(info.modeName.CStr()) + " " + info.policyName.CStr() + " " +
                                 (gw.upstreamClient != nullptr ? "own" : "pooled");
        gw.WriteSimpleAnswer("200 OK", text.c_str(), false);
        return kRequestAnswered;
    }
    return kRequestAllowed;
}

// Sends the request over the own upstream client and relays the answer;
// "/scan" asks the front end for the response's scan, "/skip" lets the
// front end deliver it.
i32 FrontEndForward(HTTPgw& gw) {
    HTTPclient* upstream = gw.upstreamClient;
    if (upstream == nullptr) {
        gw.WriteSimpleAnswer("502 Bad Gateway", "no upstream connection", true);
        return kRequestAnsweredClose;
    }
    upstream->SendRequest(gw.request, gw);
    const std::string path = gw.request.path.CStr();
    if (path == "/skip") return gw.SkipRequest();
    if (path == "/scan") upstream->SendScanRequest();
    std::string body;
    char piece[4096];
    for (u32 n; (n = upstream->ReadEntity(piece, sizeof piece)) != 0;) body.append(piece, n);
    FString_G message;
    message.AssignFString(upstream->GetStatusMessage());
    const std::string answer = "HTTP/1.1 " + std::to_string(upstream->GetStatus()) + " " + message.CStr() +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    gw.WriteToClient(answer.data(), static_cast<u32>(answer.size()));
    return kRequestAnswered;
}

class FrontEndSessionTest : public gatewaytest::GatewayService {
protected:
    void SetUp() override {
        GatewayService::SetUp();
        g_httpRequestStages.decide = FrontEndDecision;
        g_httpRequestStages.forwardAndScan = FrontEndForward;
        // The program binds this at start-up (FrontEndStart.cpp).
        HTTPgw::frontEndStart = [](HTTPgw& gateway, FNetwork& server) { return gateway.StartFrontEnd(server); };
    }
    // Runs a scenario of the fake front end against the gateway; its output
    // and exit status.
    std::string Run(const std::string& scenario, int* status) {
        const std::string command = "python3 " + VxSourcePath("tests/webproxy/fake_front_end.py") + " " +
                                    scenario + " " + std::to_string(port) + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) != 0;) output.append(buffer, n);
        const int raw = pipe != nullptr ? pclose(pipe) : -1;
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return output;
    }
    void ExpectPass(const std::string& scenario) {
        int status = -1;
        const std::string output = Run(scenario, &status);
        EXPECT_EQ(status, 0) << output << ProxyLog();
        EXPECT_NE(output.find("PASS " + scenario), std::string::npos) << output;
    }
};

TEST_F(FrontEndSessionTest, PairedConnectionsCarryEveryInBandLine) {
    Serve(kAccess, "frontend_addresses 10.9.9.9 127.0.0.1\n");
    ExpectPass("pairing");
    EXPECT_TRUE(WaitForGwLog("Redirecting transparent connect to 192.0.2.10:80")) << GwLog();
    // Each request's access-log line names the front end's mode and policy.
    EXPECT_TRUE(WaitForProxyLog("[isa-tproxy:Sales Team] http 127.0.0.1", 4)) << ProxyLog();
    EXPECT_TRUE(WaitForProxyLog("\"GET http://example.test/deny HTTP/1.1\" \"403 Forbidden\"")) << ProxyLog();
}

TEST_F(FrontEndSessionTest, PrimaryWaitsForItsSecondary) {
    Serve(kAccess, "frontend_addresses 127.0.0.1/8\n");
    ExpectPass("pairing_primary_first");
}

TEST_F(FrontEndSessionTest, WithoutSecondPortTheGatewayConnectsBack) {
    Serve(kAccess, "frontend_addresses 127.0.0.1\n");
    ExpectPass("connect");
}

TEST_F(FrontEndSessionTest, PortZeroServesLikeAnExplicitConnection) {
    Serve(kAccess, "frontend_addresses 127.0.0.1\n");
    ExpectPass("snat");
}

TEST_F(FrontEndSessionTest, SkipWithTooFewBytesEndsTheConnection) {
    Serve(kAccess, "frontend_addresses 127.0.0.1\n");
    ExpectPass("bad_skip");
    EXPECT_TRUE(WaitForGwLog("SkipRequest: invalid flush_bytes: -")) << GwLog();
    EXPECT_TRUE(WaitForGwLog("Client-Connection error.")) << GwLog();
}

TEST_F(FrontEndSessionTest, LinesFromUnlistedAddressesAreBadRequests) {
    // Nothing listed (the default), or only another address.
    for (const char* keys : {"", "frontend_addresses 10.0.0.1\n"}) {
        Serve(kAccess, keys);
        ExpectPass("unlisted");
    }
    EXPECT_TRUE(WaitForGwLog("refused: not a listed front end", 4)) << GwLog();
    EXPECT_TRUE(WaitForProxyLog("\"400 Bad Request\"", 4)) << ProxyLog();
    EXPECT_EQ(Count(GwLog(), "Redirecting transparent connect"), 0) << GwLog();
}

// A listed front end's line with a NUL byte is refused whole; a return
// path that cannot be reached is answered with 502; both are in the access
// log.
TEST_F(FrontEndSessionTest, BrokenLinesAndUnreachableReturnPathsAreAnsweredAndLogged) {
    Serve(kAccess, "frontend_addresses 127.0.0.1\n");
    ExpectPass("nul_line");
    EXPECT_TRUE(WaitForGwLog("In-band line refused: it holds a NUL byte")) << GwLog();
    EXPECT_TRUE(WaitForProxyLog("\"400 Bad Request\"")) << ProxyLog();
    EXPECT_EQ(Count(GwLog(), "Redirecting transparent connect"), 0) << GwLog();
    ExpectPass("unreachable_return");
    EXPECT_TRUE(WaitForGwLog("not reachable")) << GwLog();
    EXPECT_TRUE(WaitForProxyLog("\"502 Bad Gateway\"")) << ProxyLog();
}

}  // namespace
