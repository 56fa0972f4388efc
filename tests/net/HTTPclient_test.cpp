#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "TestOrigin.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/SessionWake.h"
#include "service/upstream/HTTPclient.h"
#include "service/upstream/ProtoGW.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "service/upstream/SnapshotProxyLookup.h"
#include "streams/CfgTreeSupport.h"

namespace {

using nettest::OriginReply;
using nettest::TestOrigin;

OriginReply ClientReply(const std::string& bytes, bool close = false) { return OriginReply{bytes, close}; }

// The body after the requested path's last "/", e.g. "/next" -> "next".
std::string PathOf(const std::string& request) {
    size_t a = request.find(' ') + 1;
    return request.substr(a, request.find(' ', a) - a);
}

void PrepareRequest(GatewayRequestInfo& r, u16 port, const char* path, u32 method = kHttpGet) {
    r.method = method;
    r.protocol = kProtoHttp;
    r.host.SetCStr("127.0.0.1");
    r.port = port;
    r.path.SetCStr(path);
}

std::string ReadBody(HTTPclient& c) {
    std::string body;
    char buf[7];  // small pieces cross chunk and buffer edges
    for (;;) {
        u32 n = c.ReadEntity(buf, sizeof(buf));
        if (n == 0) break;
        body.append(buf, n);
    }
    return body;
}

struct Gateway : ProtoGW {
    std::string body;
    bool resendable = true;
    bool RelayRequestEntity(FNetwork& server) override {
        return body.empty() || server.Write(body.data(), static_cast<u32>(body.size()));
    }
    bool CanResendRequestEntity() override { return resendable; }
};

void InstallConfig(const std::string& httpProxyBody) {
    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, "<http_proxy>\n" + httpProxyBody + "</http_proxy>\n"));
    ConfigSnapshot::SetCurrent(s);
}

class HTTPclientTest : public ::testing::Test {
protected:
    void TearDown() override {
        ConfigSnapshot::SetCurrent(nullptr);
        SetUpstreamProxyLookup(nullptr);
    }
};

