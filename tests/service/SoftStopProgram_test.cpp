// "-stop_soft" against the running service: the tool's own remote-manager
// session is no session to wait for, so with no client connected the
// service stops at once.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
