#include "service/listen/SocketHandler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "SanitizerTypeCheck.h"
#include "SessionThreads.h"
#include "net/SocketTestUtil.h"
#include "net/httpproto/HeaderEnd.h"
#include "net/socket/NetEnvironment.h"
#include "support/BoundConnect.h"
#include "support/TraceSelf.h"
#include "core/sync/FEvent.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "streams/CfgTreeSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using nettest::kLoopback;

// Waits up to 10 s for cond.
template <typename F>
bool WaitFor(F cond) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

u16 FreePort() { return nettest::UnusedPort(); }
int Connect(u16 port) { return nettest::RawConnect(port); }

// What the test session saw, and a gate that holds sessions while closed.
struct Sessions {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    bool gateOpen = true;
    int passes = 0;  // sessions that may go through a closed gate
    u32 lastPeer = 0;
    bool lastCounted = false;
    bool lastHadRecord = false;
};
Sessions g_sessions;

// The session threads change these fields under the lock: the test reads
// and writes them under it as well.
template <typename F>
auto Locked(F read) {
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    return read();
}
int Started() { return Locked([] { return g_sessions.started; }); }
int Ended() { return Locked([] { return g_sessions.ended; }); }
void SetGate(bool open) {
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    g_sessions.gateOpen = open;
    g_sessions.changed.notify_all();
}
// Lets n sessions through the closed gate.
void LetThrough(int n) {
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    g_sessions.passes += n;
    g_sessions.changed.notify_all();
}

// A session entry: greets the client, waits for the gate, then ends the
// session the way a gateway does (hand back the client record, free it).
void TestSession(AcceptedSession* session) {
    {
        std::unique_lock<std::mutex> lock(g_sessions.mutex);
        ++g_sessions.started;
        g_sessions.lastPeer = session->socket.GetPeer().GetIPv4();
        g_sessions.lastCounted = session->counted != 0;
        g_sessions.lastHadRecord = session->clientRecord != nullptr &&
                                   session->clientRecord->address == session->socket.GetPeer().GetIPv4();
        g_sessions.changed.notify_all();
    }
    session->socket.Write("hello", 5);
    {
        std::unique_lock<std::mutex> lock(g_sessions.mutex);
        g_sessions.changed.wait(lock, [] { return g_sessions.gateOpen || g_sessions.passes > 0; });
        if (!g_sessions.gateOpen) --g_sessions.passes;
    }
    SocketHandler::DropSession(session);
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    ++g_sessions.ended;
    g_sessions.changed.notify_all();
}


// A session entry that echoes the client's first message and counts itself.
void EchoSession(AcceptedSession* session) {
    {
        std::unique_lock<std::mutex> lock(g_sessions.mutex);
        ++g_sessions.started;
    }
    try {
        char buf[32];
        u32 n = session->socket.Read(buf, sizeof(buf));
        if (n > 0) session->socket.Write(buf, n);
    } catch (const FX_NetworkError&) {
    }
    SocketHandler::DropSession(session);
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    ++g_sessions.ended;
    g_sessions.changed.notify_all();
}

