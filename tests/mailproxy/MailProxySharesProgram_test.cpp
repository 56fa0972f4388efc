// The built service's mail proxies (POP3, IMAP, NNTP, transparent SMTP)
// share the listener's sessions with every other counted service: one
// address that holds three times the session limit on all four ports -
// idle after the greeting, a command begun and never ended, a command its
// server never answers - and connects again whenever one is closed leaves
// another address greeted on each port.

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BoundConnect.h"
#include "support/ServiceProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionLimit = 8;

// How long a greeting may take under the flood: 2 s on a machine of its
// own (VX_FLOOD_LOGIN_MS=2000), generous on a loaded CI machine with the
// sanitizers. The waits of the flood's sessions are minutes.
int GreetingLimitMs() {
    const char* text = getenv("VX_FLOOD_LOGIN_MS");
    return text != nullptr && atoi(text) > 0 ? atoi(text) : 20000;
}

struct Protocol {
    const char* name;
    u16 port;        // the proxy's
    u16 serverPort;  // its server's
    const char* serverGreeting;
    const char* greeting;      // how the proxy's greeting starts
    const char* halfCommand;   // never ended
    const char* fullCommand;   // the server never answers it
};

const Protocol kProtocols[] = {
    {"POP3", 110, 11110, "+OK server ready\r\n", "+OK ", "USER al", "USER alice\r\n"},
    {"IMAP", 143, 11143, "* OK server ready\r\n", "* OK", "a1 LOGIN al", "a1 LOGIN alice secret\r\n"},
    {"NNTP", 119, 11119, "200 server ready\r\n", "200 ", "GROUP al", "GROUP alt.test\r\n"},
    {"SMTP", 25, 11125, "220 server ready\r\n", "220 ", "EHLO al", "EHLO client.test\r\n"},
};

// The mail servers: each greets at once and then answers nothing.
const char kServers[] =
    "import socket,sys,threading\n"
    "def serve(port,greeting):\n"
    "  l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "  l.bind(('127.0.0.1',port));l.listen(512)\n"
    "  def hold(c):\n"
    "    try:\n"
    "      while c.recv(4096): pass\n"
    "    except Exception: pass\n"
    "    c.close()\n"
    "  while True:\n"
    "    c,a=l.accept();c.sendall(greeting)\n"
    "    threading.Thread(target=hold,args=(c,),daemon=True).start()\n"
    "for i in range(1,len(sys.argv),2):\n"
    "  threading.Thread(target=serve,args=(int(sys.argv[i]),sys.argv[i+1].encode()+b'\\r\\n'),daemon=True).start()\n"
    "print('listening',flush=True)\n"
    "threading.Event().wait()\n";

