// The shipped service program under 300 requests for a name that its name
// server never answers: a network and mount namespace of its own, where
// resolv.conf names a python server on 127.0.0.1 that swallows every query
// and allows the resolver its longest waits. The threads of the process are
// counted in /proc/<pid>/task.

#include <dirent.h>
#include <sys/mount.h>

#include "ProxyWithOrigin.h"
#include "service/threads/ThreadMgr.h"

namespace {

// The resolv.conf the program's namespace sees; set before the fork.
std::string g_resolvConf;

// Loopback only, and the test's resolv.conf over the machine's in a mount
// namespace of the child's own. Ends the child with 125 when it cannot be
// made.
void SilentResolverNamespace() {
    LoopbackNamespace(false);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(g_resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        _exit(125);
}

int ThreadsOf(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

const char kSilentServer[] = "import socket\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('127.0.0.1', 53))\n"
                             "print('listening', flush=True)\n"
                             "while True:\n"
                             "    s.recvfrom(4096)\n";

// 300 sessions wait for a name that never resolves: the process grows by a
// thread per session and a bounded set of lookup helpers, not by a helper
// per lookup. Once the clients have gone, the helpers end with the time
// their sessions allowed (4 s here), not with the resolver's own 150 s, and
// the workers beyond the kept idle ones (as many as the worker cap) leave
// within seconds.
TEST(LookupLoadProgram, SlowLookupsUseBoundedThreadsThatEndWithTheirSessions) {
    InstallTree tree;
    g_resolvConf = (tree.dir.path / "resolv.conf").string();
    InstallTree::WriteText(g_resolvConf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    InstallTree::WriteText(
        tree.dir.path / "conf" / "local.conf",
        "hostname gw.example.test\n<http_proxy>\nserverConnect_Timeout 4000\n</http_proxy>\n");
    Child program;
    Start(&program, {"-run"}, "/", false, SilentResolverNamespace);
    if (!program.WaitFor("Startup complete, ready for requests")) {
        const int status = program.WaitExit(10);
        program.pid = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
            GTEST_SKIP() << "no mount namespace for resolv.conf here";
        FAIL() << program.text;
    }
    Child resolver;
    StartInNamespaceOf(&resolver, program.pid, {"python3", "-c", kSilentServer});
    ASSERT_TRUE(resolver.WaitFor("listening", 30)) << resolver.text;

    // The idle process: its threads once they have settled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int base = ThreadsOf(program.pid);
    ASSERT_GT(base, 0);

    constexpr int kClients = 300;
    std::vector<int> clients;
    int peak = 0;
    InNamespaceOf(program.pid, [&] {
        for (int i = 0; i < kClients; i++) {
            const int fd = ConnectLoopback(8080);
            if (fd < 0) break;
            const std::string request = "GET http://host" + std::to_string(i) +
                                        ".slow.test/ HTTP/1.1\r\nHost: host" + std::to_string(i) +
                                        ".slow.test\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            clients.push_back(fd);
        }
    });
    ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
    // While the lookups hang (the sessions wait 4 s at most).
    const auto loaded = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - loaded < std::chrono::milliseconds(3000)) {
        peak = std::max(peak, ThreadsOf(program.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The clients give up; their sessions and lookups are abandoned.
    for (const int fd : clients)
        close(fd);
    // A worker per waiting session and at most 32 lookup helpers, with slack
    // for the service's own threads that start on demand.
    EXPECT_GT(peak, base + kClients / 2) << "the load did not arrive";
    EXPECT_LE(peak, base + kClients + 32 + 16) << "base " << base;

    // Back to the kept idle workers long before the resolver's own limit
    // would let a helper go.
    const int kept = static_cast<int>(ThreadMgr::kDefaultWorkerCap);
    int now = ThreadsOf(program.pid);
    const auto closed = std::chrono::steady_clock::now();
    while (now > base + kept + 4 &&
           std::chrono::steady_clock::now() - closed < std::chrono::seconds(40)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        now = ThreadsOf(program.pid);
    }
    EXPECT_LE(now, base + kept + 4) << "base " << base << ", peak " << peak << ", after "
                                  << std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - closed)
                                         .count()
                                  << " s";

    kill(resolver.pid, SIGTERM);
    resolver.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
}

} // namespace
