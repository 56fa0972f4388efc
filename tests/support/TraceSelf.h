#pragma once
// strace attached to this test process for a scope: with filter arguments
// such as "-e inject=read:error=EIO:when=2" it makes chosen system calls
// of the code under test fail or wait, and writes what it saw to a log.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ExecutableInPath.h"

class TraceSelf {
public:
    // Starts strace -f on this process with filter, logging to log, and
    // waits until it has attached (at most 30 s).
    TraceSelf(const std::string& log, const std::vector<std::string>& filter) {
        const std::string strace = FindInPath("strace");
        if (strace.empty()) return;
        std::vector<std::string> args = {strace, "-f", "-qq", "-y", "-s", "64", "-o", log};
        args.insert(args.end(), filter.begin(), filter.end());
        args.insert(args.end(), {"-p", std::to_string(getpid())});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_tracer, strace.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            m_tracer = -1;
            return;
        }
        for (int i = 0; i < 3000 && !Traced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        attached = Traced();
    }
    ~TraceSelf() {
        if (m_tracer <= 0) return;
        kill(m_tracer, SIGINT);
        int status = 0;
        waitpid(m_tracer, &status, 0);
    }
    TraceSelf(const TraceSelf&) = delete;
    TraceSelf& operator=(const TraceSelf&) = delete;

    // False when strace is missing or cannot attach to a process here.
    bool attached = false;

private:
    // The kernel names a tracer of this thread.
    static bool Traced() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
        return false;
    }

    pid_t m_tracer = -1;
};