// Keeps connections of source open to every proxy, a third of them idle,
// a third with a command begun, a third with a command sent; a connection
// the proxy closes is opened again at once.
class MailFlood {
public:
    MailFlood(pid_t pid, const char* source, int perProtocol) {
        m_thread = std::thread([this, pid, source, perProtocol] {
            const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
            close(ns);
            std::vector<pollfd> fds;
            std::vector<std::string> payloads;
            for (const Protocol& p : kProtocols)
                for (int i = 0; i < perProtocol; ++i) {
                    payloads.push_back(i % 3 == 0 ? "" : i % 3 == 1 ? p.halfCommand : p.fullCommand);
                    fds.push_back({-1, POLLIN, 0});
                    m_ports.push_back(p.port);
                }
            for (size_t i = 0; i < fds.size(); ++i) fds[i].fd = Open(source, i, payloads[i]);
            m_ready.store(true);
            char buffer[4096];
            while (!m_stop.load()) {
                if (poll(fds.data(), fds.size(), 100) <= 0) continue;
                bool again = false;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
                    if (fds[i].fd >= 0 && recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
                    if (fds[i].fd >= 0) close(fds[i].fd);
                    fds[i].fd = Open(source, i, payloads[i]);
                    ++m_reconnects;
                    again = true;
                }
                if (again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (pollfd& p : fds)
                if (p.fd >= 0) close(p.fd);
        });
        while (!m_ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~MailFlood() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    u64 Reconnects() const { return m_reconnects.load(); }

private:
    int Open(const char* source, size_t i, const std::string& payload) {
        const int fd = testsupport::ConnectBound(source, "127.0.0.1", m_ports[i], 0);
        if (fd >= 0 && !payload.empty()) send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        return fd;
    }

    std::vector<u16> m_ports;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<u64> m_reconnects{0};
};

// The first line the proxy sends on a new connection of source, and how
// long it took.
std::string Greeting(const char* source, u16 port, long* ms) {
    const auto start = Clock::now();
    const int fd = testsupport::ConnectBound(source, "127.0.0.1", port, 60);
    std::string line;
    if (fd >= 0) {
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
        close(fd);
    }
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return fd < 0 ? "<no connection>" : line.empty() ? "<closed>" : line;
}

TEST(MailProxySharesProgram, OneAddressHoldingEveryMailProxyLeavesAnotherGreeted) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);

    InstallTree tree;
    std::string conf = "hostname gw.example.test\n<SERVICES>\npop3 yes\nimap yes\nnntp yes\nsmtp_t yes\n</SERVICES>\n"
                       "<http_proxy>\nthreads_limit " +
                       std::to_string(kSessionLimit) + "\n</http_proxy>\n";
    for (const Protocol& p : kProtocols) {
        const std::string name = p.name;
        conf += "<" + name + "_PROXY>\n" + name + "_SERVER 127.0.0.1\n" + name + "_SERVER_PORT " +
                std::to_string(p.serverPort) + "\n</" + name + "_PROXY>\n";
    }
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", conf);
    Child program;
    Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
    for (const Protocol& p : kProtocols)
        ASSERT_TRUE(program.WaitFor(":" + std::to_string(p.port) + "\n", 60)) << p.name << program.text;
    // Until the virus engine has loaded, the listener holds every session
    // unstarted, beyond any share: a flood that came before then would
    // wait there and never be closed (no reconnects on a loaded machine).
    ASSERT_TRUE(program.WaitFor("Loaded scanmodule 'ZvQ7'", 300)) << program.text;
    Child servers;
    std::vector<std::string> argv = {"python3", "-c", kServers};
    for (const Protocol& p : kProtocols) {
        argv.push_back(std::to_string(p.serverPort));
        argv.push_back(std::string(p.serverGreeting, strlen(p.serverGreeting) - 2));
    }
    StartInNamespaceOf(&servers, program.pid, argv);
    ASSERT_TRUE(servers.WaitFor("listening", 30)) << servers.text;

    {
        MailFlood flood(program.pid, "127.0.0.2", 3 * kSessionLimit);
        // The flood holds every session, and what the service closes comes
        // again.
        for (int i = 0; i < 600 && flood.Reconnects() < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GE(flood.Reconnects(), 20u);
        for (const Protocol& p : kProtocols) {
            std::vector<std::string> bad;
            InNamespaceOf(program.pid, [&] {
                for (int i = 0; i < 10; ++i) {
                    long ms = 0;
                    const std::string line = Greeting("127.0.0.3", p.port, &ms);
                    if (line.rfind(p.greeting, 0) != 0 || ms > GreetingLimitMs())
                        bad.push_back("'" + line + "' after " + std::to_string(ms) + " ms");
                }
            });
            std::cout << "[ greeted  ] " << p.name << ": " << 10 - bad.size() << " of 10 in time; flood reconnects "
                      << flood.Reconnects() << std::endl;
            EXPECT_LE(bad.size(), 1u) << p.name << ": " << bad.size() << " of 10, first: " << (bad.empty() ? "" : bad[0]);
        }
    }
    kill(servers.pid, SIGKILL);
    servers.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    // Refusals and give-ways are counted, not logged one by one.
    EXPECT_LE(CountIn(program.text, "Session of 127.0.0.2 ended: it gave way"), 3u);
    EXPECT_LE(CountIn(program.text, "Connection of 127.0.0.2 refused"), 3u);
}

}  // namespace
