// "-stop_soft" against the running service: the tool's own remote-manager
// session is no session to wait for, so with no client connected the
// service stops at once.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/ServiceProgram.h"

namespace {


TEST(SoftStopProgram, WithoutSessionsReturnsAtOnce) {
    InstallTree tree;
    Child service;
    StartIsolated(&service, "/", false);
    ASSERT_TRUE(service.WaitFor("Startup complete")) << service.text;
    g_namespaceOf = service.pid;
    const auto begin = std::chrono::steady_clock::now();
    auto [rc, out] = RunProgram({"-stop_soft"}, "/", JoinServiceNamespace);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Shutdown FINISHED"), std::string::npos) << out;
    // The full wait would be 180 s; a loaded machine under the sanitizers
    // still stops well within 30.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30) << out;
    const int status = service.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.text;
    EXPECT_NE(service.text.find("wait for 0 sessions to end normally"), std::string::npos) << service.text;
}

std::string g_softStopRoot;

void SoftStopPrepare() {
    setenv("VX_SYSTEM_ROOT", g_softStopRoot.c_str(), 1);
    IsolateNetwork();
}

// A service started by "-start" is gone when "-stop_soft" says it is: a
// "-status" right after it finds none, and a "-start" right after it starts
// a new one instead of finding the old one still running.
TEST(SoftStopProgram, FinishedMeansTheServiceHasEnded) {
    InstallTree tree;
    g_softStopRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_softStopRoot + "/etc/init.d");
    struct StopAtEnd {
        ~StopAtEnd() { RunProgram({"-stop"}, "/", SoftStopPrepare); }
    } stopAtEnd;
    for (int round = 0; round < 2; round++) {
        auto [rc, out] = RunProgram({"-start"}, "/", SoftStopPrepare);
        ASSERT_EQ(rc, 0) << out;
        auto [prc, pout] = RunProgram({"-status"}, "/", SoftStopPrepare);
        unsigned pid = 0;
        ASSERT_EQ(std::sscanf(pout.c_str(), "service is running (pid %u)", &pid), 1) << pout;
        // The tool talks to the service's remote-manager port: in its
        // namespace.
        g_namespaceOf = static_cast<pid_t>(pid);
        auto [src, sout] = RunProgram({"-stop_soft"}, "/", [] {
            setenv("VX_SYSTEM_ROOT", g_softStopRoot.c_str(), 1);
            JoinServiceNamespace();
        });
        EXPECT_EQ(src, 0) << sout;
        // With its line feed: after a bare "\r" the shell's prompt
        // overwrote the words.
        EXPECT_NE(sout.find("Shutdown FINISHED\r\n"), std::string::npos) << sout;
        auto [trc, tout] = RunProgram({"-status"}, "/", SoftStopPrepare);
        EXPECT_NE(trc, 0) << "round " << round << ": " << tout;
        EXPECT_EQ(tout.find("service is running"), std::string::npos) << "round " << round << ": " << tout;
    }
    // Once it has ended, the tool says that no service runs (no bare
    // "DENIED"), and does not claim a shutdown.
    auto [nrc, nout] = RunProgram({"-stop_soft"}, "/", SoftStopPrepare);
    EXPECT_EQ(nrc, 1) << nout;
    EXPECT_NE(nout.find("Shutdown DENIED - service vigilox is not running\r\n"), std::string::npos) << nout;
}

}  // namespace
