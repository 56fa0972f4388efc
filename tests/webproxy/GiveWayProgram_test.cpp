// The shipped service program at its session limit, in a network namespace
// of its own: one client's sessions all wait for their servers (a connect
// to an address that never answers, a server that never sends its answer
// header, one that stalls in the body, an FTP server that never greets).
// Another client's request is served at once, and the busy client's oldest
// session, asked to give way, ends within seconds instead of waiting out
// its minute-long time-outs: its server connection goes, and the log says
// why once.

#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "ProxyWithOrigin.h"
#include "support/BoundConnect.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A server on 127.0.0.1:port in the program's namespace that accepts every
// connection, sends it reply (empty: nothing) and then stays silent. It
// counts the connections it accepted and those the other end closed.
class SilentServer {
public:
    ~SilentServer() {
        if (m_thread.joinable()) {
            const char stop = 1;
            EXPECT_EQ(write(m_stop[1], &stop, 1), 1);
            m_thread.join();
        }
        for (const int fd : {m_stop[0], m_stop[1], m_listener})
            if (fd >= 0) close(fd);
    }
    void Start(pid_t pid, u16 port, const std::string& reply) {
        m_reply = reply;
        ASSERT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        InNamespaceOf(pid, [&] {
            m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(m_listener, 0);
            const int on = 1;
            setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
            ASSERT_EQ(listen(m_listener, 64), 0);
        });
        m_thread = std::thread([this] { Serve(); });
    }
    // Waits until at least count connections were accepted (closed); false
    // when seconds passed first.
    bool WaitAccepted(int count, int seconds) { return WaitUntil(m_accepted, count, seconds); }
    bool WaitClosed(int count, int seconds) { return WaitUntil(m_closed, count, seconds); }
    int Closed() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_closed;
    }

private:
    void Serve() {
        std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) break;
            if (fds[1].revents & POLLIN) {
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    if (!m_reply.empty()) send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                    fds.push_back({fd, POLLIN, 0});
                    Count(m_accepted);
                }
            }
            for (size_t i = 2; i < fds.size();) {
                char buffer[4096];
                if (fds[i].revents != 0 && recv(fds[i].fd, buffer, sizeof buffer, 0) <= 0) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    Count(m_closed);
                    continue;
                }
                ++i;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
    }
    void Count(int& counter) {
        std::lock_guard<std::mutex> hold(m_lock);
        ++counter;
        m_changed.notify_all();
    }
    bool WaitUntil(int& counter, int count, int seconds) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return counter >= count; });
    }

    std::string m_reply;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_accepted = 0;
    int m_closed = 0;
};

