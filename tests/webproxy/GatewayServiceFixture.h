#pragma once
// A running HTTP gateway for end-to-end tests: the real listener,
// dispatcher and a thread pool on 127.0.0.1, a configuration made of an
// "http_proxy" section and an access section, the proxy log, the global
// log and the gateway's debug log ("gw") in a temporary directory. The
// request stages are the test's own.

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../access/AccessTestSupport.h"
#include "ClientReads.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "net/SocketTestUtil.h"
#include "service/listen/SocketHandler.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "service/stats/RuntimeStats.h"
#include "service/threads/ThreadMgr.h"
#include "streams/CfgTreeSupport.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

namespace gatewaytest {

using Clock = std::chrono::steady_clock;

template <typename F>
bool WaitUntil(F cond, int seconds = 20) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One pool for the whole program, with a short idle time (a started pool is
// never destroyed).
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

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A peer that serves one connection on address:port (host order; port 0:
// a free one). With a greeting it speaks first. Then it echoes what it
// receives; as an HTTP origin it records the request instead and answers
// its header block with a 6-byte body "origin".
class OneConnectionPeer {
public:
    OneConnectionPeer(u32 address, u16 listenPort, bool httpOrigin = false, const std::string& greeting = "")
        : m_http(httpOrigin), m_greeting(greeting) {
        m_listener.Listen(address, listenPort);
        port = m_listener.GetLocal().GetPort();
        m_thread = std::thread([this] { Serve(); });
    }
    ~OneConnectionPeer() {
        if (!m_accepted.load()) {
            // Unblocks an accept that never came.
            FNetwork poke;
            try {
                poke.ConnectAddress(m_listener.GetLocal(), nullptr, false);
            } catch (const FX_NetworkError&) {
            }
        }
        m_thread.join();
    }
    u16 port = 0;
    std::string request;  // what an HTTP origin received
    std::string peer;     // the address the connection came from

private:
    void Serve() {
        FNetwork conn;
        try {
            m_listener.Accept(conn, 30000);
            m_accepted = true;
            peer = conn.GetPeer().ToString().CStr();
            conn.SetReceiveTimeout(30000);
            if (!m_greeting.empty()) conn.Write(m_greeting.data(), static_cast<u32>(m_greeting.size()));
            char buf[4096];
            for (;;) {
                const u32 n = conn.Read(buf, sizeof buf);
                if (!m_http) {
                    if (!conn.Write(buf, n)) break;
                    continue;
                }
                request.append(buf, n);
                if (request.find("\r\n\r\n") == std::string::npos) continue;
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin";
                conn.Write(answer, sizeof answer - 1);
            }
        } catch (const FX_NetworkError&) {
        }
    }
    bool m_http;
    std::string m_greeting;
    FNetwork m_listener;
    std::thread m_thread;
    std::atomic<bool> m_accepted{false};
};

class GatewayService : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gwservice_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        g_zvlogProxy.Setup(0xFFFFFFFF, 0, (dir + "/proxy.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                           nullptr, 2000, 10000);
        g_zvlogGlobal.Setup(0xFFFFFFFF, 0, (dir + "/global.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                            nullptr, 2000, 10000);
        GetLogFileRegistry().Configure(1, (dir + "/debug").c_str(), 0);
        Pool();
        g_listenHTTP.SetSessionEntry(HTTPgw::Session);
        handler = new SocketHandler;
        SocketHandler::DispatchHooks hooks;
        hooks.startSession = StartOnPool;
        ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
    }
    void TearDown() override {
        StopListening();
        EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; })) << GwLog();
        delete handler;
        ConfigSnapshot::SetCurrent(nullptr);
        graph.reset();
        g_httpRequestStages.decide = nullptr;
        g_httpRequestStages.forwardAndScan = nullptr;
        Main::SetRunState(kRunNormal);
        RuntimeStats::SetPercentageTimeOut(100);
        GetLogFileRegistry().Configure(0, (dir + "/debug").c_str(), 0);
        g_zvlogProxy.CloseFile();
        g_zvlogGlobal.CloseFile();
        std::filesystem::remove_all(dir);
    }

    // Serves HTTP on address:port (a fresh port of 127.0.0.1 by default)
    // with extra keys of the http_proxy section and the access section.
    void Serve(const std::string& access, const std::string& keys = "", const char* address = "127.0.0.1",
               u16 fixedPort = 0) {
        port = fixedPort != 0 ? fixedPort : nettest::UnusedPort();
        const std::string text = "<HTTP_PROXY>\nHTTP_addr " + std::string(address) + "\nHTTP_port " +
                                 std::to_string(port) + "\n" + keys + "</HTTP_PROXY>\n<ACCESS>\n" + access +
                                 "</ACCESS>\n";
        graph = std::make_unique<acltest::Graph>(text, true);
        ASSERT_TRUE(graph->ok) << graph->error;
        graph->snapshot->SetServiceMask(SVC_HTTP);
        graph->Install();
        g_listenHTTP.Update();
    }
    void StopListening() {
        ConfigSnapshot* s = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(s, "<HTTP_PROXY>\n</HTTP_PROXY>\n"));
        s->SetServiceMask(0);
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
    // Reads until text holds what (or the peer ends, or 20 s pass).
    static std::string ReadUntil(int fd, const std::string& what, std::string all = "") {
        char buf[4096];
        while (all.find(what) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    static std::string ReadToEnd(int fd, int* error = nullptr) { return webproxytest::ReadToEnd(fd, error); }

    std::string Read(const std::string& path) const {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string ProxyLog() const { return Read(dir + "/proxy.log"); }
    // The gateway's debug lines (the dated "gw" file of the debug directory).
    std::string GwLog() const {
        std::string all;
        if (DIR* d = opendir((dir + "/debug").c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 6 && name.compare(name.size() - 6, 6, "gw.log") == 0)
                    all += Read(dir + "/debug/" + name);
            }
            closedir(d);
        }
        return all;
    }
    bool WaitForGwLog(const std::string& what, int count = 1) {
        return WaitUntil([&] { return Count(GwLog(), what) >= count; });
    }
    bool WaitForProxyLog(const std::string& what, int count = 1) {
        return WaitUntil([&] { return Count(ProxyLog(), what) >= count; });
    }

    std::string dir;
    u16 port = 0;
    SocketHandler* handler = nullptr;
    std::unique_ptr<acltest::Graph> graph;

};

}  // namespace gatewaytest
