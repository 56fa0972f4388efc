#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestOrigin.h"
#include "core/strings/WordPool.h"
#include "net/client/ClientSocketShare.h"
#include "config/ConfigSnapshot.h"
#include "service/upstream/HTTPclient.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/ProtoGW.h"
#include "service/stats/RuntimeStats.h"
#include "streams/CfgTreeSupport.h"
#include "streams/ffile/FLogFileRegistry.h"

namespace {

using nettest::OriginReply;
using nettest::TestOrigin;

OriginReply KeepAlive(const std::string&, int) {
    return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
}

void ProtoClientMgrPrepare(GatewayRequestInfo& r, u16 port, const char* user = "", const char* password = "") {
    r.method = kHttpGet;
    r.protocol = kProtoHttp;
    r.host.SetCStr("127.0.0.1");
    r.port = port;
    r.path.SetCStr("/");
    r.user.SetCStr(user);
    r.password.SetCStr(password);
}

// One whole request through the pool: get, send, read the body, release.
std::string Fetch(ProtoClientMgr& pool, const GatewayRequestInfo& req) {
    ProtoGW gw;
    ProtoClient* c = pool.getClient(req, nullptr, false);
    c->SendRequest(req, gw);
    std::string body;
    char buf[64];
    for (u32 n; (n = c->ReadEntity(buf, sizeof(buf))) != 0;) body.append(buf, n);
    pool.releaseClient(c, false);
    return body;
}

void ProtoClientMgrInstallConfig(const std::string& body) {
    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, "<http_proxy>\n" + body + "</http_proxy>\n"));
    ConfigSnapshot::SetCurrent(s);
}

class ProtoClientMgrTest : public ::testing::Test {
protected:
    void TearDown() override { ConfigSnapshot::SetCurrent(nullptr); }
};

TEST_F(ProtoClientMgrTest, HundredRequestsShareOneConnection) {
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, origin.Port());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Fetch(pool, req), "ok") << i;
    EXPECT_EQ(origin.Connections(), 1);
    SnmpInputs in;
    in.poolIdle = pool.GetPooled();
    in.poolMisses = pool.GetMisses();
    in.poolHits = pool.GetHits();
    FString out;
    RuntimeStats::WriteSnmpValues(out, in);
    std::string text(reinterpret_cast<const char*>(out.Data()), out.Length());
    EXPECT_NE(text.find("httpclient_idle 1\r\nhttpclient_stat_miss 1\r\nhttpclient_stat_hits 99\r\n"),
              std::string::npos)
        << text;
}

TEST_F(ProtoClientMgrTest, KeySeparatesUsersAndPasswords) {
    struct Case {
        const char* user;
        const char* password;
        bool reuses;  // the pooled client of ("joe", "secret") serves it
    };
    const Case cases[] = {
        {"joe", "secret", true},
        {"joe", "other", false},  // same user, another password
        {"ann", "secret", false},
        {"", "", false},
    };
    for (const Case& k : cases) {
        TestOrigin origin(KeepAlive);
        ProtoClientMgr pool;
        GatewayRequestInfo first, second;
        ProtoClientMgrPrepare(first, origin.Port(), "joe", "secret");
        ProtoClientMgrPrepare(second, origin.Port(), k.user, k.password);
        Fetch(pool, first);
        Fetch(pool, second);
        EXPECT_EQ(pool.GetHits(), k.reuses ? 1u : 0u) << k.user << ":" << k.password;
        EXPECT_EQ(origin.Connections(), k.reuses ? 1 : 2) << k.user << ":" << k.password;
    }
}

// A pooled connection the rules let lead anywhere serves no request that
// may not lead to this host: it may be a connection to this very host.
TEST_F(ProtoClientMgrTest, KeySeparatesTargetScopes) {
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    GatewayRequestInfo named, narrowed;
    ProtoClientMgrPrepare(named, origin.Port());
    ProtoClientMgrPrepare(narrowed, origin.Port());
    named.targetScope = TargetScope::kAny;
    narrowed.targetScope = TargetScope::kNotGatewayLocal;
    ASSERT_EQ(Fetch(pool, named), "ok");
    EXPECT_THROW(pool.getClient(narrowed, nullptr, false), FX_NetworkError);
    EXPECT_EQ(pool.GetHits(), 0u);
    EXPECT_EQ(Fetch(pool, named), "ok");
    EXPECT_EQ(pool.GetHits(), 1u);
    EXPECT_EQ(origin.Connections(), 1);
}