// Reads what the session sends before it closes; false when nothing comes
// within 10 s.
bool ReadUntilClosed(int fd, std::string& got) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buf[64];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) != 0;) {
        if (n < 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

u32 g_retries = 0;
void CountRetry(Module*, u32 seconds) {
    if (seconds == 1) ++g_retries;
}
u32 g_seconds = 1000;
u32 TestSeconds() { return g_seconds; }

class SocketHandlerTest : public ::testing::Test {
protected:
    void RunOutOfDescriptors();
    // Starts the threads with the counting start hook (counts at zero) and
    // the HTTP listener on a free port with admit, whose waits last waitMs.
    u16 StartAdmitting(FEvent* engine, Admission (*admit)(AcceptedSession*), u32 waitMs = 0);
    void SetUp() override {
        char pattern[] = "/tmp/sockhandler_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/global.log";
        g_zvlogGlobal.Setup(0xFFFFFFFF, 0, logPath_.c_str(), 1 << 20, nullptr, nullptr, 0, nullptr, nullptr, 2000,
                            10000);
        g_listenHTTP.SetSessionEntry(TestSession);
        g_listenWEBAPI.SetSessionEntry(TestSession);
        {
            std::unique_lock<std::mutex> lock(g_sessions.mutex);
            g_sessions.started = g_sessions.ended = 0;
            g_sessions.gateOpen = true;
            g_sessions.passes = 0;
        }
        SocketHandler::instance::SetRetryScheduler(CountRetry);
        SocketHandler::instance::SetSecondsClock(TestSeconds);
        handler_ = new SocketHandler;
    }
    void TearDown() override {
        Apply("", 0);  // every listener closes
        {
            std::unique_lock<std::mutex> lock(g_sessions.mutex);
            g_sessions.gateOpen = true;
            g_sessions.changed.notify_all();
            EXPECT_TRUE(g_sessions.changed.wait_for(lock, std::chrono::seconds(10),
                                                    [] { return g_sessions.ended == g_sessions.started; }));
        }
        delete handler_;
        handler_ = nullptr;
        ConfigSnapshot::SetCurrent(nullptr);
        SocketHandler::instance::SetRetryScheduler(nullptr);
        SocketHandler::instance::SetSecondsClock(nullptr);
        g_zvlogGlobal.CloseFile();
        fs::remove_all(dir_);
    }

    // Installs a snapshot of the HTTP section text and applies it. The web
    // API listens nowhere.
    void Apply(const std::string& httpSection, u32 mask, u16 webApiPort = 0) {
        ConfigSnapshot* s = new ConfigSnapshot();
        std::string text = "<HTTP_PROXY>\n" + httpSection + "</HTTP_PROXY>\n<WEBAPI_SERVER>\nWEBAPI_addr 127.0.0.1\nWEBAPI_port " +
                           std::to_string(webApiPort) + "\n</WEBAPI_SERVER>\n";
        EXPECT_TRUE(LoadCfg(s, text));
        s->SetServiceMask(mask);
        ConfigSnapshot::SetCurrent(s);
        // The instances' apply operation directly: a handler made after an
        // earlier one was destroyed (tests in one process) is not linked to
        // them as their "sockets" module.
        g_listenHTTP.Update();
        g_listenWEBAPI.Update();
    }
    static std::string Port(u16 port) { return "HTTP_addr 127.0.0.1\nHTTP_port " + std::to_string(port) + "\n"; }

    std::string Log() {
        std::ifstream in(logPath_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    bool Refused(u16 port) {
        int fd = Connect(port);
        if (fd >= 0) close(fd);
        return fd < 0;
    }

    std::string dir_, logPath_;
    SocketHandler* handler_ = nullptr;
};

TEST_F(SocketHandlerTest, ConnectionWaitsForTheEngineThenRunsItsSession) {
    FEvent engine(1);
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    handler_->Update();
    std::string log = Log();
    EXPECT_EQ(Count(log, "Setup listening-sockets"), 1);
    EXPECT_EQ(Count(log, "Service HTTP listening on 127.0.0.1:" + std::to_string(port)), 1) << log;

    int fd = -1;
    ASSERT_TRUE(WaitFor([&] { return (fd = Connect(port)) >= 0; }));
    // Accepted and queued, but not served before the engine is loaded.
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Started(), 0);

    engine.Set();
    char buf[8] = {};
    ASSERT_EQ(recv(fd, buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "hello");
    close(fd);
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));
    EXPECT_EQ(Locked([] { return g_sessions.lastPeer; }), kLoopback);
    EXPECT_TRUE(Locked([] { return g_sessions.lastCounted; }));
    EXPECT_TRUE(Locked([] { return g_sessions.lastHadRecord; }));
    EXPECT_TRUE(WaitFor([] { return SocketHandler::GetRunningSessions() == 0; }));

    // A second apply does not log the set-up again, and the instances it
    // notifies keep their listener.
    handler_->Update();
    EXPECT_EQ(Count(Log(), "Service HTTP listening on"), 1);
    EXPECT_EQ(Count(Log(), "Setup listening-sockets"), 1);
    // The set-up takes the session limit from http_proxy/threads_limit.
    EXPECT_EQ(handler_->GetSessionLimit(), SocketHandler::kDefaultSessionLimit);
    ConfigSnapshot* limited = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(limited, "<http_proxy>\nthreads_limit 7\n</http_proxy>\n"));
    ConfigSnapshot::SetCurrent(limited);
    handler_->Update();
    EXPECT_EQ(handler_->GetSessionLimit(), 7u);
}

TEST_F(SocketHandlerTest, ReapplyKeepsOpenSocketsAndClosesOnlyRemovedPorts) {
    u16 a = FreePort(), b = FreePort();
    ASSERT_NE(a, b);
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    std::string both = Port(a) + "HTTP_alternate_ports " + std::to_string(b) + "\n";
    Apply(both, SVC_HTTP);
    const SocketHandler::ListenerSocket* first = g_listenHTTP.GetListeners();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    i32 fdA = first->socket.GetDescriptor();
    EXPECT_EQ(first->port, a);
    EXPECT_EQ(first->next->port, b);

    Apply(both, SVC_HTTP);  // unchanged: no close and reopen
    EXPECT_EQ(g_listenHTTP.GetListeners(), first);
    EXPECT_EQ(g_listenHTTP.GetListeners()->socket.GetDescriptor(), fdA);
    EXPECT_EQ(Count(Log(), "listening on 127.0.0.1:" + std::to_string(a)), 1);

    Apply(Port(a), SVC_HTTP);  // port b dropped
    std::string log = Log();
    EXPECT_EQ(Count(log, "Service HTTP no longer listening on 127.0.0.1:" + std::to_string(b)), 1) << log;
    EXPECT_EQ(Count(log, "no longer listening on 127.0.0.1:" + std::to_string(a)), 0);
    EXPECT_TRUE(WaitFor([&] { return Refused(b); }));
    int fd = Connect(a);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(recv(fd, buf, 5, MSG_WAITALL), 5);
    close(fd);

    Apply(Port(a), 0);  // the service switched off
    EXPECT_EQ(Count(Log(), "Service HTTP no longer listening on 127.0.0.1:" + std::to_string(a)), 1);
    EXPECT_EQ(g_listenHTTP.GetListeners(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return Refused(a); }));
}