// Each answer is followed on the same connection by a second request whose
// answer must come through intact: that shows the first body was framed
// exactly, neither short nor long.
TEST_F(HTTPclientTest, FramingsOnOneKeptConnection) {
    struct Case {
        const char* name;
        u32 method;
        const char* answer;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"content-length", kHttpGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"chunked", kHttpGet,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0C\r\n, big world!\r\n0\r\n\r\n",
         200, "hello, big world!"},
        {"one chunk", kHttpGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 200,
         "abcde"},
        {"empty length", kHttpGet, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
        {"head", kHttpHead, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, ""},
        {"204 with length", kHttpGet, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
        {"304", kHttpGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, ""},
        {"100 first", kHttpGet,
         "HTTP/1.1 100 Continue\r\nX-Drop: 1\r\n\r\nHTTP/1.1 200 Fine\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
        {"early hints and processing first", kHttpGet,
         "HTTP/1.1 103 Early Hints\r\nX-Drop: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\n\r\nok",
         200, "ok"},
    };
    for (const Case& k : cases) {
        TestOrigin origin([&](const std::string& req, int) {
            if (PathOf(req) == "/next") return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
            return ClientReply(k.answer);
        });
        GatewayRequestInfo req;
        PrepareRequest(req, origin.Port(), "/a", k.method);
        Gateway gw;
        HTTPclient c(0, req, nullptr);
        c.SendRequest(req, gw);
        EXPECT_EQ(c.GetStatus(), k.status) << k.name;
        EXPECT_EQ(ReadBody(c), k.body) << k.name;
        EXPECT_EQ(c.GetEntityState(), kEntityDone) << k.name;
        EXPECT_TRUE(c.GetHeaders().otherLines.IsEmpty() || k.status != 200 ||
                    std::string(c.GetHeaders().otherLines.CStr()).find("X-Drop") == std::string::npos)
            << k.name;
        EXPECT_FALSE(c.CheckConnectionOnce()) << k.name;
        c.Reset();
        GatewayRequestInfo next;
        PrepareRequest(next, origin.Port(), "/next");
        c.SendRequest(next, gw);
        EXPECT_EQ(ReadBody(c), "next") << k.name;
        EXPECT_EQ(origin.Connections(), 1) << k.name;
        std::string first = origin.Requests().at(0);
        EXPECT_EQ(first.rfind(k.method == kHttpHead ? "HEAD /a HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1:"
                                                    : "GET /a HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1:",
                              0),
                  0u)
            << k.name << ": " << first;
    }
}

TEST_F(HTTPclientTest, CloseDelimitedAndConnectionCloseAreNotReused) {
    const char* answers[] = {
        "HTTP/1.0 200 OK\r\n\r\nuntil the end",
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nuntil the end",
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nProxy-Connection: Close\r\n\r\nuntil the end",
    };
    for (const char* answer : answers) {
        TestOrigin origin([&](const std::string&, int) { return ClientReply(answer, true); });
        GatewayRequestInfo req;
        PrepareRequest(req, origin.Port(), "/");
        Gateway gw;
        HTTPclient c(0, req, nullptr);
        c.SendRequest(req, gw);
        EXPECT_EQ(ReadBody(c), "until the end") << answer;
        EXPECT_TRUE(c.GetHeaders().connection.IsEmpty());
        EXPECT_TRUE(c.GetHeaders().proxyConnection.IsEmpty());
        EXPECT_TRUE(c.CheckConnectionOnce()) << answer;
        EXPECT_TRUE(c.IsNotReusable()) << answer;
    }
}

// The check after an answer makes no system call; a server that closed
// after a keep-alive answer, or sent more than it announced, is found by
// the check before the client is reused.
TEST_F(HTTPclientTest, AConnectionSpoiledAfterTheAnswerIsFoundBeforeReuse) {
    const char* answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
    };
    for (const char* answer : answers) {
        const bool extra = std::string(answer).find("EXTRA") != std::string::npos;
        TestOrigin origin([&](const std::string&, int) { return ClientReply(answer, !extra); });
        GatewayRequestInfo req;
        PrepareRequest(req, origin.Port(), "/");
        Gateway gw;
        HTTPclient c(0, req, nullptr);
        c.SendRequest(req, gw);
        EXPECT_EQ(ReadBody(c), "ok") << answer;
        if (extra) {
            // Read with the answer (then it spoils the connection at once),
            // or still on the socket.
            EXPECT_TRUE(c.CheckConnectionOnce() || c.checkConnection() != 0);
            continue;
        }
        // The close has reached this end of the socket.
        pollfd waiting{c.GetSocket().GetDescriptor(), POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 10000), 1);
        EXPECT_FALSE(c.CheckConnectionOnce()) << "the check after the answer polls no more";
        EXPECT_NE(c.checkConnection(), 0);
    }
}

TEST_F(HTTPclientTest, MalformedFramingFails) {
    using namespace std::string_literals;
    struct Case {
        std::string answer;
        bool failsInHead;  // else the body read fails
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\nhello", true},
        // A NUL inside the line: the text after it belongs to the value.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\0 5\r\n\r\nhello"s, true},
        {"HTTP/1.1 200 \0\x0e OK\r\nContent-Length:9999999999999\0HTTP/1.1 302 Found\rX: y\r\n\r\nMZ"s, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhelloX\r\n0\r\n\r\n", false},
        {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"garbage\r\n\r\n", true},
        // Status words that are no three-digit status.
        {"HTTP/1.1 ython/3.11 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 0 Zero\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 99 Low\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 70200 Wraps\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 -200 Negative\r\nContent-Length: 0\r\n\r\n", true},
        // A switch of protocols nobody asked for (the proxy forwards no
        // Upgrade): the bytes after it are no answer.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n\xff\xff/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching\r\n\r\n", true},
    };
    for (const Case& k : cases) {
        TestOrigin origin([&](const std::string&, int) { return ClientReply(k.answer, true); });
        GatewayRequestInfo req;
        PrepareRequest(req, origin.Port(), "/");
        Gateway gw;
        HTTPclient c(0, req, nullptr);
        if (k.failsInHead) {
            EXPECT_THROW(c.SendRequest(req, gw), FX_NetworkError) << k.answer;
        } else {
            c.SendRequest(req, gw);
            EXPECT_THROW(ReadBody(c), FX_NetworkError) << k.answer;
        }
        EXPECT_TRUE(c.CheckConnectionOnce()) << k.answer;
        EXPECT_EQ(origin.Requests().size(), 1u) << k.answer;  // never sent twice
    }
}

TEST_F(HTTPclientTest, UnsupportedCodingNamesIt) {
    TestOrigin origin([](const std::string&, int) {
        return ClientReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true);
    });
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    try {
        c.SendRequest(req, gw);
        FAIL() << "no error";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "Transfer-encoding 'gzip' not supported");
    }
}