TEST_F(ProtoClientMgrTest, KeyHoldsDigestNotPassword) {
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, 8081, "joe", "secret");
    req.host.SetCStr("example.test");
    FString key;
    ProtoClientMgr::BuildKey(req, key);
    // sha256("secret"), as sha256sum gives it.
    EXPECT_STREQ(key.CStr(),
                 "HTTP://joe:2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b@example.test:8081");
    ProtoClientMgrPrepare(req, 80);
    req.host.SetCStr("example.test");
    ProtoClientMgr::BuildKey(req, key);
    EXPECT_STREQ(key.CStr(), "HTTP://anonymous@example.test:80");
}

// The debug log names the request and the idle check's client, never the
// password nor its digest.
TEST_F(ProtoClientMgrTest, DebugLogHoldsNoCredentials) {
    std::string dir = (std::filesystem::temp_directory_path() / ("protopool_" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    GetLogFileRegistry().Configure(1, dir.c_str(), 0);
    ProtoClientMgrInstallConfig("sessionIdle_Timeout 600000\n");
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, origin.Port(), "joe", "secret");
    EXPECT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(pool.maintainThread(), 0u);  // the idle check writes its line
    GetLogFileRegistry().Configure(0, dir.c_str(), 0);
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    std::filesystem::remove_all(dir);
    EXPECT_NE(all.find("req: HTTP://joe@127.0.0.1:" + std::to_string(origin.Port())), std::string::npos) << all;
    EXPECT_NE(all.find("ProtoClient-maintain: HTTP://joe@127.0.0.1:" + std::to_string(origin.Port())), std::string::npos)
        << all;
    EXPECT_EQ(all.find("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b"), std::string::npos) << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

TEST_F(ProtoClientMgrTest, ClosedClientsAreNotPooled) {
    TestOrigin origin([](const std::string&, int n) {
        if (n == 0) return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true};
        return KeepAlive("", n);
    });
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, origin.Port());
    EXPECT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(pool.GetPooled(), 0u);
    EXPECT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(pool.GetPooled(), 1u);
    // The server drops the pooled connection: getClient finds it dead and
    // opens a new one.
    origin.CloseAll();
    EXPECT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(pool.GetHits(), 0u);
    EXPECT_EQ(pool.GetMisses(), 3u);
    EXPECT_EQ(origin.Connections(), 3);
}

TEST_F(ProtoClientMgrTest, ConnectFailureIsWrapped) {
    ProtoClientMgr pool;
    // A port bound but not listening on 127.0.0.1 refuses the connect.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, ntohs(sin.sin_port));
    try {
        pool.getClient(req, nullptr, false);
        FAIL() << "no error";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(std::string(e.GetText()).rfind("Error connecting to host: ", 0), 0u) << e.GetText();
    }
    EXPECT_EQ(pool.GetMisses(), 0u);
    close(fd);
}

// The mail and news schemes pass the request decision but have no client:
// each is a network error for that request, never the end of the process.
// A kept client taken by another client's session counts against that
// client from then on: the client that opened it holds nothing once its
// session is gone (its place giving way would cut the other's transfer).
// A taker at its share is refused and the kept client closed; on a thread
// without a share the connection counts against no one.
TEST_F(ProtoClientMgrTest, AKeptClientCountsAgainstTheSessionThatTakesIt) {
    TestOrigin origin(KeepAlive);
    FairShares shares(16, 2);
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, origin.Port());
    ClientSocketShare opener, taker;
    opener.pool = taker.pool = &shares;
    FairShares::KeyOfIPv4(0x0a000001, opener.key);
    FairShares::KeyOfIPv4(0x0a000002, taker.key);

    ClientSocketShare::Install(&opener);
    ASSERT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(shares.CountOf(opener.key), 1u);
    ClientSocketShare::Install(&taker);
    ProtoClient* client = pool.getClient(req, nullptr, false);
    EXPECT_EQ(shares.CountOf(opener.key), 0u);
    EXPECT_EQ(shares.CountOf(taker.key), 1u);
    pool.releaseClient(client, false);

    // Back to the opener; then the taker holds its share (two places).
    ClientSocketShare::Install(&opener);
    ASSERT_EQ(Fetch(pool, req), "ok");
    EXPECT_EQ(shares.CountOf(opener.key), 1u);
    EXPECT_EQ(shares.CountOf(taker.key), 0u);
    SharePlace held[2];
    for (SharePlace& place : held) ASSERT_TRUE(FairShares::IsTaken(shares.Take(taker.key, &place)));
    ClientSocketShare::Install(&taker);
    try {
        pool.getClient(req, nullptr, false);
        ADD_FAILURE() << "a client at its share took a kept connection";
    } catch (const FX_NetworkError& e) {
        EXPECT_NE(std::string(e.GetText()).find(ClientSocketShare::RefusedText()), std::string::npos) << e.GetText();
    }
    EXPECT_EQ(shares.CountOf(opener.key), 0u);
    EXPECT_EQ(shares.CountOf(taker.key), 2u);
    EXPECT_EQ(pool.GetPooled(), 0u);
    for (SharePlace& place : held) shares.Give(&place);

    ClientSocketShare::Install(&opener);
    ASSERT_EQ(Fetch(pool, req), "ok");
    ClientSocketShare::Install(nullptr);
    client = pool.getClient(req, nullptr, false);
    EXPECT_EQ(shares.Count(), 0u);
    pool.releaseClient(client, false);
}

TEST_F(ProtoClientMgrTest, SchemesWithoutClientFailTheRequest) {
    ProtoClientMgr pool;
    for (const u32 protocol : {kProtoPop3, kProtoImap4, kProtoNntp, kProtoSmtp}) {
        GatewayRequestInfo req;
        ProtoClientMgrPrepare(req, 25);
        req.protocol = protocol;
        try {
            pool.getClient(req, nullptr, false);
            ADD_FAILURE() << "no error for protocol " << protocol;
        } catch (const FX_NetworkError& e) {
            EXPECT_NE(std::string(e.GetText()).find("Protocol not supported"), std::string::npos) << e.GetText();
        }
    }
}

TEST_F(ProtoClientMgrTest, IdleLimitTrimsBucketsAndMaintenanceDropsAll) {
    ProtoClientMgrInstallConfig("idleSessionLimit_HTTPclient 32\n");
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    // 40 clients held at once (different users), then all released.
    std::vector<ProtoClient*> held;
    std::vector<GatewayRequestInfo> reqs(40);
    for (int i = 0; i < 40; ++i) {
        ProtoClientMgrPrepare(reqs[i], origin.Port(), ("u" + std::to_string(i)).c_str());
        held.push_back(pool.getClient(reqs[i], nullptr, false));
    }
    for (ProtoClient* c : held) pool.releaseClient(c, false);
    // Past the limit each bucket keeps 32 * 0.9 / 16 = 1 client.
    EXPECT_LE(pool.GetPooled(), 32u);
    EXPECT_GE(pool.GetPooled(), 1u);
    // Without sessionIdle_Timeout the maintenance removes every pooled client.
    u32 before = pool.GetPooled();
    EXPECT_EQ(pool.maintainThread(), before);
    EXPECT_EQ(pool.GetPooled(), 0u);
}

TEST_F(ProtoClientMgrTest, MaintenanceKeepsFreshLiveClients) {
    ProtoClientMgrInstallConfig("sessionIdle_Timeout 600000\n");
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    GatewayRequestInfo a, b;
    ProtoClientMgrPrepare(a, origin.Port(), "a");
    ProtoClientMgrPrepare(b, origin.Port(), "b");
    Fetch(pool, a);
    Fetch(pool, b);
    EXPECT_EQ(pool.maintainThread(), 0u);
    EXPECT_EQ(pool.GetPooled(), 2u);
    origin.CloseAll();
    EXPECT_EQ(pool.maintainThread(), 2u);  // both servers closed: both dead
    EXPECT_EQ(pool.GetPooled(), 0u);
}

TEST_F(ProtoClientMgrTest, ConcurrentRequestsNeverShareAClient) {
    // Pooled clients are checked outside the bucket lock: a client handed to
    // two sessions at once would mix their answers or break the stream.
    TestOrigin origin(KeepAlive);
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    ProtoClientMgrPrepare(req, origin.Port());
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                if (Fetch(pool, req) == "ok") ++good[t];
            DestroyThreadStringPool();  // the job's end, as a session thread's
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << "thread " << t;
    EXPECT_EQ(pool.GetHits() + pool.GetMisses(), u64{kThreads} * kRounds);
    EXPECT_LE(origin.Connections(), kThreads) << "a connection per session at most";
    EXPECT_EQ(pool.GetPooled(), pool.GetMisses()) << "every client made came back to the pool";
}

}  // namespace