// A transparent socket binds an address that is not this host's: the log
// says that only redirected connections arrive there, and says nothing of
// the host's own or loopback addresses.
TEST_F(SocketHandlerTest, ListeningOnAnAddressNotOfThisHostIsNamed) {
    const i32 tproxy = GetTproxyVersion();
    SetTproxyVersion(kTproxyTransparent);
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    const u16 port = FreePort();
    // 192.0.2.1 is for documentation: no host has it.
    Apply("HTTP_addr 192.0.2.1\nHTTP_port " + std::to_string(port) + "\n", SVC_HTTP);
    std::string log = Log();
    SetTproxyVersion(tproxy);
    if (log.find("Service HTTP listening on 192.0.2.1:") == std::string::npos)
        GTEST_SKIP() << "transparent sockets cannot be bound here\n" << log;
    EXPECT_EQ(Count(log, "Service HTTP: 192.0.2.1 is not an address of this host - only connections redirected "
                         "to it arrive"),
              1)
        << log;
    Apply(Port(port) + "HTTP_alternate_ports 127.0.0.2:" + std::to_string(port) + "\n", SVC_HTTP);
    log = Log();
    EXPECT_EQ(Count(log, "Service HTTP listening on 127.0.0.1:" + std::to_string(port)), 1) << log;
    EXPECT_EQ(Count(log, "is not an address of this host"), 1) << log;
}

// A listener whose service has no session entry yet (the web API before it
// exists) stays closed; it opens once the entry is there.
TEST_F(SocketHandlerTest, ListenerWithoutSessionEntryDoesNotOpen) {
    const u16 webApi = FreePort();
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    g_listenWEBAPI.SetSessionEntry(nullptr);
    Apply("", SVC_HTTP | 0x80, webApi);
    EXPECT_EQ(g_listenWEBAPI.GetListeners(), nullptr);
    EXPECT_TRUE(Refused(webApi));
    EXPECT_EQ(Count(Log(), "listening on 127.0.0.1:" + std::to_string(webApi)), 0) << Log();
    g_listenWEBAPI.SetSessionEntry(TestSession);
    Apply("", SVC_HTTP | 0x80, webApi);
    EXPECT_NE(g_listenWEBAPI.GetListeners(), nullptr);
}

TEST_F(SocketHandlerTest, BusyPortWarnsOnceAnHourWithTheReasonRetriesAndIsTakenWhenFree) {
    ASSERT_TRUE(handler_->StartThreads(nullptr, listentest::ThreadPerSession()));
    // Another process's listener, played by a plain socket.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t len = sizeof(sin);
    getsockname(other, reinterpret_cast<sockaddr*>(&sin), &len);
    u16 port = ntohs(sin.sin_port);
    std::string warning = "Service HTTP failed to listen on 127.0.0.1:" + std::to_string(port) +
                          ": 'Couldn't bind socket to specified address/port (Address already in use)'";

    g_retries = 0;
    g_seconds = 1000;
    Apply(Port(port), SVC_HTTP);
    EXPECT_EQ(Count(Log(), warning), 1) << Log();
    EXPECT_EQ(g_retries, 1u);
    g_seconds += 60;  // the retries go on; within the hour no new warning
    g_listenHTTP.Update();
    g_seconds += 3539;
    g_listenHTTP.Update();
    EXPECT_EQ(Count(Log(), warning), 1);
    EXPECT_EQ(g_retries, 3u);
    g_seconds += 1;  // an hour after the first report
    g_listenHTTP.Update();
    EXPECT_EQ(Count(Log(), warning), 2);

    close(other);
    g_listenHTTP.Update();
    EXPECT_EQ(Count(Log(), "Service HTTP listening on 127.0.0.1:" + std::to_string(port)), 1);
    EXPECT_EQ(g_retries, 4u);  // no retry once it listens
    ASSERT_NE(g_listenHTTP.GetListeners(), nullptr);
}