TEST_F(HTTPclientTest, BodyCutShortByServer) {
    TestOrigin origin([](const std::string&, int) {
        return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true);
    });
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    c.SendRequest(req, gw);
    EXPECT_EQ(ReadBody(c), "only this");
    EXPECT_EQ(c.GetEntityState(), kEntityCut);
    EXPECT_TRUE(c.IsNotReusable());
}

// A kept connection that the server closed while idle is tried once more
// on a new one; a fresh connection, an answer already begun or a body that
// is gone are not.
TEST_F(HTTPclientTest, ResendOnlyOnReusedConnectionBeforeAnyAnswerByte) {
    struct Case {
        const char* name;
        bool secondFails;      // the server drops the second request unanswered
        bool partialAnswer;    // ... after sending part of a status line
        bool bodyResendable;
        bool wantSuccess;
        size_t wantRequests;
    };
    const Case cases[] = {
        {"idle close, no body", false, false, true, true, 3},
        {"idle close, body gone", false, false, false, false, 2},
        {"answer begun", true, true, true, false, 2},
    };
    for (const Case& k : cases) {
        TestOrigin origin([&](const std::string&, int n) {
            if (n == 0) return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            if (n == 1 && k.partialAnswer) return ClientReply("HTTP/1.1 2", true);
            return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        });
        GatewayRequestInfo req;
        PrepareRequest(req, origin.Port(), "/", kHttpPost);
        req.headers.contentLength = 4;
        Gateway gw;
        gw.body = "data";
        HTTPclient c(0, req, nullptr);
        c.SendRequest(req, gw);
        EXPECT_EQ(ReadBody(c), "ok");
        c.Reset();
        if (!k.partialAnswer) origin.CloseAll();  // the server drops the idle connection
        gw.resendable = k.bodyResendable;
        bool ok = true;
        try {
            c.SendRequest(req, gw);
            EXPECT_EQ(ReadBody(c), "again") << k.name;
        } catch (const FX_NetworkError&) {
            ok = false;
        }
        EXPECT_EQ(ok, k.wantSuccess) << k.name;
        // A request the server saw is never repeated, except after a close
        // that it saw before the request.
        size_t seen = origin.Requests().size();
        EXPECT_LE(seen, k.wantRequests) << k.name;
        if (k.wantSuccess) {
            EXPECT_EQ(seen, 2u) << k.name;
        }
    }
}

TEST_F(HTTPclientTest, FirstRequestOnFreshConnectionIsNotResent) {
    TestOrigin origin([](const std::string&, int) { return ClientReply("", true); });
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    EXPECT_THROW(c.SendRequest(req, gw), FX_NetworkError);
    EXPECT_EQ(origin.Requests().size(), 1u);
    EXPECT_EQ(origin.Connections(), 1);
}

TEST_F(HTTPclientTest, RefusedConnectFailsOnce) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    GatewayRequestInfo req;
    PrepareRequest(req, ntohs(sin.sin_port), "/");  // bound, not listening: refused
    EXPECT_THROW(HTTPclient(0, req, nullptr), FX_NetworkError);
    close(fd);
}

