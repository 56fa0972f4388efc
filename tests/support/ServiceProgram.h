#pragma once
// Runs a built service program in tests: a child with its output on a pipe
// or a terminal, an installation tree of its own with the factory
// configuration, and network namespaces of its own so that nothing it sends
// leaves the machine. The helpers start the built service program where the
// suite names one (VX_PROGRAM_PATH); a test file that starts another sets
// g_program itself and is compiled on its own, outside the suite's batches.

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/DefaultConfig.h"
#include "support/SourceDir.h"

namespace fs = std::filesystem;

namespace {

// The program the helpers start: the built service program, or another
// one the test file sets; a test's own installation tree switches it to its
// copy.
#ifdef VX_PROGRAM_PATH
std::string g_program = VX_PROGRAM_PATH;
#else
std::string g_program;
#endif
std::string ProgramPath() { return g_program; }

// Best effort: the child gets a network namespace of its own, so whatever
// the program looks up (its host name) cannot leave the machine. Its
// loopback is brought up: the service's remote manager listens on
// 127.0.0.1, and a service that cannot bind it at start ends.
void IsolateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

// How often pattern occurs in text (overlaps counted).
inline size_t CountIn(const std::string& text, const std::string& pattern) {
    size_t n = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) n++;
    return n;
}

// A started program with its output on a pipe, or on a terminal.
struct Child {
    pid_t pid = -1;
    int out = -1;     // read end of its standard output
    int input = -1;   // terminal master when started on a terminal
    std::string text;