// Each busy address has its own hour: a second address that fails within
// the first one's hour is logged too, and one that listened in between is
// news again when it fails.
TEST_F(SocketHandlerTest, BusyPortWarningsAreLimitedPerAddress) {
    ASSERT_TRUE(handler_->StartThreads(nullptr, listentest::ThreadPerSession()));
    // Another program's listener on port (0: any free one); -1 while the
    // port is still held.
    auto hold = [](u16 port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(kLoopback);
        sin.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 1) != 0) {
            close(fd);
            return std::make_pair(-1, port);
        }
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        return std::make_pair(fd, ntohs(sin.sin_port));
    };
    auto [first, a] = hold(0);
    auto [second, b] = hold(0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    auto warning = [](u16 port) {
        return "Service HTTP failed to listen on 127.0.0.1:" + std::to_string(port) + ": '";
    };

    g_seconds = 5000;
    Apply(Port(a), SVC_HTTP);
    EXPECT_EQ(Count(Log(), warning(a)), 1) << Log();
    // Ten minutes later a reload names a second busy port beside it.
    g_seconds += 600;
    Apply(Port(a) + "HTTP_alternate_ports " + std::to_string(b) + "\n", SVC_HTTP);
    EXPECT_EQ(Count(Log(), warning(a)), 1) << Log();
    EXPECT_EQ(Count(Log(), warning(b)), 1) << Log();
    g_seconds += 60;
    g_listenHTTP.Update();
    EXPECT_EQ(Count(Log(), warning(b)), 1) << Log();

    // b is taken, then lost again to another program: logged at once.
    close(second);
    g_listenHTTP.Update();
    ASSERT_EQ(Count(Log(), "Service HTTP listening on 127.0.0.1:" + std::to_string(b)), 1) << Log();
    Apply(Port(a), SVC_HTTP);
    // The service's listener on b closes on the listener thread.
    int again = -1;
    ASSERT_TRUE(WaitFor([&] { return (again = hold(b).first) >= 0; }));
    g_seconds += 60;
    Apply(Port(a) + "HTTP_alternate_ports " + std::to_string(b) + "\n", SVC_HTTP);
    EXPECT_EQ(Count(Log(), warning(b)), 2) << Log();
    EXPECT_EQ(Count(Log(), warning(a)), 1) << Log();
    close(first);
    close(again);
}

TEST_F(SocketHandlerTest, SessionLimitHoldsTheNextCountedSessionButNotTheWebApi) {
    FEvent engine(1);
    engine.Set();
    handler_->SetSessionLimit(1);
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    u16 port = FreePort(), webApi = FreePort();
    ASSERT_NE(port, webApi);
    Apply(Port(port), SVC_HTTP, webApi);
    EXPECT_EQ(Count(Log(), "Service WEBAPI-Server listening on 127.0.0.1:" + std::to_string(webApi)), 1) << Log();
    SetGate(false);

    int first = Connect(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([] { return Started() == 1; }));
    // The limit is reached, but web API sessions are not counted.
    int api = Connect(webApi);
    ASSERT_GE(api, 0);
    ASSERT_TRUE(WaitFor([] { return Started() == 2; }));
    EXPECT_FALSE(Locked([] { return g_sessions.lastCounted; }));
    EXPECT_FALSE(Locked([] { return g_sessions.lastHadRecord; }));

    int second = Connect(port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Threadlimit (2/1) reached, Sockqueue (0), waiting...") == 1; }))
        << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Started(), 2);  // held while the first runs

    SetGate(true);
    ASSERT_TRUE(WaitFor([] { return Ended() == 3; }));
    EXPECT_TRUE(Locked([] { return g_sessions.lastCounted; }));
    close(first);
    close(second);
    close(api);

    handler_->PostListenerExit();
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), "VX-control: Shutdown listening sockets") == 1; }));
}

// The highest descriptor number the process has open.
int HighestDescriptor() {
    int highest = 2;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    return highest;
}

// With descriptors exhausted the listener pauses accepting, warns once and
// serves the waiting connections as sessions end and free theirs; no record
// is freed twice.
// Runs with every descriptor of the process in use. UBSan's vptr check
// probes memory through a pipe, and without a free descriptor it reports a
// valid object as not being of its type and halts. The run therefore takes
// place in a child process: a halt of exactly that kind skips the test,
// everything else counts.
void SocketHandlerTest::RunOutOfDescriptors() {
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    ASSERT_TRUE(WaitFor([&] { return !Refused(port); }));
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));
    SetGate(false);

    // The clients' sockets exist before the limit falls; connecting needs
    // no new descriptor.
    constexpr int kClients = 12;
    std::vector<int> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(HighestDescriptor()) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Exactly five descriptors stay free: room for two sessions and the
    // next record.
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    for (int i = 0; i < 5 && !filler.empty(); i++) {
        close(filler.back());
        filler.pop_back();
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(kLoopback);
    for (int fd : clients) EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // No descriptor is left for the test either: it reads the log later.
    bool paused = WaitFor([&] { return handler_->IsAcceptPaused(); });
    int held = Started();

    // Sessions end one after another; each frees descriptors for the next.
    SetGate(true);
    bool served = WaitFor([] { return Ended() == 1 + kClients; });
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(paused);
    EXPECT_LT(held, 1 + kClients);
    EXPECT_TRUE(served) << Ended();
    for (int fd : clients) {
        char buf[8] = {};
        EXPECT_EQ(recv(fd, buf, 5, MSG_WAITALL), 5);
        close(fd);
    }
    EXPECT_EQ(Count(Log(), "Out of file descriptors: accepting connections paused"), 1) << Log();
}

TEST_F(SocketHandlerTest, OutOfDescriptorsPausesAcceptingAndResumes) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        RunOutOfDescriptors();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // UBSan's false type check report and no failed check of the test.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && SanitizerTypeCheckArtifact(text) &&
        text.find("Failure") == std::string::npos) {
        std::cerr << text;
        GTEST_SKIP() << kSanitizerTypeCheckSkip;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n" << text;
}

