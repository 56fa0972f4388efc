// The HTTP gateway's session served through the real listener, dispatcher
// and thread manager on 127.0.0.1: persistent and pipelined requests, the
// ways a connection ends (close result, soft shutdown, receive time-outs,
// overlong lines, malformed headers), the access-log lines and report
// events of its requests, its time-outs, and 2,000 connections at once.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "../reports/RingStore.h"
#include "ClientReads.h"
#include "access/build/ResponseTextSet.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "net/SocketTestUtil.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "net/tls/CCertificateStore.h"
#include "service/listen/AcceptedSession.h"
#include "service/listen/SocketHandler.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "service/stats/ConnectionStats.h"
#include "service/stats/RuntimeStats.h"
#include "service/threads/ThreadMgr.h"
#include "streams/CfgTreeSupport.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpRequestStages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr u32 kPoolIdleMs = 300;

// The pool is never destroyed once started (ThreadMgr's rule): one for the
// whole program, with a short idle time so that its workers end soon.
ThreadMgr& Pool() {
    static ThreadMgr* pool = [] {
        ThreadMgr* p = new ThreadMgr(kPoolIdleMs);
        p->Start();
        return p;
    }();
    return *pool;
}

void SessionJob(void* session, ThreadJob*, FEvent*) { SocketHandler::RunSessionJob(session); }

bool StartOnPool(AcceptedSession* session) {
    Pool().StartQueuedTask(SessionJob, session);
    return true;
}