// The connections of the program to address that wait for the answer to
// their connect (ss, in its namespace).
int SynSentTo(pid_t pid, const std::string& address) {
    const auto [status, out] = RunIn(pid, {"ss", "-Htn", "state", "syn-sent", "dst", address});
    if (status != 0) return -1;
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Waits up to seconds until count(pid) is want; the last count.
int WaitForCount(pid_t pid, const std::string& address, int want, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int count = SynSentTo(pid, address);
    while (count != want && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = SynSentTo(pid, address);
    }
    return count;
}

// Whether the proxy has closed fd (what it sent before is read and
// dropped); false while it is open and silent.
bool ClosedByProxy(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

constexpr int kLimit = 4;

TEST(GiveWayProgram, ASessionWaitingForItsServerGivesWayAtOnce) {
    const std::string blackholed = "10.77.0.2";
    const struct {
        const char* name;
        std::string url;
        std::string reply;  // what the silent server sends; unused for the blackholed address
        bool ftp;
        bool blackhole;
    } rows[] = {
        {"connect to an address that never answers", "http://" + blackholed + ":8081/x", "", false, true},
        {"answer header wait", "http://127.0.0.1:18090/x", "", false, false},
        {"stalled body", "http://127.0.0.1:18090/x",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\nthe start of the body",
         false, false},
        // Far past the held-back part and the threshold of the kernel
        // relay: the session waits for the server in its splice.
        {"stalled large body relayed in the kernel", "http://127.0.0.1:18090/x",
         "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 10000000\r\n\r\n%PDF-1.4\n" +
             std::string(400000, 'a'),
         false, false},
        {"FTP server that never greets", "ftp://127.0.0.1:18091/file.txt", "", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every time-out of the busy client's sessions is a minute.
        ProxyWithOrigin proxy("<http_proxy>\nthreads_limit " + std::to_string(kLimit) +
                              "\nsessionActive_Timeout 60000\nserverConnect_Timeout 60000\n"
                              "serverResponse_Timeout 60000\n</http_proxy>\n"
                              "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                              "901 allow url http://127.0.0.1:18090\n902 allow url ftp://127.0.0.1:18091\n"
                              "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
        proxy.AddFile("hello", "hello\n");
        proxy.Start();
        const pid_t pid = proxy.program.pid;
        SilentServer server;
        if (row.blackhole) {
            // A neighbour that no interface answers for: the connect's
            // packets leave and vanish.
            for (const std::vector<std::string>& command :
                 {std::vector<std::string>{"ip", "link", "add", "vxhole0", "type", "veth", "peer", "name", "vxhole1"},
                  {"ip", "addr", "add", "10.77.0.1/24", "dev", "vxhole0"},
                  {"ip", "link", "set", "vxhole0", "up"},
                  {"ip", "link", "set", "vxhole1", "up"},
                  {"ip", "neigh", "add", blackholed, "lladdr", "02:00:00:00:77:02", "dev", "vxhole0", "nud",
                   "permanent"}})
                ASSERT_EQ(RunIn(pid, command).first, 0) << command[1] << " " << command[2];
        } else {
            server.Start(pid, row.ftp ? 18091 : 18090, row.reply);
        }
        // The busy client's sessions reach the limit, each waiting for its
        // server.
        const std::string request = "GET " + row.url + " HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> busy;
        InNamespaceOf(pid, [&] {
            for (int i = 0; i < kLimit; ++i) {
                const int fd = testsupport::ConnectBound("127.0.0.2", "127.0.0.1", 8080, 60);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
                busy.push_back(fd);
            }
        });
        ASSERT_EQ(busy.size(), static_cast<size_t>(kLimit));
        if (row.blackhole) {
            ASSERT_EQ(WaitForCount(pid, blackholed, kLimit, 60), kLimit) << proxy.program.text;
        } else {
            ASSERT_TRUE(server.WaitAccepted(kLimit, 60)) << proxy.program.text;
        }

        // Another client is served at once.
        const auto start = Clock::now();
        const auto [status, body] =
            proxy.Curl({"--max-time", "50", "--interface", "127.0.0.3", proxy.Url("/files/hello")});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(body, "hello\n");
        // Slack for a loaded machine; the waits it guards against are a
        // minute.
        EXPECT_LT(SecondsSince(start), 15.0);

        // The busy client's oldest session ended: its server connection is
        // gone long before its time-outs, and only that one.
        if (row.blackhole) {
            EXPECT_EQ(WaitForCount(pid, blackholed, kLimit - 1, 20), kLimit - 1);
        } else {
            EXPECT_TRUE(server.WaitClosed(1, 20));
        }
        EXPECT_LT(SecondsSince(start), 25.0);
        EXPECT_TRUE(proxy.program.WaitFor("Session of 127.0.0.2 ended: it gave way to another client's at the "
                                          "session limit",
                                          20))
            << proxy.program.text;
        // Its client was closed, as at a give-way while it read the client;
        // the other sessions still wait.
        int closedClients = 0;
        for (const int fd : busy) closedClients += ClosedByProxy(fd) ? 1 : 0;
        EXPECT_EQ(closedClients, 1);
        if (!row.blackhole) {
            EXPECT_EQ(server.Closed(), 1);
        }
        for (const int fd : busy) close(fd);
    }
}

// The server-side (receive) queues of the program's established
// connections on 127.0.0.1:8080 from source: one number per connection.
std::vector<int> ReceiveQueuesFrom(pid_t pid, const std::string& source) {
    const auto [status, out] =
        RunIn(pid, {"ss", "-Htn", "state", "established", "src", "127.0.0.1:8080", "dst", source});
    std::vector<int> queues;
    std::istringstream lines(out);
    for (int queue, send; lines >> queue >> send;) {
        queues.push_back(queue);
        std::string rest;
        std::getline(lines, rest);
    }
    return queues;
}

// A listed front end's sessions at the session limit, each a primary
// waiting for the second connection it announced (half a minute before it
// gives up): another client is served at once, and the front end's oldest
// session, asked to give way, ends within seconds instead of waiting out
// the pairing.
TEST(GiveWayProgram, AFrontEndSessionWaitingForItsPairGivesWayAtOnce) {
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit " + std::to_string(kLimit) +
                          "\nfrontend_addresses 127.0.0.2\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    std::vector<int> busy;
    InNamespaceOf(pid, [&] {
        for (int i = 0; i < kLimit; ++i) {
            const int fd = testsupport::ConnectBound("127.0.0.2", "127.0.0.1", 8080, 60);
            ASSERT_GE(fd, 0);
            // The second connection, from port 40000 + i, never comes.
            const std::string line = "$ISAINFO client=127.0.0.1:5555 server=192.0.2.10:80 proxy=127.0.0.2:" +
                                     std::to_string(30000 + i) + ":" + std::to_string(40000 + i) +
                                     " policy='Sales%20Team'\r\n";
            ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
            busy.push_back(fd);
        }
    });
    ASSERT_EQ(busy.size(), static_cast<size_t>(kLimit));
    // Every session has read its line: all of them wait for their pairs.
    const auto read = [&] {
        const std::vector<int> queues = ReceiveQueuesFrom(pid, "127.0.0.2");
        return queues.size() == static_cast<size_t>(kLimit) &&
               std::all_of(queues.begin(), queues.end(), [](int q) { return q == 0; });
    };
    for (int i = 0; i < 300 && !read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(read()) << proxy.program.text;

    const auto start = Clock::now();
    const auto [status, body] =
        proxy.Curl({"--max-time", "25", "--interface", "127.0.0.3", proxy.Url("/files/hello")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello\n");
    // The pairing waits 30 s; slack for a loaded machine below that.
    EXPECT_TRUE(proxy.program.WaitFor("Session of 127.0.0.2 ended: it gave way to another client's at the "
                                      "session limit",
                                      15))
        << proxy.program.text;
    EXPECT_LT(SecondsSince(start), 20.0);
    int closedClients = 0;
    for (const int fd : busy) closedClients += ClosedByProxy(fd) ? 1 : 0;
    EXPECT_EQ(closedClients, 1);
    for (const int fd : busy) close(fd);
}

}  // namespace