// Many clients at once, on the pool as the service runs sessions: every
// connection reaches exactly one session, and every client gets its own
// message back.
TEST_F(SocketHandlerTest, ConcurrentConnectsAreEachServedOnceByPoolWorkers) {
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::PoolWorkerPerSession()));
    g_listenHTTP.SetSessionEntry(EchoSession);
    u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    ASSERT_TRUE(WaitFor([&] { return !Refused(port); }));
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));  // the probe's session
    const int base = 1;
    const u64 acceptedBase = handler_->GetAccepted();

    constexpr int kThreads = 16, kRounds = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; t++) {
        clients.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                char id[9];
                snprintf(id, sizeof(id), "c%03d-r%02d", t, r);
                int fd = Connect(port);
                std::string got;
                if (fd < 0 || send(fd, id, 8, MSG_NOSIGNAL) != 8 || !ReadUntilClosed(fd, got) || got != id) ++wrong;
                if (fd >= 0) close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(WaitFor([&] { return Ended() == base + kThreads * kRounds; })) << Ended();
    EXPECT_EQ(Started(), base + kThreads * kRounds);
    EXPECT_EQ(handler_->GetAccepted() - acceptedBase, static_cast<u64>(kThreads * kRounds));
    EXPECT_EQ(handler_->GetDispatched(), handler_->GetAccepted());
    EXPECT_EQ(handler_->GetHeldSessions(), 0u);
    EXPECT_TRUE(WaitFor([] { return SocketHandler::GetRunningSessions() == 0; }));
}

// A burst larger than the idle workers: the listener starts workers for the
// sessions no idle worker takes, and all run at once. Connections one at a
// time afterwards go to the workers that are idle again.
TEST_F(SocketHandlerTest, BurstAboveTheIdleWorkersStartsWorkersThatLaterConnectionsReuse) {
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::PoolWorkerPerSession()));
    ThreadMgr& pool = listentest::SessionPool();
    u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    ASSERT_TRUE(WaitFor([&] { return !Refused(port); }));
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));

    SetGate(false);
    const int burst = static_cast<int>(pool.GetWorkerCount()) + 6;
    std::vector<int> fds;
    for (int i = 0; i < burst; i++) {
        fds.push_back(Connect(port));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return Started() == 1 + burst; })) << Started() << " of " << 1 + burst;
    EXPECT_GE(pool.GetWorkerCount(), static_cast<u32>(burst));
    SetGate(true);
    ASSERT_TRUE(WaitFor([&] { return Ended() == 1 + burst; }));
    for (int fd : fds) {
        std::string got;
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        EXPECT_EQ(got, "hello");
        close(fd);
    }

    const u32 workers = pool.GetWorkerCount();
    for (int i = 0; i < 10; i++) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        EXPECT_EQ(got, "hello");
        close(fd);
    }
    EXPECT_LE(pool.GetWorkerCount(), workers);
}

