// Accepted connections per second on loopback: the listener thread accepts
// and hands each connection to an idle worker of a thread pool (as the
// service does), whose session echoes one message back; the client measures
// connect + round trip + close. The peer is a plain loop on one thread that
// accepts, echoes and closes.

#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "service/listen/SocketHandler.h"
#include "tests/service/SessionThreads.h"
#include "service/listen/SocketListenerTable.h"
#include "streams/config/CCfgTree.h"
#include "tests/net/SocketTestUtil.h"

namespace {

using nettest::kLoopback;

void EchoSession(AcceptedSession* session) {
    try {
        char buf[64];
        u32 n = session->socket.Read(buf, sizeof(buf));
        session->socket.Write(buf, n);
    } catch (const FX_NetworkError&) {
    }
    SocketHandler::DropSession(session);
}


// Opens the HTTP listener on 127.0.0.1 at a free port and returns the
// address to connect to.
sockaddr_in OpenEchoListener() {
    const u16 port = nettest::UnusedPort();
    ConfigSnapshot* snapshot = new ConfigSnapshot();
    snapshot->SetValue("HTTP_PROXY/HTTP_addr", "127.0.0.1", true);
    snapshot->SetValue("HTTP_PROXY/HTTP_port", std::to_string(port).c_str(), true);
    snapshot->SetServiceMask(SVC_HTTP);
    ConfigSnapshot::SetCurrent(snapshot);
    g_listenHTTP.Update();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(kLoopback);
    return sin;
}

void BM_AcceptEcho(benchmark::State& state) {
    SocketHandler handler;
    FEvent engine(1);
    engine.Set();
    handler.StartThreads(&engine, listentest::PoolWorkerPerSession());
    g_listenHTTP.SetSessionEntry(EchoSession);
    sockaddr_in sin = OpenEchoListener();
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            state.SkipWithError("connect failed");
            close(fd);
            break;
        }
        char buf[4] = {'p', 'i', 'n', 'g'};
        if (send(fd, buf, sizeof(buf), 0) != 4 || recv(fd, buf, sizeof(buf), MSG_WAITALL) != 4) {
            state.SkipWithError("echo failed");
            close(fd);
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());

    ConfigSnapshot::SetCurrent(new ConfigSnapshot());  // every service off: the listener closes
    g_listenHTTP.Update();
    while (SocketHandler::GetRunningSessions() > 0) std::this_thread::yield();
    ConfigSnapshot::SetCurrent(nullptr);
}
BENCHMARK(BM_AcceptEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One client's echo round trip while 10,000 connections that sent nothing
// stay open (the session limit's default): silent connections wait in the
// listener's set, not on workers or at the limit, so the new client is
// served at once. "worst_ms" is the slowest round trip; it must stay well
// below a second.
void BM_EchoBehindSilentConnections(benchmark::State& state) {
    // Both ends of each connection are in this process: as many as the
    // descriptor limit allows, up to 10,000 (the "silent" counter says).
    int kSilent = 10000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = 2 * static_cast<rlim_t>(kSilent) + 1000;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = files.rlim_max < wanted ? files.rlim_max : wanted;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < wanted) kSilent = files.rlim_cur > 3000 ? static_cast<int>((files.rlim_cur - 1000) / 2) : 1000;
    }
    SocketHandler handler;
    FEvent engine(1);
    engine.Set();
    handler.StartThreads(&engine, listentest::PoolWorkerPerSession());
    g_listenHTTP.SetSessionEntry(EchoSession);
    g_listenHTTP.SetClientSpeaksFirst(true);
    sockaddr_in sin = OpenEchoListener();
    std::vector<int> silent;
    silent.reserve(kSilent);
    for (int i = 0; i < kSilent; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        silent.push_back(fd);
    }
    // Every silent connection accepted before the first round trip.
    while (handler.GetAccepted() < silent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        char buf[4] = {'p', 'i', 'n', 'g'};
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || send(fd, buf, sizeof(buf), 0) != 4 ||
            recv(fd, buf, sizeof(buf), MSG_WAITALL) != 4) {
            state.SkipWithError("echo failed");
            close(fd);
            break;
        }
        close(fd);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > worst) worst = ms;
    }
    state.counters["silent"] = static_cast<double>(silent.size());
    state.counters["worst_ms"] = worst;
    for (int fd : silent) close(fd);

    ConfigSnapshot::SetCurrent(new ConfigSnapshot());
    g_listenHTTP.Update();
    g_listenHTTP.SetClientSpeaksFirst(false);
    while (SocketHandler::GetRunningSessions() > 0) std::this_thread::yield();
    ConfigSnapshot::SetCurrent(nullptr);
}
BENCHMARK(BM_EchoBehindSilentConnections)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The same client against accept(), read, write and close in a loop.
void BM_PlainAcceptEcho(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof(sin);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        state.SkipWithError("listen failed");
        close(listener);
        return;
    }
    std::thread server([listener] {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            close(fd);
            if (n == 0) return;  // the empty connection that ends the loop
        }
    });
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            state.SkipWithError("connect failed");
            close(fd);
            break;
        }
        char buf[4] = {'p', 'i', 'n', 'g'};
        if (send(fd, buf, sizeof(buf), 0) != 4 || recv(fd, buf, sizeof(buf), MSG_WAITALL) != 4) {
            state.SkipWithError("echo failed");
            close(fd);
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
    int last = socket(AF_INET, SOCK_STREAM, 0);
    connect(last, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    close(last);
    server.join();
    close(listener);
}
BENCHMARK(BM_PlainAcceptEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv, {{"BM_AcceptEcho", "BM_PlainAcceptEcho"}});
}
