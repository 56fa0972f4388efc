// The shipped service program at an open-files limit of 1024, in a network
// namespace of its own, with servers beside it that hold every connection:
// one address makes the proxy open sockets of its own far beyond its share
// of the connections - CONNECT tunnels, keep-alive requests to many origins
// (their upstream clients kept for reuse), ftp:// requests of many logins
// (idle FTP clients kept after the request), FTP gateway sessions of many
// logins (their upstream clients kept after the session). Each socket is
// charged to the address before it opens, so the service stops short of
// its reserve: another address is served, root logs in over the web API, a
// reload of the configuration reads its files, and the service never runs
// out of descriptors.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "access/auth/InternalUserStore.h"
#include "support/BoundConnect.h"
#include "support/ServiceProgram.h"
#include "support/SpawnInNamespace.h"

namespace {

constexpr u16 kHttpPort = 8080;
constexpr u16 kFtpGatewayPort = 2100;
// Origins on ports from kOriginPort on answer every request and keep the
// connection; kHoldPort accepts and stays silent.
constexpr u16 kSocketsOriginPort = 20000;
constexpr u16 kOrigins = 1600;
constexpr u16 kHoldPort = 18091;
// A server that answers slowly, started by the test that needs it.
constexpr u16 kSlowPort = 18092;
constexpr u16 kFtpPort = 2121;
// Nothing listens there: every connect to it is refused.
constexpr u16 kClosedPort = 19999;
constexpr rlim_t kFileLimit = 1024;
const char kPassword[] = "Adm1n-pass";
const char* const kPython = VxPython();

bool SessionSocketsHasPyftpdlib() {
    return system((std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) == 0;
}

int SessionSocketsOpenDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

// Reads until text has arrived (true) or the connection ends or stays
// silent for its receive time-out (false).
bool ReadUntil(int fd, const std::string& text, std::string* got) {
    std::string data;
    char buffer[4096];
    while (data.find(text) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    if (got != nullptr) *got = data;
    return data.find(text) != std::string::npos;
}

// The origins and the silent server, on every address of the namespace:
// an origin answers each request header with "200 ok" and keeps the
// connection open.
class Servers {
public:
    ~Servers() {
        if (m_thread.joinable()) {
            const char stop = 1;
            EXPECT_EQ(write(m_stop[1], &stop, 1), 1);
            m_thread.join();
        }
        for (const int fd : {m_stop[0], m_stop[1]})
            if (fd >= 0) close(fd);
        for (const pollfd& p : m_listeners) close(p.fd);
    }
    void Start(pid_t pid) {
        ASSERT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        InNamespaceOf(pid, [&] {
            m_listeners.push_back({Listen(kHoldPort), POLLIN, 0});
            for (u16 i = 0; i < kOrigins; ++i) m_listeners.push_back({Listen(kSocketsOriginPort + i), POLLIN, 0});
        });
        for (const pollfd& p : m_listeners) ASSERT_GE(p.fd, 0);
        m_thread = std::thread([this] { Serve(); });
    }

private:
    static int Listen(u16 port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 1024) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void Serve() {
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        // The stop pipe, the silent listener, the origins' listeners, then
        // the connections.
        std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}};
        fds.insert(fds.end(), m_listeners.begin(), m_listeners.end());
        const size_t firstConnection = fds.size();
        std::map<int, std::string> pending;  // origin connections: what arrived
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) break;
            for (size_t l = 1; l < firstConnection; ++l) {
                if ((fds[l].revents & POLLIN) == 0) continue;
                const int fd = accept4(fds[l].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;
                fds.push_back({fd, POLLIN, 0});
                if (l > 1) pending[fd];
            }
            for (size_t i = firstConnection; i < fds.size();) {
                char buffer[4096];
                ssize_t n = 0;
                if (fds[i].revents != 0 && (n = recv(fds[i].fd, buffer, sizeof buffer, 0)) <= 0) {
                    pending.erase(fds[i].fd);
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    continue;
                }
                auto it = pending.find(fds[i].fd);
                if (n > 0 && it != pending.end()) {
                    it->second.append(buffer, static_cast<size_t>(n));
                    for (size_t end; (end = it->second.find("\r\n\r\n")) != std::string::npos;) {
                        it->second.erase(0, end + 4);
                        send(fds[i].fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                    }
                }
                ++i;
            }
        }
        for (size_t i = firstConnection; i < fds.size(); ++i) close(fds[i].fd);
    }

    std::vector<pollfd> m_listeners;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// The program with root's password known, the test's servers allowed as
// targets, its open-files limit lowered to kFileLimit (and the pool sized
// for it by a reload), the servers and a pyftpdlib server on 0.0.0.0:2121
// beside it.
struct Service {
    InstallTree tree;
    Child program;
    Child ftp;
    int ftpInput = -1;
    Servers servers;
    size_t reloads = 0;

    void Start() {
        {
            InternalUserStore store;
            store.SetDirectory((tree.dir.path / "conf/").c_str());
            ASSERT_TRUE(store.SetPassword("root", kPassword));
        }
        fs::create_directories(tree.dir.path / "ftproot");
        InstallTree::WriteText(tree.dir.path / "ftproot" / "hello.txt", "hello\n");
        // Loopback targets open only to rules naming the address with its
        // port: one rule for each origin the tests reach.
        std::string rules = "001 allow url tcptunnel://127.0.0.1:" + std::to_string(kHoldPort) +
                            "\n002 allow url ftp://127.0.0.1:" + std::to_string(kFtpPort) +
                            "\n003 allow url tcptunnel://127.0.0.1:" + std::to_string(kClosedPort) +
                            "\n004 allow url http://unknown.host.test\n";
        u32 number = 100;
        for (const u16 port : {kHoldPort, kSlowPort})
            rules += std::to_string(number++) + " allow url http://127.0.0.1:" + std::to_string(port) + "\n";
        for (u16 i = 0; i < kOrigins; ++i)
            rules += std::to_string(number++) + " allow url http://127.0.0.1:" + std::to_string(kSocketsOriginPort + i) + "\n";
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n" + rules +
                                   "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
        ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << program.text;
        ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
        ASSERT_TRUE(program.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << program.text;
        servers.Start(program.pid);
        if (::testing::Test::HasFatalFailure()) return;
        ftp.pid = SpawnIn(program.pid,
                          {kPython, std::string(VxSourceDir()) + "/tests/webproxy/ftp_peer.py", "server",
                           (tree.dir.path / "ftproot").string(), std::to_string(kFtpPort), "0.0.0.0"},
                          &ftp.out, &ftpInput);
        ASSERT_GT(ftp.pid, 0);
        ASSERT_TRUE(ftp.WaitFor("PORT ", 30)) << ftp.text;
        const rlimit lowered{kFileLimit, kFileLimit};
        ASSERT_EQ(prlimit(program.pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
        Reload();
    }
    ~Service() {
        if (ftpInput >= 0) close(ftpInput);
        if (ftp.pid > 0) ftp.WaitExit();
        if (program.pid > 0) {
            kill(program.pid, SIGTERM);
            program.WaitExit();
        }
    }
    // -reloadcfg, and the program reading its configuration again.
    void Reload() {
        const auto [status, output] = RunProgram({"-reloadcfg"});
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(program.WaitForCount("VX-control: Configuration reloaded", ++reloads, 60)) << program.text;
    }
    // One request through the proxy from source: curl's status and body.
    std::pair<int, std::string> Fetch(const char* source, const std::string& url) {
        return RunIn({"curl", "-s", "--max-time", "60", "--interface", source, "-x", "http://127.0.0.1:8080", url});
    }
    // Root's login over the web API: its status line.
    std::string RootLogin() {
        const auto [status, out] =
            RunIn({"curl", "-s", "-k", "-i", "--max-time", "60", "-H", "Content-Type: application/json", "-d",
                   std::string(R"({"username":"root","password":")") + kPassword + R"("})",
                   "https://127.0.0.1/api/login"});
        return out.substr(0, out.find("\r\n"));
    }
    std::pair<int, std::string> RunIn(const std::vector<std::string>& argv) {
        Child c;
        StartCommand(&c, argv, program.pid);
        const int status = c.WaitExit(120);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.text};
    }
};

// The shapes of one address's sessions: each opens count of its sockets
// and returns what they came to ("200" for each that got through, else
// what it got), keeping its connections in fds.
using Shape = std::function<void(size_t count, std::vector<int>& fds, std::map<std::string, size_t>& outcomes)>;

const char kBusy[] = "127.0.0.2";

int Connect(u16 port) { return testsupport::ConnectBound(kBusy, "127.0.0.1", port, 20); }

// Keep-alive requests for url(0) to url(count - 1), over a few connections.
void SendRequests(const std::function<std::string(size_t)>& url, size_t count, std::vector<int>& fds,
                  std::map<std::string, size_t>& outcomes) {
    const size_t connections = 4;
    for (size_t c = 0; c < connections; ++c) {
        const int fd = Connect(kHttpPort);
        if (fd < 0) {
            ++outcomes["connect failed"];
            continue;
        }
        fds.push_back(fd);
        for (size_t i = c; i < count; i += connections) {
            const std::string request = "GET " + url(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ++outcomes["send failed"];
                break;
            }
            // Each answer is short and ends the read; its body's end is
            // what the next read would see first, so read past it.
            std::string answer;
            const bool headed = ReadUntil(fd, "\r\n\r\n", &answer);
            const std::string status = headed ? answer.substr(9, 3) : "connection ended";
            ++outcomes[status];
            if (!headed) break;
            const size_t length = answer.find("Content-Length: ");
            const size_t bodyLength = length == std::string::npos ? 0 : std::stoul(answer.substr(length + 16));
            std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            char buffer[4096];
            while (body.size() < bodyLength) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                body.append(buffer, static_cast<size_t>(n));
            }
        }
    }
}

void Tunnels(size_t count, std::vector<int>& fds, std::map<std::string, size_t>& outcomes) {
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(kHoldPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t i = 0; i < count; ++i) {
        const int fd = Connect(kHttpPort);
        if (fd < 0) {
            ++outcomes["connect failed"];
            continue;
        }
        fds.push_back(fd);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        ++outcomes[ReadUntil(fd, "\r\n\r\n", &answer) ? answer.substr(9, 3) : "connection ended"];
    }
}

// FTP gateway sessions, one after another, each logging in with another
// password (another login, not one kept before) and leaving: the login's
// upstream client is kept for reuse after its session ended.
void FtpLogins(size_t count, std::vector<int>&, std::map<std::string, size_t>& outcomes) {
    for (size_t i = 0; i < count; ++i) {
        const int fd = Connect(kFtpGatewayPort);
        if (fd < 0) {
            ++outcomes["connect failed"];
            continue;
        }
        const std::string steps[] = {"", "USER anonymous@127.0.0.1:" + std::to_string(kFtpPort) + "\r\n",
                                     "PASS guest" + std::to_string(i) + "@example.test\r\n"};
        const char* expected[] = {"220", "331", "230"};
        std::string outcome = "200";
        for (size_t step = 0; step < 3 && outcome == "200"; ++step) {
            if (!steps[step].empty()) send(fd, steps[step].data(), steps[step].size(), MSG_NOSIGNAL);
            std::string reply;
            if (!ReadUntil(fd, "\r\n", &reply))
                outcome = "ended before " + std::string(expected[step]);
            else if (reply.compare(0, 3, expected[step]) != 0)
                outcome = reply.substr(0, reply.find('\r'));
        }
        ++outcomes[outcome];
        static const char kQuit[] = "QUIT\r\n";
        send(fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL);
        ReadUntil(fd, "\r\n", nullptr);
        close(fd);
    }
}

TEST(SessionSocketsProgram, OneAddressOpeningSocketsThroughItsSessionsLeavesTheReserve) {
    if (!SessionSocketsHasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    // The test's own end of every connection.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 8192) GTEST_SKIP() << "needs an open-files limit of 8192 for its own connections";
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const struct {
        const char* name;
        Shape shape;
        size_t count;
    } rows[] = {
        {"CONNECT tunnels to a server that holds them", Tunnels, 900},
        {"keep-alive requests to many origins",
         [](size_t count, std::vector<int>& fds, std::map<std::string, size_t>& outcomes) {
             SendRequests([](size_t i) { return "http://127.0.0.1:" + std::to_string(kSocketsOriginPort + i) + "/"; },
                          count, fds, outcomes);
         },
         kOrigins},
        // Each login (another password) is another FTP client kept.
        {"ftp:// requests of many logins",
         [](size_t count, std::vector<int>& fds, std::map<std::string, size_t>& outcomes) {
             SendRequests(
                 [](size_t i) {
                     return "ftp://anonymous:guest" + std::to_string(i) + "@127.0.0.1:" + std::to_string(kFtpPort) +
                            "/hello.txt";
                 },
                 count, fds, outcomes);
         },
         450},
        {"FTP gateway sessions of many logins", FtpLogins, 450},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Service service;
        service.Start();
        if (HasFatalFailure()) return;
        const pid_t pid = service.program.pid;
        std::vector<int> fds;
        std::map<std::string, size_t> outcomes;
        InNamespaceOf(pid, [&] { row.shape(row.count, fds, outcomes); });
        const int most = SessionSocketsOpenDescriptors(pid);
        std::string seen = "descriptors " + std::to_string(most) + "; ";
        for (const auto& [outcome, count] : outcomes) seen += "'" + outcome + "' x" + std::to_string(count) + "; ";
        // Many got through; the rest were refused on the way, not left to
        // eat the reserve.
        EXPECT_GE(outcomes["200"], 50u) << seen;
        EXPECT_LT(most, static_cast<int>(kFileLimit) - 128) << seen;

        // Another address is served, root logs in, the configuration is
        // read again.
        const auto [status, body] =
            service.Fetch("127.0.0.3", "http://127.0.0.1:" + std::to_string(kSocketsOriginPort) + "/again");
        EXPECT_EQ(status, 0) << seen;
        EXPECT_EQ(body, "ok") << seen;
        EXPECT_EQ(service.RootLogin(), "HTTP/1.1 200 Ok") << seen;
        service.Reload();
        for (const int fd : fds) close(fd);
        EXPECT_EQ(service.program.text.find("Failed to open config-file"), std::string::npos) << service.program.text;
        EXPECT_EQ(service.program.text.find("Out of file descriptors"), std::string::npos) << service.program.text;
    }
}

// Raises this process's open-files limit to its hard limit: false when
// that is under 4096.
bool RaiseOpenFilesLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 4096) return false;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    return true;
}

// After a load: the program's descriptors come back within 16 of before
// (waited for up to a minute), and the busy address then opens 150 tunnels
// (each holds two places, the client's and the server's: as many as fit in
// most of its share); the descriptors never ran out.
template <class Program>
void ExpectDescriptorsBackAndTunnelsOpen(const Program& program, int before, const std::string& seen) {
    const pid_t pid = program.pid;
    int now = SessionSocketsOpenDescriptors(pid);
    for (int waited = 0; waited < 600 && now > before + 16; ++waited) {
        usleep(100000);
        now = SessionSocketsOpenDescriptors(pid);
    }
    EXPECT_LE(now, before + 16) << seen;
    std::vector<int> fds;
    std::map<std::string, size_t> tunnels;
    InNamespaceOf(pid, [&] { Tunnels(150, fds, tunnels); });
    EXPECT_EQ(tunnels["200"], 150u) << seen;
    for (const int fd : fds) close(fd);
    EXPECT_EQ(program.text.find("Out of file descriptors"), std::string::npos);
}

// One request on a connection of its own to port from the busy address: the
// last line of what came back (lines of it awaited), or what happened
// instead.
std::string AskOnce(u16 port, const std::string& request, bool hangUp, size_t lines) {
    const int fd = Connect(port);
    if (fd < 0) return "connect failed";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = "hung up";
    if (!hangUp) {
        answer.clear();
        char buffer[4096];
        ssize_t n = 0;
        auto count = [&] { return static_cast<size_t>(std::count(answer.begin(), answer.end(), '\n')); };
        while (count() < lines && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
        if (count() < lines) answer = "connection ended after " + std::to_string(count()) + " line(s)";
        else if (lines > 1) answer.erase(0, answer.rfind('\n', answer.size() - 2) + 1);
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// Sessions whose upstream socket fails (refused, a name that does not
// resolve, a client that leaves while its server is silent or its tunnel
// opens)
// give its place back, thousands of times over: afterwards the address
// holds nothing, its descriptors are back, and it opens as many tunnels as
// its share allows.
TEST(SessionSocketsProgram, FailedUpstreamSocketsGiveTheirPlacesBack) {
    if (!RaiseOpenFilesLimit()) GTEST_SKIP() << "needs an open-files limit of 4096 for its own connections";
    const std::string closed = "127.0.0.1:" + std::to_string(kClosedPort);
    const struct {
        const char* name;
        std::string request;
        bool hangUp;
        size_t count;
        u16 port = kHttpPort;
        size_t lines = 1;  // of the answer awaited
    } rows[] = {
        {"GET to a closed port", "GET http://" + closed + "/ HTTP/1.1\r\nHost: x\r\n\r\n", false, 2000},
        {"CONNECT to a closed port", "CONNECT " + closed + " HTTP/1.1\r\nHost: x\r\n\r\n", false, 2000},
        {"GET to a name that does not resolve", "GET http://unknown.host.test/ HTTP/1.1\r\nHost: x\r\n\r\n", false,
         1000},
        {"ftp:// to a closed port", "GET ftp://" + closed + "/x HTTP/1.1\r\nHost: x\r\n\r\n", false, 1000},
        {"client leaving while its server is silent",
         "GET http://127.0.0.1:" + std::to_string(kHoldPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n", true, 2000},
        // The greeting, then the answers to the user and to the password
        // (which connects).
        {"FTP gateway login to a closed port", "USER anonymous@" + closed + "\r\nPASS guest\r\n", false, 1000,
         kFtpGatewayPort, 3},
        {"FTP gateway login left at once",
         "USER anonymous@127.0.0.1:" + std::to_string(kHoldPort) + "\r\nPASS guest\r\n", true, 1000, kFtpGatewayPort},
        {"CONNECT left at once", "CONNECT 127.0.0.1:" + std::to_string(kHoldPort) + " HTTP/1.1\r\nHost: x\r\n\r\n",
         true, 2000},
    };
    Service service;
    service.Start();
    if (HasFatalFailure()) return;
    const pid_t pid = service.program.pid;
    const int before = SessionSocketsOpenDescriptors(pid);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, size_t> outcomes;
        InNamespaceOf(pid, [&] {
            for (size_t i = 0; i < row.count; ++i) ++outcomes[AskOnce(row.port, row.request, row.hangUp, row.lines)];
        });
        std::string seen;
        for (const auto& [outcome, count] : outcomes) seen += "'" + outcome + "' x" + std::to_string(count) + "; ";
        RecordProperty(row.name, seen);
        EXPECT_EQ(outcomes["connect failed"], 0u) << seen;
        // The sessions end by themselves; their descriptors go with them.
        ExpectDescriptorsBackAndTunnelsOpen(service.program, before, seen);
    }
}

// One address keeps opening tunnels past its share and closing its oldest
// ones while another address fetches from the origins: the pool is full all
// along, so each of the second address's connections (and its upstream
// sockets) makes one of the first address's places give way, as those
// places' sockets close by themselves. A place that gave way shuts down
// only its own socket: every fetch of the second address gets through, and
// afterwards the first address holds nothing and opens its tunnels again.
TEST(SessionSocketsProgram, GivingWayWhileTheBiggestHolderClosesHitsOnlyItsSockets) {
    if (!RaiseOpenFilesLimit()) GTEST_SKIP() << "needs an open-files limit of 4096 for its own connections";
    Service service;
    service.Start();
    if (HasFatalFailure()) return;
    const pid_t pid = service.program.pid;
    const int before = SessionSocketsOpenDescriptors(pid);
    std::atomic<bool> done{false};
    std::map<std::string, size_t> busy;
    std::map<std::string, size_t> other;
    std::thread tunnels([&] {
        InNamespaceOf(pid, [&] {
            const std::string request =
                "CONNECT 127.0.0.1:" + std::to_string(kHoldPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            std::deque<int> open;
            while (!done.load()) {
                const int fd = Connect(kHttpPort);
                if (fd < 0) {
                    ++busy["connect failed"];
                    continue;
                }
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string answer;
                ++busy[ReadUntil(fd, "\r\n", &answer) ? answer.substr(0, answer.find("\r\n")) : "connection ended"];
                open.push_back(fd);
                if (open.size() > 250) {
                    close(open.front());
                    open.pop_front();
                }
            }
            for (const int fd : open) close(fd);
        });
    });
    InNamespaceOf(pid, [&] {
        for (size_t i = 0; i < 600; ++i) {
            const int fd = testsupport::ConnectBound("127.0.0.3", "127.0.0.1", kHttpPort, 20);
            if (fd < 0) {
                ++other["connect failed"];
                continue;
            }
            const std::string request =
                "GET http://127.0.0.1:" + std::to_string(kSocketsOriginPort + i % 200) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string answer;
            ++other[ReadUntil(fd, "\r\n", &answer) ? answer.substr(0, answer.find("\r\n")) : "connection ended"];
            close(fd);
        }
    });
    done = true;
    tunnels.join();
    std::string seen;
    for (const auto* outcomes : {&busy, &other}) {
        for (const auto& [outcome, count] : *outcomes) seen += "'" + outcome + "' x" + std::to_string(count) + "; ";
        seen += "| ";
    }
    RecordProperty("outcomes", seen);
    EXPECT_EQ(other["HTTP/1.1 200 OK"], 600u) << seen;
    EXPECT_GE(busy["HTTP/1.1 200 Connection established"], 250u) << seen;
    ExpectDescriptorsBackAndTunnelsOpen(service.program, before, seen);
}

// A kept upstream connection that one address opened and another address's
// download then took: the first address fills the pool with tunnels and a
// third address's request makes its oldest place give way. That place is
// never the download's connection, which counts against its taker: the
// download arrives whole.
TEST(SessionSocketsProgram, AKeptConnectionTakenByAnotherClientIsNotTheOpenersToGiveAway) {
    if (!RaiseOpenFilesLimit()) GTEST_SKIP() << "needs an open-files limit of 4096 for its own connections";
    Service service;
    service.Start();
    if (HasFatalFailure()) return;
    const pid_t pid = service.program.pid;
    // An origin on one connection: "/short" answers at once, "/long" sends
    // its body in pieces over seconds.
    constexpr size_t kPieces = 100, kPiece = 1024;
    int listener = -1;
    InNamespaceOf(pid, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(kSlowPort);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(listener, 16), 0);
    });
    std::thread origin([listener] {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        while (ReadUntil(fd, "\r\n\r\n", &request)) {
            if (request.find("/long") == std::string::npos) {
                static const char kShort[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                send(fd, kShort, sizeof kShort - 1, MSG_NOSIGNAL);
                continue;
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces * kPiece) + "\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string piece(kPiece, 'x');
            for (size_t i = 0; i < kPieces && send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0; ++i)
                usleep(50000);
        }
        close(fd);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(kSlowPort);
    std::string first;
    InNamespaceOf(pid, [&] {
        first = AskOnce(kHttpPort, "GET " + url + "/short HTTP/1.1\r\nHost: x\r\n\r\n", false, 1);
    });
    EXPECT_EQ(first, "HTTP/1.1 200 OK");
    std::string body;
    std::thread download([&] {
        InNamespaceOf(pid, [&] {
            const int fd = testsupport::ConnectBound("127.0.0.4", "127.0.0.1", kHttpPort, 20);
            ASSERT_GE(fd, 0);
            const std::string request = "GET " + url + "/long HTTP/1.1\r\nHost: x\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string answer;
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
                const size_t end = answer.find("\r\n\r\n");
                if (end != std::string::npos && answer.size() - end - 4 >= kPieces * kPiece) break;
            }
            const size_t end = answer.find("\r\n\r\n");
            body = end == std::string::npos ? "" : answer.substr(end + 4);
            close(fd);
        });
    });
    // The first address fills the pool while the download runs; a third
    // address's request makes its oldest places give way.
    usleep(500000);
    std::vector<int> fds;
    std::map<std::string, size_t> tunnels;
    InNamespaceOf(pid, [&] { Tunnels(250, fds, tunnels); });
    const auto [status, fetched] =
        service.Fetch("127.0.0.3", "http://127.0.0.1:" + std::to_string(kSocketsOriginPort) + "/third");
    EXPECT_EQ(fetched, "ok");
    download.join();
    for (const int fd : fds) close(fd);
    EXPECT_GE(tunnels["200"], 100u);
    EXPECT_EQ(body.size(), kPieces * kPiece);
    shutdown(listener, SHUT_RDWR);
    origin.join();
    close(listener);
}

}  // namespace