// At the session limit the listener holds the next counted connection,
// leaves further ones in the kernel's backlog and sleeps until a session
// ends; below the limit ending sessions do not wake it at all.
TEST_F(SocketHandlerTest, AtTheLimitTheListenerSleepsUntilASessionEnds) {
    FEvent engine(1);
    engine.Set();
    handler_->SetSessionLimit(2);
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::PoolWorkerPerSession()));
    u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    SetGate(false);
    std::vector<int> fds;
    for (int i = 0; i < 2; i++) fds.push_back(Connect(port));
    ASSERT_TRUE(WaitFor([] { return Started() == 2; }));
    fds.push_back(Connect(port));
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == 1; }));
    // The listener holds the connection first and logs after.
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), "Threadlimit (3/2) reached, Sockqueue (0), waiting...") >= 1; }));
    EXPECT_EQ(Count(Log(), "Threadlimit (3/2) reached, Sockqueue (0), waiting..."), 1) << Log();
    // Accepted and held in its turn behind the first: the same client
    // holds every session, so none gives way.
    fds.push_back(Connect(port));
    for (int fd : fds) ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == 2; }));

    const u64 accepted = handler_->GetAccepted();
    const u64 passes = handler_->GetListenerPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handler_->GetAccepted(), accepted);
    // No polling while it waits (one pass allowed: the client table's
    // minute may fall into the window).
    EXPECT_LE(handler_->GetListenerPasses() - passes, 1u);
    EXPECT_EQ(Started(), 2);

    // One session ends: the oldest held connection starts, the next stays
    // held.
    LetThrough(1);
    ASSERT_TRUE(WaitFor([] { return Started() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == 1; }));
    EXPECT_EQ(handler_->GetAccepted(), accepted);

    SetGate(true);
    ASSERT_TRUE(WaitFor([] { return Ended() == 4; }));
    for (int fd : fds) {
        std::string got;
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        EXPECT_EQ(got, "hello");
        close(fd);
    }
    EXPECT_EQ(handler_->GetHeldSessions(), 0u);

    // Far below the limit, five sessions end without a wake-up of the
    // listener.
    handler_->SetSessionLimit(100);
    SetGate(false);
    fds.clear();
    for (int i = 0; i < 5; i++) fds.push_back(Connect(port));
    ASSERT_TRUE(WaitFor([] { return Started() == 9; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const u64 quiet = handler_->GetListenerPasses();
    SetGate(true);
    ASSERT_TRUE(WaitFor([] { return Ended() == 9; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(handler_->GetListenerPasses() - quiet, 1u);
    for (int fd : fds) close(fd);

    // A limit raised while the listener waits at it starts the held
    // connection without a session ending.
    handler_->SetSessionLimit(1);
    SetGate(false);
    fds.clear();
    for (int i = 0; i < 2; i++) fds.push_back(Connect(port));
    ASSERT_TRUE(WaitFor([&] { return Started() == 10 && handler_->GetHeldSessions() == 1; }));
    handler_->SetSessionLimit(2);
    ASSERT_TRUE(WaitFor([] { return Started() == 11; }));
    EXPECT_EQ(Ended(), 9);
    SetGate(true);
    ASSERT_TRUE(WaitFor([] { return Ended() == 11; }));
    for (int fd : fds) close(fd);
}

// At the session limit the clients share the sessions. A client that
// holds at least two fewer than the busiest one starts at once, and the
// busiest one's oldest session gives way (its client sees its connection
// end); a client only one short of the busiest waits its turn. Each client
// holds at most its share of the connections held at the limit: one more
// is closed unserved.
TEST_F(SocketHandlerTest, AtTheLimitTheBusiestClientGivesWayAndHoldsItsShareOfTheHeld) {
    FEvent engine(1);
    engine.Set();
    handler_->SetSessionLimit(2);
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::PoolWorkerPerSession()));
    const u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    SetGate(false);
    auto from = [port](const char* source) { return testsupport::ConnectBound(source, "127.0.0.1", port, 10); };
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) busy.push_back(from("127.0.0.2"));
    ASSERT_TRUE(WaitFor([] { return Started() == 2; }));
    const u32 share = SocketHandler::kMaxHeldPerKey;
    for (u32 i = 0; i < share + 1; ++i) busy.push_back(from("127.0.0.2"));
    for (const int fd : busy) ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == share; })) << handler_->GetHeldSessions();
    // The one past the share is closed without a session.
    char byte = 0;
    EXPECT_LE(recv(busy.back(), &byte, 1, 0), 0);

    const int other = from("127.0.0.1");
    ASSERT_GE(other, 0);
    ASSERT_TRUE(WaitFor([] { return Started() == 3; })) << Started();
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(busy[0], got)) << "the busiest client's oldest session did not give way";
    EXPECT_EQ(got, "hello");

    // The busy client runs one session now, as the other does.
    const int third = from("127.0.0.3");
    ASSERT_GE(third, 0);
    ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == share + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Started(), 3);

    SetGate(true);
    // Every held connection is served once sessions end; the closed one
    // never was.
    EXPECT_TRUE(WaitFor([&] { return Ended() == static_cast<int>(share) + 4; })) << Ended();
    EXPECT_EQ(handler_->GetHeldSessions(), 0u);
    for (const int fd : busy) close(fd);
    close(other);
    close(third);
}

// A handler destroyed while it holds connections (the engine not loaded,
// or the session limit reached) closes them; a session still running ends
// safely afterwards.
TEST_F(SocketHandlerTest, ShutdownClosesTheConnectionsItHolds) {
    struct Case {
        const char* name;
        bool engineLoaded;
        u32 limit;
        int running;  // sessions that run when the handler goes
        int held;
    };
    const Case cases[] = {{"engine not loaded", false, 100, 0, 3}, {"at the session limit", true, 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!handler_) handler_ = new SocketHandler;
        FEvent engine(1);
        if (c.engineLoaded) engine.Set();
        handler_->SetSessionLimit(c.limit);
        ASSERT_TRUE(handler_->StartThreads(&engine, listentest::PoolWorkerPerSession()));
        u16 port = FreePort();
        Apply(Port(port), SVC_HTTP);
        SetGate(false);
        const int startedBefore = Started();
        std::vector<int> fds;
        for (int i = 0; i < c.running; i++) fds.push_back(Connect(port));
        ASSERT_TRUE(WaitFor([&] { return Started() == startedBefore + c.running; }));
        for (int i = 0; i < c.held; i++) fds.push_back(Connect(port));
        ASSERT_TRUE(WaitFor([&] { return handler_->GetHeldSessions() == static_cast<u64>(c.held); }));

        delete handler_;
        handler_ = nullptr;
        for (int i = c.running; i < c.running + c.held; i++) {
            std::string got;
            EXPECT_TRUE(ReadUntilClosed(fds[i], got));
            EXPECT_EQ(got, "");
        }
        SetGate(true);
        ASSERT_TRUE(WaitFor([&] { return Ended() == Started(); }));
        EXPECT_EQ(Started(), startedBefore + c.running);
        for (int fd : fds) close(fd);
        Apply("", 0);  // the listener closes without a handler
        EXPECT_TRUE(WaitFor([] { return SocketHandler::GetRunningSessions() == 0; }));
    }
    handler_ = new SocketHandler;
}

