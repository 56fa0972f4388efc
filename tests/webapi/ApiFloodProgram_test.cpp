// The built service in a network namespace of its own, flooded the way a
// hostile local user or LAN host would: many idle or trickling connections
// to the web API listener from one address, and 100 connections to the
// remote manager from a local user without an account. An administrator
// still logs in promptly, the proxy still answers, refusals say why and are
// logged once a minute, and a trickled request ends at its deadline.
//
// VX_FLOOD_CONNECTIONS (default 300) and VX_FLOOD_LOGIN_MS (default 10000,
// generous for a loaded CI machine) let bench/admin_flood.sh run the same
// test with 2,000 connections and the 2-second bound.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "WebApiProgram.h"

namespace {

u32 EnvNumber(const char* name, u32 fallback) {
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? static_cast<u32>(atoi(text)) : fallback;
}

int ConnectFrom(const char* source, u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The first line the server sends on fd ("<closed>" when none within 20 s).
std::string FirstLine(int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        if (c != '\r') line += c;
    return line.empty() ? "<closed>" : line;
}

// A local user without an account (uid 65534) in the service's namespace
// opens count connections to the remote manager and holds them until the
// returned pipe is closed; it reports how many were greeted (220) and how
// many refused with a reason (421).
struct LocalUserFlood {
    pid_t pid = -1;
    int report = -1;
    int hold = -1;
    LocalUserFlood(pid_t service, int count) {
        int out[2], in[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(in), 0);
        pid = fork();
        if (pid == 0) {
            close(out[0]);
            close(in[1]);
            const int ns = open(("/proc/" + std::to_string(service) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(126);
            std::vector<int> fds;
            int greeted = 0, busy = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ConnectFrom("127.0.0.1", 15639);
                if (fd < 0) continue;
                fds.push_back(fd);
                const std::string line = FirstLine(fd);
                greeted += line.rfind("220 ", 0) == 0;
                busy += line == "421 Too many sessions waiting for a login, try again later";
            }
            const std::string text = std::to_string(greeted) + " " + std::to_string(busy) + "\n";
            if (write(out[1], text.data(), text.size()) < 0) _exit(1);
            char c;
            while (read(in[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(out[1]);
        close(in[0]);
        report = out[0];
        hold = in[1];
    }
    std::string Report() {
        std::string text;
        char c;
        while (read(report, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    ~LocalUserFlood() {
        close(hold);
        close(report);
        int status;
        if (pid > 0) waitpid(pid, &status, 0);
    }
};

TEST(ApiFloodProgram, AdministratorLogsInWhileListenersAreFlooded) {
    const u32 connections = EnvNumber("VX_FLOOD_CONNECTIONS", 300);
    const u32 loginLimitMs = EnvNumber("VX_FLOOD_LOGIN_MS", 10000);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < connections + 512) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, connections + 512);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // The request deadline (header, handshake and body) is 3 s here.
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", kPassword));
    }
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<HTTP_PROXY>\nrequestHeader_Timeout 3000\n</HTTP_PROXY>\n");
    Child service;
    StartIsolated(&service, "/", false);
    ASSERT_TRUE(service.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << service.text;
    const pid_t pid = service.pid;
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net")) {
        kill(pid, SIGTERM);
        service.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    ASSERT_TRUE(service.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << service.text;
    ASSERT_TRUE(service.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << service.text;

    // 100 connections of a local user to the remote manager: a few wait
    // for their login, the others are told why they are refused.
    LocalUserFlood local(pid, 100);
    const std::string report = local.Report();
    int greeted = -1, busy = -1;
    ASSERT_EQ(sscanf(report.c_str(), "%d %d", &greeted, &busy), 2) << report;
    EXPECT_LE(greeted, 8);
    EXPECT_GE(busy, 90);

    // One host's idle connections and trickled TLS handshakes to 443.
    std::vector<int> held;
    std::vector<int> trickling;
    std::atomic<bool> stop{false};
    std::thread trickle;
    InNamespaceOf(pid, [&] {
        // Another user's connections (this thread's sockets only): a local
        // client is known by its user, not by its 127/8 address.
        if (geteuid() == 0) setfsuid(65534);
        for (u32 i = 0; i < connections; ++i) {
            const int fd = ConnectFrom("127.0.0.2", 443);
            if (fd < 0) continue;
            if (i % 2 == 0) {
                held.push_back(fd);
                continue;
            }
            // A TLS record of 512 bytes announced, then a byte at a time.
            send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL);
            trickling.push_back(fd);
        }
    });
    EXPECT_GE(held.size() + trickling.size(), connections * 9 / 10);
    trickle = std::thread([&] {
        while (!stop.load()) {
            for (int fd : trickling) send(fd, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    // The administrator, from another address, logs in promptly.
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer login = Curl(pid, {"-H", "Content-Type: application/json", "-d",
                                  std::string(R"({"username":"root","password":")") + kPassword + R"("})",
                                  "https://127.0.0.1:443/api/login"});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(login.status, "HTTP/1.1 200 Ok") << login.head << login.body;
    EXPECT_LT(ms.count(), loginLimitMs) << "login took " << ms.count() << " ms";
    RecordProperty("admin_login_ms", static_cast<int>(ms.count()));
    const std::string cookie = CookieOf(login);
    EXPECT_FALSE(cookie.empty());
    // The proxy still answers (its own error page for a closed port).
    HttpAnswer proxied = Curl(pid, {"-x", "http://127.0.0.1:8080", "http://127.0.0.1:9/"});
    EXPECT_EQ(proxied.status.rfind("HTTP/1.1 ", 0), 0u) << proxied.status;

    // A trickled body ends at the request deadline (python3's TLS client).
    Child slow;
    StartCommand(&slow,
                 {"python3", "-c",
                  "import socket,ssl,time\n"
                  "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
                  "s=c.wrap_socket(socket.create_connection(('127.0.0.1',443)))\n"
                  "s.sendall(b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
                  "Content-Length: 200\\r\\n\\r\\n')\n"
                  "t=time.time()\n"
                  "try:\n"
                  "  for i in range(200):\n"
                  "    s.sendall(b' ');time.sleep(0.5)\n"
                  "    s.settimeout(0.01)\n"
                  "    try:\n"
                  "      if s.recv(1)==b'': break\n"
                  "    except socket.timeout: pass\n"
                  "    except ssl.SSLWantReadError: pass\n"
                  "except Exception: pass\n"
                  "print('closed after %d s' % round(time.time()-t))\n"},
                 pid);
    EXPECT_EQ(slow.WaitExit(120), 0) << slow.text;
    int after = -1;
    EXPECT_EQ(sscanf(slow.text.c_str(), "closed after %d s", &after), 1) << slow.text;
    EXPECT_GE(after, 2) << slow.text;
    EXPECT_LE(after, 20) << slow.text;

    stop.store(true);
    trickle.join();
    for (int fd : held) close(fd);
    for (int fd : trickling) close(fd);

    // Refusals are logged once a minute, not once each.
    service.WaitFor("<nothing>", 1);
    EXPECT_LE(service.Occurrences("too many sessions waiting for a login"), 2u) << service.text.size();
    EXPECT_GE(service.Occurrences("too many sessions waiting for a login"), 1u);
    EXPECT_LE(service.Occurrences("Web API: too many"), 2u);
    EXPECT_GE(service.Occurrences("Web API: too many"), 1u);
    kill(pid, SIGTERM);
    service.WaitExit();
}

}  // namespace