template <typename F>
bool WaitUntil(F cond, int seconds = 20) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The stand-in decision of these tests: reads the header and answers a
// fixed page. "/close" ends the connection after the answer (result 3),
// "/body" also reads nothing of the body, which the loop then drops.
i32 FixedPageDecision(HTTPgw& gw, char* requestLine) {
    gw.ReadRequestHeader();
    const std::string line(requestLine);
    gw.requestLog.hostName.AssignCStr("www.example.test");
    gw.requestLog.SetResultText("fixed page");
    gw.requestLog.statusLine.AssignCStr("200 OK");
    const char page[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed";
    gw.WriteToClient(page, sizeof page - 1);
    return line.find(" /close ") != std::string::npos ? kRequestAnsweredClose : kRequestAnswered;
}

class HTTPgwTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/httpgw_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        g_zvlogProxy.Setup(0xFFFFFFFF, 0, (dir + "/proxy.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                           nullptr, 2000, 10000);
        g_zvlogGlobal.Setup(0xFFFFFFFF, 0, (dir + "/global.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                            nullptr, 2000, 10000);
        Pool();
        g_listenHTTP.SetSessionEntry(HTTPgw::Session);
        g_httpRequestStages.decide = FixedPageDecision;
        RegisterConsumer(&store->Ring().commit, &consumer);
        handler = new SocketHandler;
        SocketHandler::DispatchHooks hooks;
        hooks.startSession = StartOnPool;
        ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
    }
    void TearDown() override {
        Apply("", 0);
        // Every session has ended before the handler goes.
        EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; })) << Log("global.log");
        delete handler;
        ConfigSnapshot::SetCurrent(nullptr);
        g_httpRequestStages.decide = nullptr;
        Main::SetRunState(kRunNormal);
        RuntimeStats::SetPercentageTimeOut(100);
        g_zvlogProxy.CloseFile();
        g_zvlogGlobal.CloseFile();
        fs::remove_all(dir);
    }
    // Serves HTTP on a fresh port of 127.0.0.1 with extra keys of the
    // http_proxy section.
    void Serve(const std::string& keys = "") {
        port = nettest::UnusedPort();
        Apply("HTTP_addr 127.0.0.1\nHTTP_port " + std::to_string(port) + "\n" + keys, SVC_HTTP);
    }
    void Apply(const std::string& section, u32 mask) {
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, "<HTTP_PROXY>\n" + section + "</HTTP_PROXY>\n"));
        s->SetServiceMask(mask);
        ConfigSnapshot::SetCurrent(s);
        g_listenHTTP.Update();
    }
    int Connect() {
        const int fd = nettest::RawConnect(port);
        EXPECT_GE(fd, 0);
        timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    static void Send(int fd, const std::string& text) {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    static std::string ReadToEnd(int fd, int* error = nullptr) { return webproxytest::ReadToEnd(fd, error); }
    // Reads until text holds count copies of what.
    static std::string ReadCount(int fd, const std::string& what, int count) {
        std::string all;
        char buf[4096];
        while (Count(all, what) < count) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string Log(const char* name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Waits until the proxy log holds count lines with what.
    bool WaitForLog(const std::string& what, int count) {
        return WaitUntil([&] { return Count(Log("proxy.log"), what) >= count; });
    }
    // The hosts of the report events, once count have arrived (or 20 s
    // passed).
    std::vector<std::string> TakeHosts(size_t count) {
        std::vector<std::string> hosts;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (hosts.size() < count && Clock::now() < end) {
            ReportEvents::_Entry* e = TakeEvent(&store->Ring(), &consumer, 100);
            if (e == nullptr) continue;
            struct Sink : ReportEvents::EventSink {
                std::vector<std::string>* out;
                void StoreHttp(const ReportEvents::Entry::_HTTP& h) override { out->push_back(h.host ? h.host : ""); }
                void StoreSmtp(const ReportEvents::Entry::_SMTP&) override {}
            } sink;
            sink.out = &hosts;
            e->Store(sink);
        }
        return hosts;
    }

    std::string dir;
    u16 port = 0;
    SocketHandler* handler = nullptr;
    std::unique_ptr<RingStore> store = std::make_unique<RingStore>();
    ReportEvents::Consumer consumer;
};

// Two requests in one write are both answered; the connection stays open
// for a third; each request leaves its access-log line and report event.
TEST_F(HTTPgwTest, PipelinedRequestsAreAnsweredAndLogged) {
    Serve();
    const int fd = Connect();
    Send(fd, "GET http://user:secret@www.example.test/a HTTP/1.1\r\nHost: www.example.test\r\n\r\n"
             "GET /b HTTP/1.1\r\nHost: www.example.test\r\n\r\n");
    std::string answers = ReadCount(fd, "fixed", 2);
    EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 2) << answers;
    Send(fd, "GET /c HTTP/1.1\r\n\r\n");
    answers = ReadCount(fd, "fixed", 1);
    EXPECT_EQ(Count(answers, "fixed"), 1) << answers;
    close(fd);
    ASSERT_TRUE(WaitForLog("\"fixed page\" generated_message", 3)) << Log("proxy.log");
    const std::string log = Log("proxy.log");
    const std::string name = "tcp_server_http_" + std::to_string(port) + "_127.0.0.1[proxy] http 127.0.0.1 -=>\"-\" ";
    EXPECT_NE(log.find(name + "ALLOW(-) \"GET http://****@www.example.test/a HTTP/1.1\" \"200 OK\" "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // Each line counts its own request's bytes: the second request's 43.
    EXPECT_NE(log.find("\"GET /b HTTP/1.1\" \"200 OK\" 43 43 \"fixed page\""), std::string::npos) << log;
    EXPECT_EQ(TakeHosts(3), std::vector<std::string>(3, "www.example.test"));
}

TEST_F(HTTPgwTest, CloseResultEndsTheConnectionDespiteKeepAlive) {
    Serve();
    const int fd = Connect();
    Send(fd, "GET /close HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    // The unread second request may turn the close into a reset.
    int error = -1;
    const std::string all = ReadToEnd(fd, &error);
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << error;
    EXPECT_EQ(Count(all, "fixed"), 1) << all;
    close(fd);
}

// A soft shutdown ends a connection after its current request.
TEST_F(HTTPgwTest, SoftShutdownEndsTheConnectionAfterTheRequest) {
    Serve();
    Main::SetRunState(kRunDraining);
    const int fd = Connect();
    Send(fd, "GET /a HTTP/1.1\r\n\r\n");
    int error = -1;
    const std::string all = ReadToEnd(fd, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Count(all, "fixed"), 1) << all;
    close(fd);
}

// A client that sends nothing gets a reset after the protocol-detect
// time-out, one that stays idle after its request one after the
// session-idle time-out.
TEST_F(HTTPgwTest, ReceiveTimeOutsResetTheConnection) {
    Serve("protoDetect_Timeout 200\nsessionIdle_Timeout 300\n");
    for (bool sendRequest : {false, true}) {
        const int fd = Connect();
        const auto start = Clock::now();
        if (sendRequest) Send(fd, "GET /a HTTP/1.1\r\n\r\n");
        int error = -1;
        const std::string all = ReadToEnd(fd, &error);
        EXPECT_EQ(error, ECONNRESET) << "request sent: " << sendRequest;
        EXPECT_EQ(Count(all, "fixed"), sendRequest ? 1 : 0) << all;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
        close(fd);
    }
}

// Between requests an idle connection is parked in the listener's wait
// set: it holds no worker, the client's next request (after a pause) wakes
// it, and the idle time-out still resets it.
TEST_F(HTTPgwTest, IdleConnectionIsParkedResumedAndTimedOut) {
    // Each round waits for the pool's workers to end (their idle time)
    // while the connection's idle time runs: it must outlast a round on a
    // loaded machine.
    constexpr auto kIdle = std::chrono::milliseconds(6000);
    Serve("sessionIdle_Timeout " + std::to_string(kIdle.count()) + "\n");
    const int fd = Connect();
    Clock::time_point lastRequest;
    for (int round = 0; round < 3; ++round) {
        lastRequest = Clock::now();
        Send(fd, "GET /r" + std::to_string(round) + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(Count(ReadCount(fd, "fixed", 1), "fixed"), 1) << "round " << round;
        ASSERT_TRUE(WaitUntil([this] { return handler->GetParkedCount() == 1; })) << "round " << round;
        // Parked: the session still counts, but no worker waits for it.
        EXPECT_EQ(SocketHandler::GetRunningSessions(), 1u);
        EXPECT_TRUE(WaitUntil([] { return Pool().GetWorkerCount() == 0; })) << Pool().GetWorkerCount();
        EXPECT_EQ(ConnectionStats::Counters().httpIdle, 1u);
        ASSERT_EQ(handler->GetParkedCount(), 1u) << "reset before the next request, round " << round;
    }
    // The idle time runs from the park, which follows the last request.
    int error = -1;
    EXPECT_EQ(ReadToEnd(fd, &error), "");
    EXPECT_EQ(error, ECONNRESET);
    const auto waited = Clock::now() - lastRequest;
    EXPECT_GE(waited, kIdle - std::chrono::milliseconds(250));
    EXPECT_LT(waited, kIdle + std::chrono::seconds(20));
    EXPECT_EQ(handler->GetParkedCount(), 0u);
    close(fd);
    EXPECT_TRUE(WaitForLog("\"fixed page\" generated_message", 3)) << Log("proxy.log");
}

// Bytes of the next request read with the previous one are kept, wherever
// the cut falls: the session serves them without waiting for the client.
TEST_F(HTTPgwTest, PipelinedBytesSurviveTheIdleWait) {
    Serve();
    const std::pair<std::string, std::string> cuts[] = {
        {"GET /a HTTP/1.1\r\n\r\nGET /b HT", "TP/1.1\r\n\r\n"},
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n", "\r\n"},
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [first, rest] : cuts) {
        const int fd = Connect();
        Send(fd, first);
        std::string answers = ReadCount(fd, "fixed", 1);
        if (!rest.empty()) {
            // Give the session time to park (or to wait for the rest).
            WaitUntil([this] { return handler->GetParkedCount() == 1; }, 1);
            Send(fd, rest);
        }
        answers += ReadCount(fd, "fixed", 2 - Count(answers, "fixed"));
        EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 2) << first << "|" << rest;
        close(fd);
        EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    }
}

// The web API listener speaks TLS: its idle connection parks and resumes
// with its TLS session like a plain one. A request that lies decrypted in
// the TLS session already (a read smaller than its record left it there,
// where no wait on the descriptor sees it) is served at once, not after the
// idle time-out.
TEST_F(HTTPgwTest, TlsConnectionParksAndServesDecryptedBytesAtOnce) {
    fs::create_directories(dir + "/conf/certs");
    const u16 apiPort = nettest::UnusedPort();
    auto applyApi = [&](u32 mask) {
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, "<HTTP_PROXY>\nsessionIdle_Timeout 60000\n</HTTP_PROXY>\n<WEBAPI_SERVER>\n"
                               "WEBAPI_addr 127.0.0.1\nWEBAPI_port " +
                                   std::to_string(apiPort) + "\n</WEBAPI_SERVER>\n"));
        s->SetServiceMask(mask);
        s->certificates = new CCertificateStore;
        s->certificates->Load((dir + "/conf/").c_str());
        ConfigSnapshot::SetCurrent(s);
        g_listenWEBAPI.Update();
    };
    void (*const savedEntry)(AcceptedSession*) = g_listenWEBAPI.GetEntry().session;
    g_listenWEBAPI.SetSessionEntry(HTTPgw::Session);
    applyApi(0x80);
    port = apiPort;
    const int fd = Connect();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    auto write = [&](const std::string& text) {
        ASSERT_EQ(SSL_write(ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    };
    auto readAnswers = [&](int count) {
        std::string all;
        char buf[4096];
        while (Count(all, "fixed") < count) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return Count(all, "fixed");
    };
    write("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readAnswers(1), 1);
    ASSERT_TRUE(WaitUntil([this] { return handler->GetParkedCount() == 1; }));
    write("GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readAnswers(1), 1);
    ASSERT_TRUE(WaitUntil([this] { return handler->GetParkedCount() == 1; }));
    // Each record is one read: the first fills the front of the empty line
    // buffer, the second the rest of it exactly with the header block's end,
    // so that the request after it stays in the TLS session.
    const std::string head = "GET /c HTTP/1.1\r\nX-Pad: ";
    const std::string next = "GET /d HTTP/1.1\r\n\r\n";
    write(head);
    write(std::string(16384 - head.size() - 4, 'p') + "\r\n\r\n" + next);
    EXPECT_EQ(readAnswers(2), 2);
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    applyApi(0);
    g_listenWEBAPI.SetSessionEntry(savedEntry);
}

// A parked connection ends when the listener stops (the service ends).
TEST_F(HTTPgwTest, StoppingListenerEndsParkedConnections) {
    Serve();
    const int fd = Connect();
    Send(fd, "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Count(ReadCount(fd, "fixed", 1), "fixed"), 1);
    ASSERT_TRUE(WaitUntil([this] { return handler->GetParkedCount() == 1; }));
    Apply("", 0);
    delete handler;
    handler = nullptr;
    EXPECT_EQ(SocketHandler::GetRunningSessions(), 0u);
    int error = -1;
    EXPECT_EQ(ReadToEnd(fd, &error), "");
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << error;
    close(fd);
    handler = new SocketHandler;
    SocketHandler::DispatchHooks hooks;
    hooks.startSession = StartOnPool;
    ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
}

// A request line or header line longer than the line buffer ends the
// connection without an answer.
TEST_F(HTTPgwTest, OverlongLinesEndTheConnectionWithoutAnswer) {
    Serve();
    for (const std::string& text : {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
                                    "GET / HTTP/1.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n"}) {
        const int fd = Connect();
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        int error = -1;
        EXPECT_EQ(ReadToEnd(fd, &error), "");
        close(fd);
    }
}

// Header blocks past the size cap are answered 431, a contradictory
// Content-Length 400; the connection then ends, and the line is logged.
TEST_F(HTTPgwTest, MalformedHeaderBlocksAreAnsweredAndEndTheConnection) {
    Serve();
    std::string many = "GET /many HTTP/1.1\r\n";
    // Past the 64 KiB of a header block: the line count alone is no cap.
    for (int i = 0; i < 700; ++i) many += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    many += "\r\n";
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {many, "HTTP/1.1 431 "},
        {"POST /cl HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        Send(fd, c.request);
        int error = -1;
        const std::string all = ReadToEnd(fd, &error);
        EXPECT_EQ(all.rfind(c.status, 0), 0u) << all;
        // What the gateway left unread may turn its close into a reset.
        EXPECT_TRUE(error == 0 || error == ECONNRESET) << error;
        close(fd);
    }
    EXPECT_TRUE(WaitForLog("\"GET /many HTTP/1.1\" \"431 Request Header Fields Too Large\"", 1)) << Log("proxy.log");
}

// A body the decision did not read is dropped, so the next request on the
// connection is read from the right place.
TEST_F(HTTPgwTest, UnreadRequestBodyIsDiscarded) {
    Serve();
    const int fd = Connect();
    Send(fd, "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\nGET /x HTTPGET /b HTTP/1.1\r\n\r\n");
    const std::string all = ReadCount(fd, "fixed", 2);
    EXPECT_EQ(Count(all, "fixed"), 2) << all;
    close(fd);
    ASSERT_TRUE(WaitForLog("\"GET /b HTTP/1.1\"", 1)) << Log("proxy.log");
    EXPECT_EQ(Log("proxy.log").find("GET /x"), std::string::npos);
}

// A chunked body is dropped chunk by chunk with its trailer; a body whose
// framing cannot be trusted is answered 400 and ends the connection, so that
// none of it is read as a request.
TEST_F(HTTPgwTest, ChunkedRequestBodyIsDiscardedOrRefused) {
    Serve();
    {
        const int fd = Connect();
        Send(fd, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5;name=value\r\nGET /\r\n1A\r\nGET /x HTTP/1.1\r\n\r\n123456\r\n0\r\nX-Trailer: GET /y\r\n\r\n"
                 "GET /b HTTP/1.1\r\n\r\n");
        const std::string all = ReadCount(fd, "fixed", 2);
        EXPECT_EQ(Count(all, "fixed"), 2) << all;
        close(fd);
        ASSERT_TRUE(WaitForLog("\"GET /b HTTP/1.1\"", 1)) << Log("proxy.log");
        EXPECT_EQ(Log("proxy.log").find("GET /x"), std::string::npos);
        EXPECT_EQ(Log("proxy.log").find("GET /y"), std::string::npos);
    }
    struct Case {
        const char* name;
        const char* request;
    };
    const Case cases[] = {
        {"size without digits", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nGET /z HTTP/1.1\r\n\r\n"},
        {"size past 2^60", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
        {"data longer than its size", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"},
        {"other coding", "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\nGET /z HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        Send(fd, c.request);
        int error = -1;
        const std::string all = ReadToEnd(fd, &error);
        // The decision's page, then the 400 for the body; nothing for /z.
        EXPECT_EQ(Count(all, "fixed"), 1) << c.name << "\n" << all;
        EXPECT_NE(all.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << c.name << "\n" << all;
        EXPECT_TRUE(error == 0 || error == ECONNRESET) << c.name << " " << error;
        close(fd);
    }
    EXPECT_EQ(Log("proxy.log").find("GET /z"), std::string::npos);
}

TEST_F(HTTPgwTest, WithoutADecisionRequestsAreRefused) {
    g_httpRequestStages.decide = nullptr;
    Serve();
    const int fd = Connect();
    Send(fd, "GET /a HTTP/1.1\r\n\r\n");
    const std::string all = ReadToEnd(fd);
    EXPECT_EQ(all.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << all;
    close(fd);
}

// 2,000 clients at once are all served; afterwards the connection counters
// are back at zero and the pool's workers end again.
TEST_F(HTTPgwTest, TwoThousandConcurrentConnections) {
    constexpr int kClients = 2000;
    // Each session holds its socket (and, while not parked, two wait
    // instances); each client its socket.
    constexpr rlim_t kDescriptors = 6 * kClients + 500;
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kDescriptors) {
        rlimit raised = {kDescriptors, std::max(limit.rlim_max, kDescriptors)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_max = limit.rlim_max;
            raised.rlim_cur = std::min(kDescriptors, limit.rlim_max);
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < kDescriptors) GTEST_SKIP() << "descriptor limit " << raised.rlim_cur;
    }
    Serve();
    ASSERT_TRUE(WaitUntil([] { return Pool().GetWorkerCount() <= 1; }));
    const u32 idleWorkers = Pool().GetWorkerCount();
    const auto start = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = Connect();
        ASSERT_GE(fd, 0) << "client " << i;
        Send(fd, "GET /a HTTP/1.1\r\n\r\n");
        fds.push_back(fd);
    }
    int answered = 0;
    for (int fd : fds) {
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("fixed") != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, kClients);
    // Every session is in its idle wait at the same time, parked: the
    // workers that served them end (the pool keeps few idle ones).
    EXPECT_TRUE(WaitUntil([] { return ConnectionStats::Counters().httpIdle == static_cast<u32>(kClients); }, 60))
        << ConnectionStats::Counters().httpIdle;
    EXPECT_TRUE(WaitUntil([this] { return handler->GetParkedCount() == static_cast<u32>(kClients); }, 60))
        << handler->GetParkedCount();
    EXPECT_TRUE(WaitUntil([] { return Pool().GetWorkerCount() <= 16; }, 60)) << Pool().GetWorkerCount();
    for (int fd : fds) close(fd);
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }, 60));
    const ConnectionCounters& counters = ConnectionStats::Counters();
    EXPECT_TRUE(WaitUntil([&] { return counters.httpIdle + counters.httpActive + counters.httpTunnels == 0; }));
    const auto served = Clock::now() - start;
    EXPECT_TRUE(WaitUntil([&] { return Pool().GetWorkerCount() <= idleWorkers; }))
        << Pool().GetWorkerCount() << " workers, idle " << idleWorkers;
    std::printf("[ measured ] %d connections served and closed in %lld ms\n", kClients,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));
}

// The time-outs: configured keys win when not 0, scaled by the current
// time-out percentage.
TEST(HTTPgwTimeouts, KeysDefaultsAndPercentage) {
    struct Case {
        const char* keys;
        i32 percentage;
        u32 want[HTTPgw::kTimeouts];
    };
    const Case cases[] = {
        {"", 100, {120000, 300000, 120000, 30000, 30000}},
        {"sessionActive_Timeout 0\n", 100, {120000, 300000, 120000, 30000, 30000}},
        {"", 50, {60000, 150000, 60000, 15000, 15000}},
        {"protoDetect_Timeout 4000\nrequestHeader_Timeout 5000\n", 100, {120000, 300000, 120000, 4000, 5000}},
        {"tunnelIdle_Timeout 1000\nsessionIdle_Timeout 2000\nsessionActive_Timeout 3000\n", 20,
         {200, 400, 600, 6000, 6000}},
    };
    int fds[2];
    for (const Case& c : cases) {
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, std::string("<http_proxy>\n") + c.keys + "</http_proxy>\n"));
        ConfigSnapshot::SetCurrent(s);
        RuntimeStats::SetPercentageTimeOut(c.percentage);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        AcceptedSession* session = new AcceptedSession;
        session->socket.AdoptDescriptor(fds[0]);
        auto* connection = new HTTPgw::connection(session);
        auto* gw = new HTTPgw(connection, false);
        for (u32 i = 0; i < HTTPgw::kTimeouts; ++i)
            EXPECT_EQ(gw->GetTimeout(static_cast<HTTPgw::Timeout>(i)), c.want[i]) << c.keys << " % " << c.percentage
                                                                                    << " timeout " << i;
        // The front end's defaults replace the standard ones.
        if (c.keys[0] == 0 && c.percentage == 100) {
            gw->ComputeTimeouts(HTTPgw::kFrontEndTimeouts);
            EXPECT_EQ(gw->GetTimeout(HTTPgw::kSessionIdle), 1800000u);
            EXPECT_EQ(gw->GetTimeout(HTTPgw::kProtocolDetect), 30000u);
        }
        delete gw;
        delete connection;
        close(fds[1]);
    }
    RuntimeStats::SetPercentageTimeOut(100);
    ConfigSnapshot::SetCurrent(nullptr);
}

// The gateway's own pages are rendered whole, body and all: answering HEAD,
// the page ends the connection, so that the client never reads its body as
// the next answer; answering GET, the connection stays.
TEST(HTTPgwSendResponse, PageAnsweringHeadEndsTheConnection) {
    for (const u32 method : {static_cast<u32>(kHttpGet), static_cast<u32>(kHttpHead)}) {
        const bool head = method == kHttpHead;
        SCOPED_TRACE(head ? "HEAD" : "GET");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        AcceptedSession* session = new AcceptedSession;
        session->socket.AdoptDescriptor(fds[0]);
        auto* connection = new HTTPgw::connection(session);
        auto* gw = new HTTPgw(connection, false);
        gw->request.method = method;
        HTTPresponse* page = gw->TemplatePage(kRespGeneric);
        EXPECT_EQ(gw->SendResponse(page), 0);
        delete page;
        EXPECT_EQ(gw->closeAfterRequest, head ? 1u : 0u);
        delete gw;
        delete connection;  // closes fds[0]
        std::string received;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
        close(fds[1]);
        EXPECT_EQ(received.rfind("HTTP/1.1 403", 0), 0u) << received;
        EXPECT_NE(received.find(head ? "\r\nConnection: Close\r\n" : "\r\nConnection: Keep-Alive\r\n"),
                  std::string::npos)
            << received;
    }
}

}  // namespace