// The listener's admission hook decides on the listener thread: a refused
// connection is closed without ever being handed to a worker (a refused
// flood queues ahead of no one), an admitted one keeps its place until its
// record is freed, and the hook's reserve mark reaches the worker hook.
std::atomic<int> g_admissions{0};
std::atomic<int> g_releases{0};
std::atomic<int> g_dispatched{0};
std::atomic<int> g_reservedDispatched{0};
Admission AdmitEveryOther(AcceptedSession* session) {
    if (g_admissions.fetch_add(1) % 2 == 1) return Admission::kRefuse;
    session->place.stage = ConnectionPlace::kEstablished;
    session->release = [](AcceptedSession*) { g_releases.fetch_add(1); };
    session->reserved = 1;
    return Admission::kServe;
}
bool CountingStart(AcceptedSession* session) {
    g_dispatched.fetch_add(1);
    if (session->reserved != 0) g_reservedDispatched.fetch_add(1);
    return listentest::StartOnThread(session);
}

u16 SocketHandlerTest::StartAdmitting(FEvent* engine, Admission (*admit)(AcceptedSession*), u32 waitMs) {
    engine->Set();
    SocketHandler::DispatchHooks hooks;
    hooks.startSession = CountingStart;
    EXPECT_TRUE(handler_->StartThreads(engine, hooks));
    g_dispatched.store(0);
    g_releases.store(0);
    g_listenHTTP.SetAdmission(admit, waitMs);
    const u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    return port;
}

TEST_F(SocketHandlerTest, AdmissionRefusesBeforeAWorkerAndReleasesEveryAdmittedPlace) {
    FEvent engine(1);
    const u16 port = StartAdmitting(&engine, AdmitEveryOther);
    for (int i = 0; i < 6; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        // Admitted: greeted by its session; refused: closed unserved.
        EXPECT_EQ(got, i % 2 == 0 ? "hello" : "") << i;
        close(fd);
    }
    g_listenHTTP.SetAdmission(nullptr);
    EXPECT_EQ(g_admissions.load(), 6);
    EXPECT_EQ(g_dispatched.load(), 3);
    EXPECT_EQ(g_reservedDispatched.load(), 3);
    ASSERT_TRUE(WaitFor([] { return Ended() == 3; }));
    EXPECT_TRUE(WaitFor([] { return g_releases.load() == 3; }));
    listentest::JoinSessionThreads();
}

// A connection the admission hook tells to wait takes no worker while it
// waits: it is served once the service reports a place free, and closed
// unserved when its wait ends first. Its place is given back either way.
std::atomic<bool> g_placeFree{false};
std::atomic<int> g_waitAdmissions{0};
Admission AdmitWhenAPlaceIsFree(AcceptedSession* session) {
    g_waitAdmissions.fetch_add(1);
    session->release = [](AcceptedSession*) { g_releases.fetch_add(1); };
    return g_placeFree.load() ? Admission::kServe : Admission::kWait;
}

TEST_F(SocketHandlerTest, AConnectionToldToWaitIsServedWhenAPlaceFreesOrClosedWhenItsWaitEnds) {
    g_placeFree.store(false);
    FEvent engine(1);
    // A wait long enough never to end in this part of the test.
    const u16 port = StartAdmitting(&engine, AdmitWhenAPlaceIsFree, 600000);
    const int served = Connect(port);
    ASSERT_GE(served, 0);
    ASSERT_TRUE(WaitFor([] { return g_waitAdmissions.load() >= 1; }));
    // Asked again while no place is free: it keeps waiting, unserved.
    SocketHandler::PostAdmissionRetry();
    ASSERT_TRUE(WaitFor([] { return g_waitAdmissions.load() >= 2; }));
    EXPECT_EQ(g_dispatched.load(), 0);
    g_placeFree.store(true);
    SocketHandler::PostAdmissionRetry();
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(served, got));
    EXPECT_EQ(got, "hello");
    close(served);
    EXPECT_EQ(g_dispatched.load(), 1);

    // A short wait, and no place comes free: closed without a worker.
    g_placeFree.store(false);
    g_listenHTTP.SetAdmission(AdmitWhenAPlaceIsFree, 300);
    const int closed = Connect(port);
    ASSERT_GE(closed, 0);
    got.clear();
    EXPECT_TRUE(ReadUntilClosed(closed, got));
    EXPECT_EQ(got, "");
    close(closed);
    g_listenHTTP.SetAdmission(nullptr);
    EXPECT_EQ(g_dispatched.load(), 1);
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));
    EXPECT_TRUE(WaitFor([] { return g_releases.load() == 2; }));
    listentest::JoinSessionThreads();
}


// A header test that waits for the empty line, and a session entry that
// answers with the count of early bytes it was handed.
bool HeaderEnded(const u8* bytes, u32 count) { return FindHeaderEnd(bytes, count, 0) != nullptr; }
void EarlyCountSession(AcceptedSession* session) {
    {
        std::unique_lock<std::mutex> lock(g_sessions.mutex);
        ++g_sessions.started;
    }
    const std::string count = std::to_string(session->earlyCount);
    session->socket.Write(count.data(), static_cast<u32>(count.size()));
    SocketHandler::DropSession(session);
    std::unique_lock<std::mutex> lock(g_sessions.mutex);
    ++g_sessions.ended;
    g_sessions.changed.notify_all();
}

