#include "core/winport/RunCommand.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct RunCommandTempDir {
    std::string path;
    RunCommandTempDir() {
        char pattern[] = "/tmp/runcmdXXXXXX";
        path = mkdtemp(pattern);
    }
    ~RunCommandTempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// Waits until the file exists (written by a started program) or 30 s pass.
bool WaitForFile(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Polls a started child until it has ended; its exit code.
u32 WaitForExitCode(u64 pid) {
    u32 code = STILL_ACTIVE;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetExitCodeProcess(pid, &code) && code == STILL_ACTIVE && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return code;
}

TEST(RunCommandLine, WaitModeGivesTheExitStatus) {
    struct Case { const char* command; int want; };
    const Case cases[] = {
        {"/bin/sh -c \"exit 3\"", 3},
        {"   /bin/sh \t -c   \"exit 6\"  ", 6},           // empty arguments dropped
        {"/bin/sh -c \"exit $#\" zero \"a b\" c", 2},     // quotes group words
        {"/bin/sh -c \"exit $#\" zero a b c", 3},
        {"\\bin\\sh -c \"exit 4\"", 4},                   // backslashes in the program
        {"sh -c \"exit 5\"", 5},                           // searched in PATH
        {"/bin/sh -c \"kill -9 $$\"", -1},                 // ended by a signal
        {"/nonexistent/program", 127},
        {"no-such-program-anywhere --flag", 127},
        {"", 127},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, RunCommandLine(1, 0, "%s", c.command)) << "command: " << c.command;
}

TEST(RunCommandLine, NoShellInterpretsTheLine) {
    RunCommandTempDir dir;
    // Shell syntax reaches the program as plain arguments.
    std::string marker = dir.path + "/marker";
    EXPECT_EQ(0, RunCommandLine(1, 0, "/bin/echo hi; touch %s", marker.c_str()));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(RunCommandLine, ProgramInTheCurrentDirectoryWins) {
    RunCommandTempDir dir;
    std::string script = dir.path + "/vx-local-tool";
    std::ofstream(script) << "#!/bin/sh\nexit 11\n";
    chmod(script.c_str(), 0755);
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    int rc = RunCommandLine(1, 0, "vx-local-tool");
    ASSERT_EQ(0, chdir(old));
    EXPECT_EQ(11, rc);
}

TEST(RunCommandLine, ChildKeepsTheUmaskAndRunsInItsOwnSession) {
    RunCommandTempDir dir;
    mode_t old = umask(027);
    std::string out = dir.path + "/out";
    int rc = RunCommandLine(1, 0, "/bin/sh -c \"umask > %s; ps -o sid= -p $$ >> %s\"", out.c_str(), out.c_str());
    umask(old);
    ASSERT_EQ(0, rc);
    std::string text = ReadFile(out);
    EXPECT_EQ(0u, text.find("0027\n")) << text;
    // A new session is led by the child itself: its session id is not ours.
    long sid = std::strtol(text.c_str() + 5, nullptr, 10);
    EXPECT_NE(static_cast<long>(getsid(0)), sid) << text;
}

TEST(RunCommandLine, ProcessIdModeAndTermination) {
    int pid = RunCommandLine(0, RUN_RETURN_PID, "/bin/sh -c \"exit 9\"");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(9u, WaitForExitCode(static_cast<u64>(pid)));

    pid = RunCommandLine(0, RUN_RETURN_PID, "/bin/sleep 60");
    ASSERT_GT(pid, 0);
    u32 code = 0;
    EXPECT_TRUE(GetExitCodeProcess(static_cast<u64>(pid), &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    struct sigaction before {}, after {};
    sigaction(SIGTERM, nullptr, &before);
    EXPECT_TRUE(TerminateProcess(static_cast<u64>(pid)));
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    EXPECT_EQ(0xFFFFFFFFu, WaitForExitCode(static_cast<u64>(pid)));
    // Collected: no longer a child that can be waited for.
    EXPECT_TRUE(GetExitCodeProcess(static_cast<u64>(pid), &code));
    EXPECT_EQ(0xFFFFFFFFu, code);

    // Ids that kill() reads as process groups are refused.
    EXPECT_FALSE(TerminateProcess(0));
    EXPECT_FALSE(TerminateProcess(0xFFFFFFFFFFFFFFFFull));
    EXPECT_FALSE(TerminateProcess(0xFFFFFFFFull));
}

TEST(RunCommandLine, DetachedStartLeavesNoChildAndKeepsSigchld) {
    RunCommandTempDir dir;
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        signal(SIGCHLD, disposition);
        std::string done = dir.path + (disposition == SIG_DFL ? "/dfl" : "/ign");
        std::string tmp = done + ".tmp";
        ASSERT_EQ(0, RunCommandLine(0, 0, "/bin/sh -c \"echo $PPID > %s; mv %s %s\"", tmp.c_str(), tmp.c_str(),
                                    done.c_str()));
        // The middle process has been reaped and the program is not ours:
        // this process has no child left, ended or running.
        errno = 0;
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(disposition, now.sa_handler);
        ASSERT_TRUE(WaitForFile(done));
        EXPECT_NE(std::to_string(getpid()) + "\n", ReadFile(done));
    }
    signal(SIGCHLD, SIG_DFL);
}

} // namespace