TEST_F(HTTPclientTest, LoopbackToOwnPortIsAnsweredLocally) {
    TestOrigin origin([](const std::string&, int) { return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    InstallConfig("HTTP_port " + std::to_string(origin.Port()) + "\n");
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    EXPECT_TRUE(c.IsLoopback());
    c.SendRequest(req, gw);
    EXPECT_EQ(c.GetStatus(), 204);
    EXPECT_STREQ(const_cast<FString&>(c.GetStatusMessage()).CStr(), "Loopback-requests forbidden");
    EXPECT_EQ(c.GetResponseVersion(), 256u);
    EXPECT_TRUE(c.IsNotReusable());
    EXPECT_TRUE(origin.Requests().empty());
}

TEST_F(HTTPclientTest, TimeoutsFromSettingsScaledByPercentage) {
    InstallConfig("serverConnect_Timeout 2000\nserverResponse_Timeout 0\n");
    TestOrigin origin([](const std::string&, int) { return ClientReply(""); });
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    HTTPclient c(0, req, nullptr);
    EXPECT_EQ(c.GetConnectTimeout(), 2000u);
    EXPECT_EQ(c.GetResponseTimeout(), HTTPclient::kDefaultResponseTimeout);
    EXPECT_EQ(c.GetPostTimeout(), HTTPclient::kDefaultPostTimeout);
}

u16 g_proxyPort = 0;
bool ProxyLookup(const char* entry, const FString& host, UpstreamProxyEntry* out) {
    if (strcmp(entry, "http") != 0 || host.Length() == 0) return false;
    out->host.SetCStr("127.0.0.1");
    out->port = g_proxyPort;
    out->user.SetCStr("Aladdin");
    out->password.SetCStr("open sesame");
    return true;
}

TEST_F(HTTPclientTest, ThroughUpstreamProxyWithCredentials) {
    TestOrigin proxy([](const std::string&, int) { return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia"); });
    g_proxyPort = proxy.Port();
    SetUpstreamProxyLookup(&ProxyLookup);
    GatewayRequestInfo req;
    PrepareRequest(req, 80, "/page?q=1");
    req.host.SetCStr("origin.invalid");  // never resolved: the proxy is asked
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    EXPECT_TRUE(c.IsUsingProxy());
    c.SendRequest(req, gw);
    EXPECT_EQ(ReadBody(c), "via");
    std::string sent = proxy.Requests().at(0);
    EXPECT_EQ(sent.rfind("GET HTTP://origin.invalid:80/page?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
    // The Base64 of "Aladdin:open sesame" as RFC 7617 gives it.
    EXPECT_NE(sent.find("\r\nProxy-Authorization: basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), std::string::npos) << sent;
}

// The service's own lookup: the proxy and its credentials come from the
// configuration's "internet/proxy" section.
TEST_F(HTTPclientTest, ThroughTheConfiguredUpstreamProxy) {
    TestOrigin proxy([](const std::string&, int) { return ClientReply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia"); });
    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, "<INTERNET>\n<PROXY>\nhttp_host 127.0.0.1\nhttp_port " + std::to_string(proxy.Port()) +
                               "\nauth_user Aladdin\nauth_pass open-sesame\n<excludedomains>\nexample.org\n"
                               "</excludedomains>\n</PROXY>\n</INTERNET>\n"));
    s->upstreamProxy.Load(s);
    ConfigSnapshot::SetCurrent(s);
    SetUpstreamProxyLookup(&LookupSnapshotUpstreamProxy);

    GatewayRequestInfo req;
    PrepareRequest(req, 80, "/page");
    req.host.SetCStr("origin.invalid");  // never resolved: the proxy is asked
    Gateway gw;
    HTTPclient c(0, req, nullptr);
    EXPECT_TRUE(c.IsUsingProxy());
    c.SendRequest(req, gw);
    EXPECT_EQ(ReadBody(c), "via");
    std::string sent = proxy.Requests().at(0);
    EXPECT_EQ(sent.find("GET "), 0u) << sent;
    EXPECT_NE(sent.find("://origin.invalid:80/page HTTP/1.1\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nProxy-Authorization: basic QWxhZGRpbjpvcGVuLXNlc2FtZQ==\r\n"), std::string::npos) << sent;
}

TEST_F(HTTPclientTest, InBandLines) {
    TestOrigin origin([](const std::string&, int) { return ClientReply(""); });
    GatewayRequestInfo req;
    PrepareRequest(req, origin.Port(), "/");
    HTTPclient c(0, req, nullptr);
    FString deny;
    deny.SetCStr("virus");
    SendIsaEndOfResponse(c, 123, deny);
    EXPECT_TRUE(deny.IsEmpty());
    SendIsaEndOfResponse(c, 7, deny);
    c.SendScanRequest();
    // The origin frames on the blank line: end the block so it records it.
    c.GetSocket().Write("\r\n", 2);
    for (int i = 0; i < 2000 && origin.Requests().empty(); ++i) usleep(5000);
    ASSERT_FALSE(origin.Requests().empty());
    EXPECT_EQ(origin.Requests()[0],
              "$ISAINFO end_of_response csent=123deny virus\r\n$ISAINFO end_of_response csent=7\r\n"
              "$ISAINFO scan_request\r\n\r\n");
}

TEST_F(HTTPclientTest, TunnelRequestWaitsForOtherSide) {
    FNetwork clientSide, serverSide;
    nettest::ConnectPair(clientSide, serverSide);
    GatewayRequestInfo req;
    PrepareRequest(req, 80, "/");
    HTTPclient c(kProtoHttp, req, nullptr, clientSide);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FNetwork other;
    other.AdoptDescriptor(pair[0]);
    ASSERT_TRUE(serverSide.Write("junk", 4));  // dropped by the wait
    std::string line;
    std::thread peer([&] {
        char b[64];
        while (line.find("\r\n") == std::string::npos) {
            u32 n = serverSide.Read(b, sizeof(b));
            line.append(b, n);
        }
        ASSERT_EQ(write(pair[1], "x", 1), 1);  // the other side speaks
    });
    c.GetSocket().SetReceiveTimeout(20000);
    char buf[2];
    u64 received = TunnelRequest(c, other, buf, sizeof(buf));
    peer.join();
    EXPECT_EQ(line, "$ISAINFO tunnel_request csent=0\r\n");
    EXPECT_LE(received, 4u);

    // Nothing on either side: the wait ends after the receive time-out.
    char drain[8];
    ASSERT_EQ(read(pair[0], drain, sizeof(drain)), 1);
    while (c.GetSocket().WaitReady(0, FNetwork::Direction::kRead) == FNetwork::kWaitReady) {
        if (c.GetSocket().Recv(drain, sizeof(drain), nullptr) <= 0) break;
    }
    c.GetSocket().SetReceiveTimeout(100);
    EXPECT_THROW(TunnelRequest(c, other, buf, sizeof(buf)), FX_NetworkError);
    close(pair[1]);
}

// A session asked to give way while it waits for the front end's tunnel
// answer stops at once instead of holding its worker for the receive
// time-out.
TEST_F(HTTPclientTest, TunnelRequestOfASessionAskedToEndStopsAtOnce) {
    FNetwork clientSide, serverSide;
    nettest::ConnectPair(clientSide, serverSide);
    GatewayRequestInfo req;
    PrepareRequest(req, 80, "/");
    HTTPclient c(kProtoHttp, req, nullptr, clientSide);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FNetwork other;
    other.AdoptDescriptor(pair[0]);
    c.GetSocket().SetReceiveTimeout(30000);

    SessionWake wake;
    SessionWake* const before = SessionWake::Install(&wake);
    std::thread asker([&] {
        // The request line is out: the session's next wait is the one for
        // the answer.
        std::string line;
        char b[64];
        while (line.find("\r\n") == std::string::npos) {
            u32 n = serverSide.Read(b, sizeof(b));
            line.append(b, n);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!wake.InWait() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        wake.Ask("gave way");
    });
    char buf[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TunnelRequest(c, other, buf, sizeof(buf)), FX_NetworkError);
    const auto took = std::chrono::steady_clock::now() - start;
    asker.join();
    SessionWake::Install(before);
    // Far below the 30 s receive time-out.
    EXPECT_LT(took, std::chrono::seconds(15));
    close(pair[1]);
}

}  // namespace
