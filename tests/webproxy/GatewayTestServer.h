#pragma once
// An HTTP gateway served through the real listener, dispatcher and thread
// manager on 127.0.0.1 for the tests of the gateway's own pages and of the
// front-end protocol: the configuration's "http_proxy" section, a stand-in
// request decision, the proxy log, and raw client sockets.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ClientReads.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "net/SocketTestUtil.h"
#include "service/listen/SocketHandler.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "service/threads/ThreadMgr.h"
#include "streams/CfgTreeSupport.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

namespace gatewaytest {

using Clock = std::chrono::steady_clock;

// One pool for the whole program (a started pool is never destroyed).
inline ThreadMgr& Pool() {
    static ThreadMgr* pool = [] {
        ThreadMgr* p = new ThreadMgr(300);
        p->Start();
        return p;
    }();
    return *pool;
}

inline void SessionJob(void* session, ThreadJob*, FEvent*) { SocketHandler::RunSessionJob(session); }

inline bool StartOnPool(AcceptedSession* session) {
    Pool().StartTask(SessionJob, session);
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

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class GatewayServer : public ::testing::Test {
protected:
    // The decision stage the test binds for its requests.
    virtual i32 (*Decision())(HTTPgw&, char*) = 0;

    void SetUp() override {
        char pattern[] = "/tmp/gwpages_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        g_zvlogProxy.Setup(0xFFFFFFFF, 0, (dir + "/proxy.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                           nullptr, 2000, 10000);
        Pool();
        g_listenHTTP.SetSessionEntry(HTTPgw::Session);
        g_httpRequestStages.decide = Decision();
        handler = new SocketHandler;
        SocketHandler::DispatchHooks hooks;
        hooks.startSession = StartOnPool;
        ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
    }
    void TearDown() override {
        Apply("", 0);
        EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
        delete handler;
        ConfigSnapshot::SetCurrent(nullptr);
        g_httpRequestStages.decide = nullptr;
        g_httpRequestStages.forwardAndScan = nullptr;
        g_zvlogProxy.CloseFile();
        std::filesystem::remove_all(dir);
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
    // One request on a new connection; everything until the gateway closes.
    std::string Exchange(const std::string& request) {
        const int fd = Connect();
        Send(fd, request);
        shutdown(fd, SHUT_WR);
        std::string all = webproxytest::ReadToEnd(fd);
        close(fd);
        return all;
    }
    std::string Log() {
        std::ifstream in(dir + "/proxy.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool WaitForLog(const std::string& what, int count = 1) {
        return WaitUntil([&] { return Count(Log(), what) >= count; });
    }

    std::string dir;
    u16 port = 0;
    SocketHandler* handler = nullptr;
};

}  // namespace gatewaytest