// While it lives, the HTTP listener waits for whole headers (up to 96 KiB)
// before it starts EarlyCountSession; afterwards it starts sessions at once.
struct HeadersAwaited {
    HeadersAwaited() {
        g_listenHTTP.SetSessionEntry(EarlyCountSession);
        g_listenHTTP.SetClientSpeaksFirst(true);
        g_listenHTTP.SetHeaderReady(HeaderEnded, 96 * 1024);
    }
    ~HeadersAwaited() {
        g_listenHTTP.SetClientSpeaksFirst(false);
        g_listenHTTP.SetHeaderReady(nullptr, 0);
    }
};

// True when the peer closed or reset fd within 10 s, having sent nothing.
bool ClosedUnserved(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Half headers wait in the listener up to the service's header limit, all
// of them within one budget of early bytes. A header that needs room when
// the budget is spent takes it from the largest parked one (the oldest of
// equals), and one that would grow past every parked one is closed itself:
// short headers of other clients are served whole whatever a few large ones
// hold.
TEST_F(SocketHandlerTest, HalfHeadersShareABudgetThatClosesTheLargestFirst) {
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    HeadersAwaited awaited;
    handler_->SetEarlyBytesBudget(64 * 1024);
    const u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    const u64 heldBefore = AcceptedSession::EarlyBytesHeld();
    const auto send = [](int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    };
    const auto answer = [](int fd) {
        std::string got;
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        return got;
    };
    const std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'b');
    // Two 20,000-byte half headers hold 32 KiB each: the whole budget.
    int older = -1, newer = -1;
    for (int* fd : {&older, &newer}) {
        ASSERT_TRUE(WaitFor([&] { return (*fd = Connect(port)) >= 0; }));
        send(*fd, big);
        const u64 wanted = heldBefore + (fd == &older ? 32 : 64) * 1024;
        ASSERT_TRUE(WaitFor([&] { return AcceptedSession::EarlyBytesHeld() == wanted; }))
            << AcceptedSession::EarlyBytesHeld();
    }
    EXPECT_EQ(Started(), 0);
    // A short header that arrives in two pieces takes the older one's room.
    const int shortOne = Connect(port);
    ASSERT_GE(shortOne, 0);
    const std::string shortHead = "GET / HTTP/1.1\r\nHost: a\r\n";
    send(shortOne, shortHead);
    EXPECT_TRUE(ClosedUnserved(older)) << "the oldest large half header was not closed";
    send(shortOne, "\r\n");
    EXPECT_EQ(answer(shortOne), std::to_string(shortHead.size() + 2));
    ASSERT_TRUE(WaitFor([] { return Ended() == 1; }));
    // One that grows past every parked header is closed itself; the one
    // that waits keeps its bytes and is served whole when it ends.
    const int growing = Connect(port);
    ASSERT_GE(growing, 0);
    send(growing, "GET / HTTP/1.1\r\nX-Huge: " + std::string(40000, 'h'));
    EXPECT_TRUE(ClosedUnserved(growing)) << "a header larger than every parked one took their room";
    send(newer, "\r\n\r\n");
    EXPECT_EQ(answer(newer), std::to_string(big.size() + 4));
    EXPECT_EQ(Count(Log(), "Request headers waiting for their end reached 65536 bytes"), 1) << Log();
    EXPECT_TRUE(WaitFor([&] { return AcceptedSession::EarlyBytesHeld() == heldBefore; }));
    for (const int fd : {older, newer, shortOne, growing}) close(fd);
    handler_->SetEarlyBytesBudget(SocketHandler::kEarlyBytesBudget);
    listentest::JoinSessionThreads();
}

// A whole header that arrives in one piece goes on to its session after
// one read: a read that left room in the buffer took all there was, and
// no second read is made to find the socket empty.
TEST_F(SocketHandlerTest, AWholeHeaderGoesOnAfterOneRead) {
    FEvent engine(1);
    engine.Set();
    ASSERT_TRUE(handler_->StartThreads(&engine, listentest::ThreadPerSession()));
    HeadersAwaited awaited;
    const u16 port = FreePort();
    Apply(Port(port), SVC_HTTP);
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string log = dir_ + "/strace.log";
    std::string got;
    {
        TraceSelf trace(log, {"-e", "trace=recvfrom"});
        if (!trace.attached) GTEST_SKIP() << "strace cannot trace this process";
        int fd = -1;
        ASSERT_TRUE(WaitFor([&] { return (fd = Connect(port)) >= 0; }));
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        EXPECT_TRUE(ReadUntilClosed(fd, got));
        close(fd);
    }
    EXPECT_EQ(got, std::to_string(head.size()));
    // The listener's reads of the accepted socket: it alone reads without
    // waiting here.
    std::ifstream in(log);
    int reads = 0, empty = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("recvfrom") == std::string::npos || line.find("MSG_DONTWAIT") == std::string::npos) continue;
        ++reads;
        if (line.find("EAGAIN") != std::string::npos) ++empty;
    }
    EXPECT_EQ(reads, 1) << std::ifstream(log).rdbuf();
    EXPECT_EQ(empty, 0);
    listentest::JoinSessionThreads();
}

}  // namespace