    // Reads output until pattern appears or seconds pass.
    bool WaitFor(const std::string& pattern, int seconds = 60) { return WaitForCount(pattern, 1, seconds); }
    // Reads output until pattern appears count times or seconds pass.
    bool WaitForCount(const std::string& pattern, size_t count, int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Occurrences(pattern) < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return Occurrences(pattern) >= count;
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    size_t Occurrences(const std::string& pattern) const { return CountIn(text, pattern); }
    // Reads what the exited child left in the pipe, up to its end (or until
    // nothing more comes for half a second: a process the child started may
    // still hold the pipe open).
    void Drain() {
        for (;;) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) return;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    // Waits for the exit; the wait status, or -1 after the time-out (the
    // child is then killed). -1 at once where there is nothing to wait for:
    // no child (pid not positive: waitpid and kill would take any process
    // for it) or one already waited for (ECHILD: its status was taken, and
    // its pid may be another process's by now).
    int WaitExit(int seconds = 60) {
        if (pid <= 0) return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Readable once the child ends, so the wait wakes at its exit; where
        // the kernel has no pidfd, the loop looks every 20 ms.
        int ended = -1;
        bool outputOpen = out >= 0;
        for (;;) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                if (ended >= 0) close(ended);
                Drain();
                return r == pid ? status : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                if (ended >= 0) close(ended);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            if (ended < 0) ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            // Drain output so the child never blocks on a full pipe; a pipe
            // at its end is left out (it would wake the wait at once).
            pollfd p[2] = {{outputOpen ? out : -1, POLLIN, 0}, {ended, POLLIN, 0}};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int waitMs = ended >= 0 ? static_cast<int>(std::max<long long>(left.count(), 0) + 1) : 20;
            if (poll(p, 2, waitMs) > 0 && p[0].revents != 0) {
                char buf[4096];
                ssize_t n = read(out, buf, sizeof buf);
                if (n > 0)
                    text.append(buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    outputOpen = false;
            }
        }
    }
    ~Child() {
        if (out >= 0) close(out);
        if (input >= 0 && input != out) close(input);
    }
};

// Starts the program with args in cwd; stdin from /dev/null, or from a new
// terminal when onTerminal (whose master then carries input and output).
// childSetup (may be null) runs in the child before the program starts; it
// may end the child with its own status.
void Start(Child* c, const std::vector<std::string>& args, const std::string& cwd, bool onTerminal = false,
           void (*childSetup)() = nullptr) {
    int fds[2] = {-1, -1};
    int master = -1;
    std::string slaveName;
    if (onTerminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slaveName = ptsname(master);
    } else {
        ASSERT_EQ(pipe(fds), 0);
    }
    std::vector<std::string> all = {ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    c->pid = fork();
    ASSERT_GE(c->pid, 0);
    if (c->pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (childSetup != nullptr) childSetup();
        if (onTerminal) {
            setsid();
            int slave = open(slaveName.c_str(), O_RDWR);
            if (slave < 0) _exit(126);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (onTerminal) {
        c->out = c->input = master;
    } else {
        close(fds[1]);
        c->out = fds[0];
    }
}

// Runs the program to its end: (exit status, output).
inline std::pair<int, std::string> RunProgram(const std::vector<std::string>& args, const std::string& cwd = "/",
                                       void (*childSetup)() = nullptr) {
    Child c;
    Start(&c, args, cwd, false, childSetup);
    int status = c.WaitExit();
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status << " output " << c.text;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.text};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vxprogXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A copy of the program in <tmp>/bin/ with <tmp>/conf/ holding the factory
// configuration: the layout of an installation, whose directory the program
// works in. The host name is set in conf/local.conf, so that no load asks a
// name server for the machine's name.
struct InstallTree {
    TempDir dir;
    std::string saved = g_program;
    InstallTree() {
        fs::create_directories(dir.path / "bin");
        fs::create_directories(dir.path / "conf");
        fs::copy_file(saved, dir.path / "bin" / "vigilox_l64");
        g_program = (dir.path / "bin" / "vigilox_l64").string();
        WriteText(dir.path / "conf" / "vigilox.conf", std::string(g_defaultConfigText, g_defaultConfigLength));
        WriteText(dir.path / "conf" / "local.conf", "hostname gw.example.test\n");
        // The built-in response pages that every configuration load reads.
        fs::create_directories(dir.path / "image");
        fs::copy(fs::path(VxSourceDir()) / "access" / "messages", dir.path / "image" / "messages",
                 fs::copy_options::recursive);
        // The report page's template, which every configuration load reads too.
        fs::copy(fs::path(VxSourceDir()) / "reports" / "templates", dir.path / "image" / "report",
                 fs::copy_options::recursive);
        // Sessions are served once the virus engine has loaded: the engine
        // with the installed database in <tmp>/zorvekq7/.
        fs::create_directories(dir.path / "zorvekq7");
        fs::create_symlink(VX_Q7_ENGINE, dir.path / "zorvekq7" / "libQ7_l64.so");
        fs::copy_file(VX_Q7_DATABASE, dir.path / "zorvekq7" / "Q7Sigs.vdb");
    }
    ~InstallTree() { g_program = saved; }
    static void WriteText(const fs::path& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string Read(const char* relative) const {
        std::ifstream f(dir.path / relative, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    }
};

inline void StartIsolated(Child* c, const std::string& cwd, bool onTerminal) {
    Start(c, {"-run"}, cwd, onTerminal, IsolateNetwork);
}

// A network namespace of the child's own with its loopback up, and with
// defaultRoute a default route over it, so that a packet to any address
// stays in the namespace and is counted there. Ends the child with 125 when
// this cannot be set up.
inline void LoopbackNamespace(bool defaultRoute) {
    if (unshare(CLONE_NEWNET) != 0) _exit(125);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) _exit(125);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) _exit(125);
    if (defaultRoute) {
        rtentry route = {};
        reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        if (ioctl(fd, SIOCADDRT, &route) != 0) _exit(125);
    }
    close(fd);
}

// Runs fn on a thread that has joined the network namespace of pid, so the
// sockets it makes live there.
template <typename F>
void InNamespaceOf(pid_t pid, F fn) {
    std::thread worker([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
        close(ns);
        fn();
    });
    worker.join();
}

// Starts argv (looked up in PATH), in the network namespace of pid when pid
// is positive, with standard input from /dev/null and its output on a pipe
// that c reads.
inline void StartCommand(Child* c, std::vector<std::string> argv, pid_t pid = -1) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    c->pid = fork();
    ASSERT_GE(c->pid, 0);
    if (c->pid == 0) {
        if (pid > 0) {
            const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        }
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    c->out = fds[0];
}

// The service whose network namespace JoinServiceNamespace joins.
[[maybe_unused]] pid_t g_namespaceOf = -1;

// A childSetup for Start and RunProgram: the program runs in the network
// namespace of g_namespaceOf (a tool beside the service it controls); ends
// the child with 126 when it cannot.
inline void JoinServiceNamespace() {
    const int ns = open(("/proc/" + std::to_string(g_namespaceOf) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    close(ns);
}

inline void StartInNamespaceOf(Child* c, pid_t pid, std::vector<std::string> argv) {
    StartCommand(c, std::move(argv), pid);
}

inline int ConnectLoopback(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace
