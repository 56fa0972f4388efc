// The built service in a network namespace of its own, tried as a local
// user without an account (sockets owned by uid 65534), a LAN of 89 hosts
// in a second namespace and a session that never reads: none of them gains
// a right, stalls the web API or locks the administrator out; and a
// client's burst of parallel handshakes is served whole.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "WebApiProgram.h"
#include "remotemgr/LoginThrottle.h"
#include "remotemgr/SessionLimits.h"
#include "webapi/server/ApiConnectionLimits.h"
#include "support/NetNamespace.h"

namespace {

constexpr u16 kRemoteManagerPort = 15639;

// The line of the virus engine's first load: sessions are served from then
// on.
constexpr const char* kEngineLoaded = "Loaded scanmodule 'ZvQ7'";

// How long an administrator's login may take under a flood: 2 s on a
// machine of its own (VX_FLOOD_LOGIN_MS=2000, as bench/admin_flood.sh runs
// it); by default generous for a loaded CI machine with sanitizers, where
// the flood and the service share two cores. What the floods used to do -
// refuse the login or reset its connection - fails at any bound.
int FloodLoginLimitMs() {
    const char* text = getenv("VX_FLOOD_LOGIN_MS");
    return text != nullptr && atoi(text) > 0 ? atoi(text) : 30000;
}
// How much an unread answer may delay another login: 1 s on a machine of
// its own (the bench sets VX_FLOOD_LOGIN_MS), 10 s on a loaded CI machine.
// A send that holds the API's lock stalls the others for minutes.
int UnreadDelayLimitMs() { return getenv("VX_FLOOD_LOGIN_MS") != nullptr ? 1000 : 10000; }
constexpr uid_t kNobody = 65534;

void RaiseFileLimit(rlim_t wanted) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// A TCP connection from source (any address when null) to address:port;
// -1 on failure. The caller's thread's file-system uid owns the socket.
int ConnectTo(const char* source, const char* address, u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != nullptr) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs argv in the network namespace of pid; true when it exits with 0.
bool RunIn(pid_t pid, std::vector<std::string> argv) {
    Child c;
    StartInNamespaceOf(&c, pid, std::move(argv));
    const int status = c.WaitExit();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A LAN in the namespace lan (made already) of hosts 10.88.1.1 to
// 10.88.1.<hosts> (their addresses in sources), linked by a veth pair to
// the service's namespace of pid as 10.88.0.1; false when it cannot be.
bool LinkLan(pid_t pid, Namespace* lan, int hosts, std::vector<std::string>* sources) {
    const bool linked = RunIn(pid, {"ip", "link", "add", "vxs", "type", "veth", "peer", "name", "vxl", "netns",
                                    std::to_string(lan->holder.pid)}) &&
                        RunIn(pid, {"sh", "-c", "ip addr add 10.88.0.1/16 dev vxs && ip link set vxs up"});
    std::string setup = "ip link set vxl up";
    for (int i = 1; i <= hosts; ++i) {
        sources->push_back("10.88.1." + std::to_string(i));
        setup += " && ip addr add " + sources->back() + "/16 dev vxl";
    }
    return linked && lan->Run({"sh", "-c", setup});
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

std::string Ask(int fd, const std::string& line) {
    const std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ReadLine(fd);
}

// A remote-manager connection of the thread's uid with its greeting read.
int RemoteManager(std::string* greeting = nullptr) {
    const int fd = ConnectTo(nullptr, "127.0.0.1", kRemoteManagerPort);
    if (fd < 0) return -1;
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string line = ReadLine(fd);
    if (greeting != nullptr) *greeting = line;
    return fd;
}

// Keeps count connections open from the sources (in turn) to address:port
// in the network namespace of pid, owned by uid, each sending payload
// once; every connection the server closes is opened again at once, until
// the flood is stopped.
class Flood {
public:
    Flood(pid_t pid, uid_t uid, std::vector<std::string> sources, const char* address, u16 port, std::string payload,
          u32 count)
        : m_sources(std::move(sources)), m_address(address), m_port(port), m_payload(std::move(payload)) {
        m_thread = std::thread([this, pid, uid, count] {
            const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
            close(ns);
            setfsuid(uid);
            std::vector<pollfd> fds;
            for (u32 i = 0; i < count; ++i) fds.push_back({Open(i), POLLIN, 0});
            m_ready.store(true);
            char buffer[4096];
            while (!m_stop.load()) {
                if (poll(fds.data(), fds.size(), 100) <= 0) continue;
                bool again = false;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
                    if (fds[i].fd >= 0 && recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                        ++m_answers;
                        continue;
                    }
                    if (fds[i].fd >= 0) close(fds[i].fd);
                    fds[i].fd = Open(static_cast<u32>(i));
                    ++m_reconnects;
                    again = true;
                }
                // A pace a flood keeps up for long: no busy loop of its own.
                if (again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (pollfd& p : fds)
                if (p.fd >= 0) close(p.fd);
        });
        while (!m_ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Flood() { Stop(); }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    u64 Reconnects() const { return m_reconnects.load(); }
    // Reads of the server's bytes (greetings, answers).
    u64 Answers() const { return m_answers.load(); }

private:
    int Open(u32 i) {
        const char* source = m_sources.empty() ? nullptr : m_sources[i % m_sources.size()].c_str();
        const int fd = ConnectTo(source, m_address, m_port);
        if (fd >= 0 && !m_payload.empty()) send(fd, m_payload.data(), m_payload.size(), MSG_NOSIGNAL);
        return fd;
    }

    std::vector<std::string> m_sources;
    const char* m_address;
    u16 m_port;
    std::string m_payload;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<u64> m_reconnects{0};
    std::atomic<u64> m_answers{0};
};

// Administrator logins over the web API, one after the other by a python3
// client in the namespace of pid (each logged out again): root's from
// 127.0.0.1 by default, or user's from source to address. The status line
// and milliseconds of each.
struct Login {
    std::string status;
    int ms = -1;
    std::string phases;  // ms to connect, to finish the handshake, to the answer
};
struct LoginFrom {
    const char* address = "127.0.0.1";
    const char* source = "";  // "": any
    const char* user = "root";
};
std::vector<Login> AdminLogins(pid_t pid, int count, const LoginFrom& from = {}) {
    static const char kScript[] = "import json,socket,ssl,sys,time\n"
                                  "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
                                  "body=json.dumps({'username':sys.argv[5],'password':sys.argv[1]}).encode()\n"
                                  "def answer(s):\n"
                                  "  data=b''\n"
                                  "  while b'\\r\\n\\r\\n' not in data:\n"
                                  "    d=s.recv(65536)\n"
                                  "    if not d: return data\n"
                                  "    data+=d\n"
                                  "  if b'chunked' in data.split(b'\\r\\n\\r\\n')[0]:\n"
                                  "    while not data.endswith(b'\\r\\n0\\r\\n\\r\\n'):\n"
                                  "      d=s.recv(65536)\n"
                                  "      if not d: break\n"
                                  "      data+=d\n"
                                  "  return data\n"
                                  "for i in range(int(sys.argv[2])):\n"
                                  "  t=time.time();p=[]\n"
                                  "  try:\n"
                                  "    r=socket.create_connection((sys.argv[3],443),timeout=60,source_address=(sys.argv[4],0))\n"
                                  "    p.append(time.time())\n"
                                  "    s=c.wrap_socket(r);p.append(time.time())\n"
                                  "    s.sendall(b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
                                  "application/json\\r\\n"
                                  "Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
                                  "    a=answer(s)\n"
                                  "    status=a.split(b'\\r\\n')[0].decode(errors='replace')\n"
                                  "  except Exception as e:\n"
                                  "    status='error '+type(e).__name__;a=b''\n"
                                  "  p.append(time.time())\n"
                                  "  ms=int((p[-1]-t)*1000)\n"
                                  "  print(status.replace(' ','_'),ms,'/'.join(str(int((x-t)*1000)) for x in p),"
                                  "flush=True)\n"
                                  "  cookie=[l for l in a.split(b'\\r\\n') if l.startswith(b'Set-Cookie: value=')]\n"
                                  "  if cookie:\n"
                                  "    v=cookie[0].split(b';')[0][len(b'Set-Cookie: '):]\n"
                                  "    s.sendall(b'POST /api/logout HTTP/1.1\\r\\nHost: x\\r\\nCookie: '+v+b'\\r\\n"
                                  "X-Requested-With: XMLHttpRequest\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
                                  "    answer(s)\n"
                                  "  try: s.close()\n"
                                  "  except Exception: pass\n";
    Child client;
    StartCommand(&client, {"python3", "-c", kScript, kPassword, std::to_string(count), from.address, from.source,
                           from.user},
                 pid);
    EXPECT_EQ(client.WaitExit(300), 0) << client.text;
    std::vector<Login> logins;
    std::istringstream lines(client.text);
    Login l;
    while (lines >> l.status >> l.ms >> l.phases) logins.push_back(l);
    EXPECT_EQ(logins.size(), static_cast<size_t>(count)) << client.text;
    return logins;
}

std::string Describe(const std::vector<Login>& logins) {
    std::string text;
    for (const Login& l : logins) text += l.status + " " + std::to_string(l.ms) + " ms (" + l.phases + "); ";
    return text;
}

// Server-side remote-manager connections whose client has closed and that
// the service has not finished yet (CLOSE_WAIT) in the namespace of pid.
int UnfinishedClosedSessions(pid_t pid) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    int count = 0;
    char port[8];
    snprintf(port, sizeof port, ":%04X", kRemoteManagerPort);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        count += local.size() > 5 && local.substr(local.size() - 5) == port && state == "08";
    }
    return count;
}

// Why a test needs root, said in its skip.
const char kAsAnotherUser[] = "to connect as another user";
const char kForALan[] = "for a second network namespace";

// What a test needs before it can begin: root, a higher limit of open
// files (the service inherits it), the web API's listener, a LAN of hosts.
struct Needs {
    const char* rootFor = nullptr;
    rlim_t files = 0;
    bool webApi = true;
    int lanHosts = 0;
    // The remote manager and the mail relay listen on every address, and
    // kLanAdministrator may log in from the LAN.
    bool lanAdministrator = false;
};

const char kLanAdministrator[] = "lanadmin";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The remote manager on every address, open to the LAN 10.88.0.0/16, with
// an account of the write right allowed from there; the mail relay's
// receiver on 0.0.0.0:25 (50 connections at most).
void ConfigureLanAdministrator(InstallTree& tree) {
    std::string text = tree.Read("conf/vigilox.conf");
    text = Replaced(text, "\tsmtp no\r\n", "\tsmtp yes\r\n");
    text = Replaced(text, "\tIP 127.0.0.1\r\n\t# addresses that may connect besides this host (loopback always may)\r\n"
                          "\tALLOWIP\r\n",
                    "\tIP 0.0.0.0\r\n\tALLOWIP 10.88.0.0/16\r\n");
    text = Replaced(text, "</REMOTEMANAGER>",
                    std::string("\t<USER_") + kLanAdministrator +
                        ">\r\n\t\tALLOWIP 10.88.0.0/16\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_" +
                        kLanAdministrator + ">\r\n</REMOTEMANAGER>");
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", text);
    InternalUserStore store;
    store.SetDirectory((tree.dir.path / "conf/").c_str());
    EXPECT_TRUE(store.SetPassword(kLanAdministrator, kPassword));
}

// The service in a network namespace of its own, started by the test once
// the machine offers what the test needs; without it the test is skipped
// with the reason.
class AdminSurfaceProgram : public ::testing::Test {
protected:
    // Starts the service (and links the LAN); false when the test is
    // skipped or has failed, and must end. The skips and assertions leave
    // the lambda only: the test ends on the answer.
    bool Start(const Needs& needs) {
        [&] {
            if (needs.rootFor != nullptr && geteuid() != 0) GTEST_SKIP() << "needs root " << needs.rootFor;
            if (needs.files > 0) RaiseFileLimit(needs.files);
            service = needs.lanAdministrator
                          ? std::make_unique<RunningService>(ConfigureLanAdministrator, "0.0.0.0:15639")
                          : std::make_unique<RunningService>();
            if (!service->Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
            pid = service->child.pid;
            // Until the virus engine has loaded, the listener holds every
            // session unstarted: a flood begun before then would hold its
            // handshake places, and waiting connections would run out their
            // wait, however fair the shares.
            ASSERT_TRUE(service->child.WaitFor(kEngineLoaded, 300)) << service->child.text;
            if (needs.webApi) {
                ASSERT_TRUE(service->child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443"))
                    << service->child.text;
            }
            if (needs.lanHosts == 0) return;
            ASSERT_TRUE(lan.Make());
            if (!LinkLan(pid, &lan, needs.lanHosts, &sources)) GTEST_SKIP() << "no veth pair between the namespaces";
        }();
        return !IsSkipped() && !HasFatalFailure();
    }

    std::unique_ptr<RunningService> service;
    pid_t pid = -1;
    // Declared after the service: the LAN is taken down before it stops.
    Namespace lan;
    std::vector<std::string> sources;  // the LAN's host addresses
};

// A local user without an account sends a password change and closes
// without reading, again and again, while it holds 200 idle connections:
// its closed socket never counts as root's, so the command never runs.
// Root's own connection is still proven and may change passwords.
TEST_F(AdminSurfaceProgram, BlindPasswordChangeOfALocalUserNeverRuns) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 4096, .webApi = false})) return;
    {
        Flood idle(pid, kNobody, {}, "127.0.0.1", kRemoteManagerPort, "", 200);
        InNamespaceOf(pid, [&] {
            setfsuid(kNobody);
            static const char kBlind[] = "PASSWD SET root Pwn3d-pass\r\n";
            for (int i = 0; i < 1000; ++i) {
                const int fd = ConnectTo(nullptr, "127.0.0.1", kRemoteManagerPort);
                if (fd < 0) continue;
                send(fd, kBlind, sizeof kBlind - 1, MSG_NOSIGNAL);
                close(fd);
            }
        });
        // Every blind session has been served.
        for (int i = 0; i < 600 && UnfinishedClosedSessions(pid) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(UnfinishedClosedSessions(pid), 0);
    }
    std::vector<std::string> answers;
    InNamespaceOf(pid, [&] {
        // Root's connection: proven, its commands run.
        std::string greeting;
        const int fd = RemoteManager(&greeting);
        ASSERT_GE(fd, 0);
        answers.push_back(greeting);
        answers.push_back(Ask(fd, "PASSWD SET probe Pr0be-pass"));
        answers.push_back(Ask(fd, "GUIVERSION 1.9.0"));
        answers.push_back(Ask(fd, "LOGIN root Pwn3d-pass"));
        close(fd);
        const int again = RemoteManager();
        ASSERT_GE(again, 0);
        Ask(again, "GUIVERSION 1.9.0");
        answers.push_back(Ask(again, std::string("LOGIN root ") + kPassword).substr(0, 9));
        close(again);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"220 ZORVEK Kestrane Remote-Manager for localhost",
                                                 "230 Password changed", "231 1.9.0 is compatible",
                                                 "530 Not logged in, authentication failed", "230 write"}));
    ASSERT_TRUE(service->child.WaitFor("changed the password of 'probe'", 30)) << service->child.text.size();
    EXPECT_EQ(service->child.Occurrences("changed the password of 'root'"), 0u);
}

// A session that asks for a log and never reads the answer holds up no
// other request: an administrator's login takes no more than a second
// longer than without it.
TEST_F(AdminSurfaceProgram, AnUnreadAnswerDoesNotStallOtherRequests) {
    if (!Start({})) return;
    const std::vector<Login> before = AdminLogins(pid, 3);
    ASSERT_EQ(before.size(), 3u);
    int baseline = 0;
    for (const Login& l : before) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(before);
        baseline = std::max(baseline, l.ms);
    }

    // The stalling session: a global log of 1 MiB asked for on a socket
    // with a 2 KiB receive buffer, three times, none of them read.
    static const char kStall[] = "import json,socket,ssl,sys,time\n"
                                 "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
                                 "body=json.dumps({'username':'root','password':sys.argv[1]}).encode()\n"
                                 "s=c.wrap_socket(socket.create_connection(('127.0.0.1',443),timeout=60))\n"
                                 "s.sendall(b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
                                 "application/json\\r\\n"
                                 "Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
                                 "head=s.recv(65536)\n"
                                 "cookie=[l for l in head.split(b'\\r\\n') if l.startswith(b'Set-Cookie: value=')][0]\n"
                                 "cookie=cookie.split(b';')[0][len(b'Set-Cookie: '):]\n"
                                 "held=[]\n"
                                 "for i in range(3):\n"
                                 "  r=socket.socket();r.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,2048)\n"
                                 "  r.connect(('127.0.0.1',443));r=c.wrap_socket(r)\n"
                                 "  r.sendall(b'GET /api/info/log/global HTTP/1.1\\r\\nHost: x\\r\\nCookie: "
                                 "'+cookie+b'\\r\\n\\r\\n')\n"
                                 "  held.append(r)\n"
                                 "print('asked',flush=True)\n"
                                 "time.sleep(600)\n";
    // The log the service appends to: large enough to fill every buffer.
    Child stall;
    {
        std::string lines;
        for (int i = 0; lines.size() < (1u << 20); ++i)
            lines += "Dec 16 06:00:00 filler line " + std::to_string(i) + " of the global log for the test\n";
        InstallTree::WriteText(service->tree.dir.path / "log" / "global" / "vxlogfile.log",
                               service->tree.Read("log/global/vxlogfile.log") + lines);
    }
    StartCommand(&stall, {"python3", "-c", kStall, kPassword}, pid);
    ASSERT_TRUE(stall.WaitFor("asked", 60)) << stall.text;
    // The service has the requests and is writing the answers.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::vector<Login> during = AdminLogins(pid, 3);
    for (const Login& l : during) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(during);
        EXPECT_LE(l.ms, baseline + UnreadDelayLimitMs()) << Describe(during) << " baseline " << baseline;
    }
    kill(stall.pid, SIGKILL);
    stall.WaitExit();
}

// 2,000 connections from 89 hosts of the LAN and 40 of a local user
// without an account, each sending half a ClientHello and connecting again
// when closed: the administrator still logs in from 127.0.0.1 within 2 s.
TEST_F(AdminSurfaceProgram, HalfHandshakesLeaveTheAdministratorsLogin) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 8192, .lanHosts = 89})) return;

    // A TLS record of 512 bytes announced, and only its first bytes sent.
    const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    Flood hosts(lan.holder.pid, 0, sources, "10.88.0.1", 443, half, 2000);
    Flood local(pid, kNobody, {}, "127.0.0.1", 443, half, 40);
    // The floods are at work: the service closes what it refuses and the
    // floods connect again.
    for (int i = 0; i < 300 && (hosts.Reconnects() < 100 || local.Reconnects() < 10); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(hosts.Reconnects(), 100u);
    EXPECT_GE(local.Reconnects(), 10u);

    const std::vector<Login> logins = AdminLogins(pid, 3);
    for (const Login& l : logins) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(logins);
        EXPECT_LT(l.ms, FloodLoginLimitMs()) << Describe(logins);
    }
    hosts.Stop();
    local.Stop();
    EXPECT_TRUE(service->child.WaitFor("Web API: too many unfinished TLS handshakes", 30));
}

// 20 failed logins of unknown names by a local user without an account,
// and a few of root's name: root's right password still logs in, over the
// remote manager and over the web API, without delay.
TEST_F(AdminSurfaceProgram, FailedLoginsOfALocalUserLockNoOneOut) {
    if (!Start({.rootFor = kAsAnotherUser})) return;
    std::vector<std::string> failures;
    std::mutex lock;
    std::vector<std::thread> guessers;
    for (int t = 0; t < 4; ++t) {
        guessers.emplace_back([&, t] {
            InNamespaceOf(pid, [&] {
                setfsuid(kNobody);
                const int fd = RemoteManager();
                if (fd < 0) return;
                Ask(fd, "GUIVERSION 1.9.0");
                for (int i = 0; i < 5; ++i) {
                    char name[32];
                    snprintf(name, sizeof name, "nosuch%02d", t * 5 + i + 1);
                    const std::string answer = Ask(fd, std::string("LOGIN ") + name + " x");
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back(answer);
                }
                for (int i = 0; i < 2; ++i) {
                    const std::string answer = Ask(fd, "LOGIN root wrong" + std::to_string(i));
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back(answer);
                }
                close(fd);
            });
        });
    }
    for (std::thread& g : guessers) g.join();
    EXPECT_EQ(failures.size(), 28u);
    for (const std::string& f : failures) EXPECT_EQ(f, "530 Not logged in, authentication failed");

    // Root, over the remote manager.
    std::string answer;
    long ms = -1;
    InNamespaceOf(pid, [&] {
        const int fd = RemoteManager();
        ASSERT_GE(fd, 0);
        Ask(fd, "GUIVERSION 1.9.0");
        const auto start = std::chrono::steady_clock::now();
        answer = Ask(fd, std::string("LOGIN root ") + kPassword);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        close(fd);
    });
    EXPECT_EQ(answer.substr(0, 9), "230 write") << answer;
    EXPECT_LT(ms, UnreadDelayLimitMs());  // no wait for the local user's failures
    // And over the web API.
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer login = Curl(pid, {"-H", "Content-Type: application/json", "-d",
                                  std::string(R"({"username":"root","password":")") + kPassword + R"("})",
                                  "https://127.0.0.1:443/api/login"});
    const auto webMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(login.status, "HTTP/1.1 200 Ok") << login.head << login.body;
    EXPECT_FALSE(CookieOf(login).empty()) << login.head;
    EXPECT_LT(webMs, FloodLoginLimitMs());
}

// 200 remote-manager connections of a local user without an account, each
// connecting again when the service closes it: 15 of 15 administrator
// logins over the web API succeed, each within 2 s.
TEST_F(AdminSurfaceProgram, IdleRemoteManagerFloodLeavesTheAdministratorsLogins) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 4096})) return;
    Flood idle(pid, kNobody, {}, "127.0.0.1", kRemoteManagerPort, "", 200);
    for (int i = 0; i < 300 && idle.Reconnects() < 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(idle.Reconnects(), 200u);
    const std::vector<Login> logins = AdminLogins(pid, 15);
    for (const Login& l : logins) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(logins);
        EXPECT_LT(l.ms, FloodLoginLimitMs()) << Describe(logins);
    }
}

// Web API connections of local users without an account, kept open past
// their TLS handshake (idle, or with a request header begun and never
// ended) and opened again whenever the service closes them; returns the
// flood's process. Runs as uid in the namespace of pid.
void StartTlsFlood(Child* flood, pid_t pid, uid_t uid, int count) {
    static const char kScript[] =
        "import encodings.idna,os,socket,ssl,sys,select\n"
        "uid=int(sys.argv[2]);os.setgroups([]);os.setgid(uid);os.setuid(uid)\n"
        "count=int(sys.argv[1])\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "def open1(i):\n"
        "  try:\n"
        "    s=c.wrap_socket(socket.create_connection(('127.0.0.1',443),timeout=20))\n"
        "    if i%2: s.sendall(b'GET /api/info/login HTTP/1.1\\r\\nHost: x\\r\\n')\n"
        "    s.setblocking(False)\n"
        "    return s\n"
        "  except Exception:\n"
        "    return None\n"
        "socks=[open1(i) for i in range(count)]\n"
        "print('ready',sum(1 for s in socks if s),'held',flush=True)\n"
        "while True:\n"
        "  live=[s for s in socks if s]\n"
        "  r=select.select(live,[],[],0.2)[0] if live else []\n"
        "  for i,s in enumerate(socks):\n"
        "    if s is not None and s not in r: continue\n"
        "    if s is not None:\n"
        "      try:\n"
        "        if s.recv(4096): continue\n"
        "      except ssl.SSLWantReadError: continue\n"
        "      except Exception: pass\n"
        "      s.close()\n"
        "    socks[i]=open1(i)\n";
    StartCommand(flood, {"python3", "-c", kScript, std::to_string(count), std::to_string(uid)}, pid);
}

// Two local users without an account hold as many finished web API
// connections as the service lets each have, half of them idle and half
// with a request begun, while the first also keeps 200 remote-manager
// connections open: none of that takes the workers the administrator's
// logins from 127.0.0.1 need.
TEST_F(AdminSurfaceProgram, HeldConnectionsOfLocalUsersLeaveTheAdministratorsLogins) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 4096})) return;
    Flood idle(pid, kNobody, {}, "127.0.0.1", kRemoteManagerPort, "", 200);
    Child first, second;
    StartTlsFlood(&first, pid, kNobody, 40);
    StartTlsFlood(&second, pid, kNobody - 1, 40);
    // Each has as many finished connections as the service lets one user
    // have (the flood prints how many it holds).
    for (Child* flood : {&first, &second}) {
        // The whole line: the word that ends it may arrive after the rest.
        ASSERT_TRUE(flood->WaitFor(" held", 120)) << flood->text;
        EXPECT_GE(atoi(flood->text.substr(flood->text.find("ready") + 6).c_str()), 30) << flood->text;
    }
    const std::vector<Login> logins = AdminLogins(pid, 10);
    std::cout << "[ logins   ] " << Describe(logins) << std::endl;
    for (const Login& l : logins) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(logins);
        EXPECT_LT(l.ms, FloodLoginLimitMs()) << Describe(logins);
    }
    kill(first.pid, SIGKILL);
    kill(second.pid, SIGKILL);
    first.WaitExit();
    second.WaitExit();
}

// When the last of guesses wrong logins of one name sent at once is
// answered if they are checked one after another: the checks a first delay
// apart, the last held back by its own failure's delay.
constexpr long SerialisedFailureMs(int guesses) {
    const long own = static_cast<long>(LoginThrottle::kFirstDelayMs) << (guesses - 1);
    return (guesses - 1) * static_cast<long>(LoginThrottle::kFirstDelayMs) +
           std::min<long>(own, LoginThrottle::kMaxDelayMs);
}

// Wrong logins of a name nobody has tried yet, sent at once by a local user
// without an account, twice as many as the user's share of the remote
// manager's waiting places and of the web API's logins in progress: the
// share is checked, one after another, a first failure's delay apart, as
// for a name that has failed before; the guesses past it are refused at
// once ("421" / "503") rather than queued behind the others' delays, so one
// user never holds more than its share however many it sends. Checked all
// at once, the last failure would be answered its own delay after the burst
// (the first failure's doubled for each before it); one after another it
// comes no sooner than (share - 1) x the first delay + its own.
TEST_F(AdminSurfaceProgram, ParallelGuessesOfANewNameAreCheckedOneAfterAnother) {
    if (!Start({.rootFor = kAsAnotherUser})) return;
    using Clock = std::chrono::steady_clock;

    // The remote manager: connections released at once with their logins.
    constexpr int kShare = SessionLimits::kMaxWaitingPerKey;
    constexpr int kGuesses = 2 * kShare;
    constexpr long kSerialisedMs = SerialisedFailureMs(kShare);
    std::vector<std::string> greetings(kGuesses), answers(kGuesses);
    std::vector<Clock::time_point> answered(kGuesses);
    std::atomic<int> waiting{kGuesses};
    Clock::time_point sent{};
    std::vector<std::thread> guessers;
    for (int t = 0; t < kGuesses; ++t) {
        guessers.emplace_back([&, t] {
            InNamespaceOf(pid, [&] {
                setfsuid(kNobody);
                const int fd = RemoteManager(&greetings[t]);
                if (fd >= 0) Ask(fd, "GUIVERSION 1.9.0");
                if (--waiting == 0) sent = Clock::now();
                while (waiting.load() > 0) std::this_thread::yield();
                if (fd < 0) return;
                if (greetings[t].rfind("220 ", 0) == 0) {
                    answers[t] = Ask(fd, "LOGIN newname01 guess" + std::to_string(t));
                    answered[t] = Clock::now();
                }
                close(fd);
            });
        });
    }
    for (std::thread& g : guessers) g.join();
    long last = 0;
    int checked = 0, refused = 0;
    for (int t = 0; t < kGuesses; ++t) {
        if (greetings[t] == "421 Too many sessions waiting for a login, try again later") {
            ++refused;
            continue;
        }
        ++checked;
        EXPECT_EQ(answers[t], "530 Not logged in, authentication failed") << t << " greeted " << greetings[t];
        last = std::max<long>(last, std::chrono::duration_cast<std::chrono::milliseconds>(answered[t] - sent).count());
    }
    EXPECT_EQ(checked, kShare) << refused << " refused";
    EXPECT_EQ(refused, kGuesses - kShare);
    EXPECT_GE(last, kSerialisedMs - 250) << "the remote manager checked parallel guesses at once";

    // The web API: connections with finished handshakes send their logins
    // at once.
    constexpr int kWebShare = ApiConnectionLimits::kMaxLoginsPerKey;
    constexpr int kWebGuesses = 2 * kWebShare;
    constexpr long kWebSerialisedMs = SerialisedFailureMs(kWebShare);
    static const char kScript[] =
        "import encodings.idna,json,os,socket,ssl,sys,threading,time\n"
        "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "n=int(sys.argv[1]);barrier=threading.Barrier(n);sent=[0.0]*n;done=[0.0]*n;status=['']*n\n"
        "def guess(i):\n"
        "  s=c.wrap_socket(socket.create_connection(('127.0.0.1',443),timeout=60))\n"
        "  body=json.dumps({'username':'newname02','password':'guess%d'%i}).encode()\n"
        "  barrier.wait()\n"
        "  sent[i]=time.monotonic()\n"
        "  s.sendall(b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
        "Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
        "  status[i]=s.recv(65536).split(b'\\r\\n')[0].decode().replace(' ','_')\n"
        "  done[i]=time.monotonic()\n"
        "threads=[threading.Thread(target=guess,args=(i,)) for i in range(n)]\n"
        "[t.start() for t in threads];[t.join() for t in threads]\n"
        "print(' '.join(status), int((max(done)-min(sent))*1000), flush=True)\n";
    Child web;
    StartCommand(&web, {"python3", "-c", kScript, std::to_string(kWebGuesses)}, pid);
    ASSERT_EQ(web.WaitExit(120), 0) << web.text;
    std::istringstream words(web.text);
    std::string status;
    int webChecked = 0, webRefused = 0;
    for (int t = 0; t < kWebGuesses; ++t) {
        words >> status;
        if (status == "HTTP/1.1_401_Not_authorized")
            ++webChecked;
        else if (status == "HTTP/1.1_503_Service_unavailable")
            ++webRefused;
        else
            ADD_FAILURE() << status << " in " << web.text;
    }
    EXPECT_EQ(webChecked, kWebShare) << web.text;
    EXPECT_EQ(webRefused, kWebGuesses - kWebShare) << web.text;
    long webLast = 0;
    words >> webLast;
    EXPECT_GE(webLast, kWebSerialisedMs - 250) << "the web API's logins were checked at once: " << web.text;
}

// Hosts of the LAN that guess passwords over the web API, many logins of
// each at once: every login in progress holds a session of the remote
// manager, and however long the failures are held back, the
// administrator's logins from 127.0.0.1 - over the web API and straight to
// the remote manager - still find one.
TEST_F(AdminSurfaceProgram, ParallelFailedLoginsOfLanHostsLeaveTheAdministratorsLogin) {
    if (!Start({.rootFor = kForALan, .files = 4096, .lanHosts = 40})) return;

    // Three guessers per host, each logging in again as soon as its last
    // login was refused; "ready" once 200 refusals came back.
    static const char kGuess[] =
        "import json,socket,ssl,sys,threading\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "done=[0];lock=threading.Lock()\n"
        "def guess(source,n):\n"
        "  i=0\n"
        "  while True:\n"
        "    i+=1\n"
        "    try:\n"
        "      s=c.wrap_socket(socket.create_connection(('10.88.0.1',443),timeout=60,source_address=(source,0)))\n"
        "      body=json.dumps({'username':'root' if i%2 else 'guess%d'%i,'password':'wrong%d'%i}).encode()\n"
        "      s.sendall(b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
        "Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
        "      s.recv(65536);s.close()\n"
        "    except Exception: pass\n"
        "    with lock:\n"
        "      done[0]+=1\n"
        "      if done[0]==200: print('ready',flush=True)\n"
        "for source in sys.argv[1:]:\n"
        "  for n in range(3): threading.Thread(target=guess,args=(source,n),daemon=True).start()\n"
        "threading.Event().wait()\n";
    std::vector<std::string> argv = {"python3", "-c", kGuess};
    argv.insert(argv.end(), sources.begin(), sources.end());
    Child guessers;
    StartInNamespaceOf(&guessers, lan.holder.pid, argv);
    ASSERT_TRUE(guessers.WaitFor("ready", 240)) << guessers.text;

    const std::vector<Login> logins = AdminLogins(pid, 3);
    std::string greeting, answer;
    InNamespaceOf(pid, [&] {
        const int fd = RemoteManager(&greeting);
        ASSERT_GE(fd, 0);
        Ask(fd, "GUIVERSION 1.9.0");
        answer = Ask(fd, std::string("LOGIN root ") + kPassword);
        close(fd);
    });
    kill(guessers.pid, SIGKILL);
    guessers.WaitExit();
    for (const Login& l : logins) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(logins);
        EXPECT_LT(l.ms, FloodLoginLimitMs()) << Describe(logins);
    }
    EXPECT_EQ(greeting.substr(0, 4), "220 ") << greeting << service->child.text;
    EXPECT_EQ(answer.substr(0, 9), "230 write") << answer;
}

// The command line of a python3 client script that takes the address,
// the count of connections and the source address (null: any), run as uid
// (0: the caller). Run as another user, the interpreter starts as the
// caller (its files may be readable by it only), loads the modules the
// scripts use, then drops to uid and runs script.
std::vector<std::string> ClientScript(const char* script, const char* address, int count, const char* source,
                                      uid_t uid) {
    std::vector<std::string> argv = {"python3", "-c", script};
    if (uid != 0) {
        argv[2] = "import encodings.idna,os,select,socket,ssl,struct,sys,time\n"
                  "u=int(sys.argv.pop(1));s=sys.argv.pop(1);os.setgroups([]);os.setgid(u);os.setuid(u);exec(s)\n";
        argv.push_back(std::to_string(uid));
        argv.push_back(script);
    }
    argv.push_back(address);
    argv.push_back(std::to_string(count));
    if (source != nullptr) argv.push_back(source);
    return argv;
}

// A browser opens many connections to the console at once, and on a busy
// host their handshakes finish slowly. Twenty connections of one client
// each send their ClientHello before any handshake goes on - more than the
// client's share of unfinished handshakes - and then finish them and ask
// for the console's page: every one is answered, none is reset. Root's
// from 127.0.0.1 and a LAN host's alike.
std::vector<std::string> ParallelPageRequests(pid_t nsPid, const char* address, const char* source, int count,
                                              uid_t uid = 0) {
    static const char kScript[] =
        "import select,socket,ssl,sys,time\n"
        "address,count=sys.argv[1],int(sys.argv[2]);source=(sys.argv[3],0) if len(sys.argv)>3 else None\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "socks=[];state={};got={}\n"
        "for i in range(count):\n"
        "  s=c.wrap_socket(socket.create_connection((address,443),timeout=60,source_address=source),"
        "do_handshake_on_connect=False)\n"
        "  s.setblocking(False)\n"
        "  socks.append(s);state[s]='handshake';got[s]=b''\n"
        "  try: s.do_handshake()\n"
        "  except ssl.SSLWantReadError: pass\n"
        "  except Exception as e: state[s]='done';got[s]=('error '+type(e).__name__).encode()\n"
        // Every ClientHello is out; now the handshakes go on.
        "deadline=time.time()+120\n"
        "while time.time()<deadline:\n"
        "  live=[s for s in socks if state[s]!='done']\n"
        "  if not live: break\n"
        "  for s in select.select(live,[],[],5)[0]:\n"
        "    try:\n"
        "      if state[s]=='handshake':\n"
        "        s.do_handshake();state[s]='answer'\n"
        "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n')\n"
        "      while True:\n"
        "        d=s.recv(65536)\n"
        "        if not d: state[s]='done';break\n"
        "        got[s]+=d\n"
        "    except (ssl.SSLWantReadError,ssl.SSLWantWriteError): pass\n"
        "    except Exception as e:\n"
        "      state[s]='done';got[s]=('error '+type(e).__name__).encode()\n"
        "for s in socks:\n"
        "  line=got[s].split(b'\\r\\n')[0].decode(errors='replace') if state[s]=='done' else 'unfinished'\n"
        "  print((line or 'nothing').replace(' ','_'),flush=True)\n";
    Child client;
    StartCommand(&client, ClientScript(kScript, address, count, source, uid), nsPid);
    EXPECT_EQ(client.WaitExit(300), 0) << client.text;
    std::vector<std::string> lines;
    std::istringstream text(client.text);
    for (std::string line; text >> line;) lines.push_back(line);
    return lines;
}

TEST_F(AdminSurfaceProgram, ParallelHandshakesOfOneClientPastItsShareAreAllServed) {
    if (!Start({.rootFor = kForALan, .lanHosts = 1})) return;
    struct Case {
        const char* name;
        pid_t nsPid;
        const char* address;
        const char* source;
    };
    const Case cases[] = {
        {"root on this host", pid, "127.0.0.1", nullptr},
        {"a LAN host", lan.holder.pid, "10.88.0.1", sources[0].c_str()},
    };
    constexpr int kConnections = 20;
    for (const Case& c : cases) {
        const std::vector<std::string> answers = ParallelPageRequests(c.nsPid, c.address, c.source, kConnections);
        ASSERT_EQ(answers.size(), static_cast<size_t>(kConnections)) << c.name;
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i].substr(0, 12), "HTTP/1.1_200") << c.name << ", connection " << i << ": " << answers[i];
    }
}

// Connections of one client, more than its handshake and waiting shares,
// each sending the first bytes of a ClientHello; then, while most of them
// wait for a place, each ends another way: closed, reset, half-closed,
// garbage sent, a whole ClientHello sent and closed, or held until the
// client ends. Runs as uid (0: the caller's) in the namespace of nsPid;
// prints "ended" once every connection is gone.
void StartEndingWaiters(Child* flood, pid_t nsPid, uid_t uid, const char* address, const char* source, int count) {
    static const char kScript[] =
        "import socket,ssl,struct,sys,time\n"
        "address,count=sys.argv[1],int(sys.argv[2]);source=(sys.argv[3],0) if len(sys.argv)>3 else None\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "i,o=ssl.MemoryBIO(),ssl.MemoryBIO();t=c.wrap_bio(i,o)\n"
        "try: t.do_handshake()\n"
        "except ssl.SSLWantReadError: pass\n"
        "hello=o.read()\n"
        "socks=[]\n"
        "for k in range(count):\n"
        "  s=socket.create_connection((address,443),timeout=30,source_address=source)\n"
        "  try: s.sendall(hello[:11])\n"
        "  except OSError: pass\n"
        "  socks.append(s)\n"
        "print('opened',flush=True)\n"
        "for k,s in enumerate(socks):\n"
        "  try:\n"
        "    way=k%6\n"
        "    if way==0: s.close()\n"
        "    elif way==1: s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0));s.close()\n"
        "    elif way==2: s.shutdown(socket.SHUT_WR)\n"
        "    elif way==3: s.sendall(b'\\x00garbage\\r\\n'*64)\n"
        "    elif way==4: s.sendall(hello[11:]);s.close()\n"
        "  except OSError: pass\n"
        "time.sleep(1)\n"
        "for s in socks: s.close()\n"
        "print('ended',flush=True)\n";
    StartCommand(flood, ClientScript(kScript, address, count, source, uid), nsPid);
}

// Waiting connections that end in every way a client can end them give
// their places back: afterwards the same clients,
// root and a LAN host each still have twenty parallel handshakes served
// whole. With
// connections waiting again, the service stops cleanly.
TEST_F(AdminSurfaceProgram, WaitingConnectionsThatEndLeaveNoPlaceBehind) {
    if (!Start({.rootFor = kAsAnotherUser, .lanHosts = 2})) return;
    const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    {
        // Handshakes that never finish keep the client's places taken:
        // the flood's connections wait, are served in turn, or are
        // refused and come again, for several handshake deadlines.
        Flood local(pid, kNobody, {}, "127.0.0.1", 443, half, 40);
        Flood host(lan.holder.pid, 0, {sources[0]}, "10.88.0.1", 443, half, 40);
        for (int i = 0; i < 1200 && (local.Reconnects() < 120 || host.Reconnects() < 120); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GE(local.Reconnects(), 120u);
        EXPECT_GE(host.Reconnects(), 120u);
    }
    for (int round = 0; round < 3; ++round) {
        Child local, host;
        StartEndingWaiters(&local, pid, kNobody, "127.0.0.1", nullptr, 40);
        StartEndingWaiters(&host, lan.holder.pid, 0, "10.88.0.1", sources[0].c_str(), 40);
        for (Child* flood : {&local, &host}) {
            EXPECT_EQ(flood->WaitExit(120), 0) << flood->text;
            EXPECT_NE(flood->text.find("ended"), std::string::npos) << flood->text;
        }
    }
    struct Case {
        const char* name;
        pid_t nsPid;
        const char* address;
        const char* source;
        uid_t uid;
    };
    const Case cases[] = {
        {"the local user", pid, "127.0.0.1", nullptr, kNobody},
        {"root on this host", pid, "127.0.0.1", nullptr, 0},
        {"the LAN host", lan.holder.pid, "10.88.0.1", sources[0].c_str(), 0},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> answers = ParallelPageRequests(c.nsPid, c.address, c.source, 20, c.uid);
        ASSERT_EQ(answers.size(), 20u) << c.name;
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i].substr(0, 12), "HTTP/1.1_200") << c.name << ", connection " << i << ": " << answers[i];
    }

    // Past its handshake and waiting shares: some of the local user's
    // connections are refused, so the others wait now.
    Flood waiting(pid, kNobody, {}, "127.0.0.1", 443, half, 40);
    for (int i = 0; i < 600 && waiting.Reconnects() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(waiting.Reconnects(), 10u);
    kill(service->child.pid, SIGTERM);
    const int status = service->child.WaitExit(120);
    service->child.pid = -1;
    waiting.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << service->child.text;
    EXPECT_EQ(service->child.text.find("Sanitizer"), std::string::npos) << service->child.text;
    EXPECT_EQ(service->child.text.find("runtime error"), std::string::npos) << service->child.text;
}

// A TLS 1.2 client on the connected socket fd asks to renegotiate once its
// handshake is done: true when the server went through with it.
bool ServerRenegotiates(int fd) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    bool renegotiated = false;
    const bool connected = SSL_connect(ssl) == 1;
    EXPECT_TRUE(connected) << "no TLS 1.2 handshake";
    if (connected && SSL_renegotiate(ssl) == 1) renegotiated = SSL_do_handshake(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
    return renegotiated;
}

// A client never renegotiates a TLS session of the web API or of the
// remote manager (each renegotiation costs the server a handshake that no
// connection limit counts).
TEST_F(AdminSurfaceProgram, ClientsCannotRenegotiateTls) {
    if (!Start({})) return;
    InNamespaceOf(pid, [&] {
        const int web = ConnectTo(nullptr, "127.0.0.1", 443);
        ASSERT_GE(web, 0);
        timeval limit{60, 0};
        setsockopt(web, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_FALSE(ServerRenegotiates(web)) << "web API";
        close(web);

        std::string greeting;
        const int manager = RemoteManager(&greeting);
        ASSERT_GE(manager, 0);
        EXPECT_EQ(greeting.substr(0, 4), "220 ");
        EXPECT_EQ(Ask(manager, "STARTTLS"), "220 Ready to start TLS");
        EXPECT_FALSE(ServerRenegotiates(manager)) << "remote manager";
        close(manager);
    });
}

} // namespace

namespace {

// The processor time (user and system, in clock ticks) the process pid has
// used so far.
long ProcessorTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return utime + stime;
}

// Descriptors the process pid has open.
int OpenDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

// One LAN host opens idle connections to the proxy port, more than the
// service has descriptors (its limit of open files lowered to 1024), and
// opens another whenever one is closed: the proxy's connections stop short
// of the limit, so root's logins on the web API go through within 2 s, a
// reload of the configuration reads its files, and the listener does not
// spin on a listening socket it cannot accept from.
TEST_F(AdminSurfaceProgram, ProxyConnectionsOfOneHostLeaveTheServiceItsDescriptors) {
    if (!Start({.rootFor = kForALan, .files = 8192, .lanHosts = 1})) return;
    const rlimit lowered{1024, 1024};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    // The pool of the proxy's connections follows the limit at the next
    // load of the configuration.
    const auto reload = [&](size_t count) {
        const auto [status, output] = RunProgram({"-reloadcfg"});
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(service->child.WaitForCount("VX-control: Configuration reloaded", count, 60))
            << service->child.text;
    };
    reload(1);
    Flood idle(lan.holder.pid, 0, {sources[0]}, "10.88.0.1", 8080, "", 1500);
    for (int i = 0; i < 600 && idle.Reconnects() < 500; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(idle.Reconnects(), 500u);
    EXPECT_LT(OpenDescriptors(pid), 1024 - 128);
    // The service's processor time per connection of the flood while it
    // goes on. The flood opens another connection as soon as one is closed,
    // so the service's share of a processor follows the flood's pace (some
    // 20,000 connections a second here); a listener spinning on a socket it
    // cannot accept from uses its time and handles no connection.
    const long ticks = ProcessorTicks(pid);
    const u64 reconnects = idle.Reconnects();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = static_cast<double>(ProcessorTicks(pid) - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    const u64 handled = idle.Reconnects() - reconnects;
    EXPECT_GE(handled, 100u) << "the flood's connections were no longer accepted";
    EXPECT_LT(used / static_cast<double>(std::max<u64>(handled, 1)), 0.0005)
        << "the service spun: " << used << " s of processor time for " << handled << " connections in " << seconds
        << " s";

    const std::vector<Login> logins = AdminLogins(pid, 10);
    int good = 0;
    for (const Login& l : logins) good += l.status == "HTTP/1.1_200_Ok" && l.ms < FloodLoginLimitMs();
    EXPECT_GE(good, 9) << Describe(logins);
    reload(2);
    EXPECT_EQ(service->child.text.find("Failed to open config-file"), std::string::npos) << service->child.text;
    std::string greeting;
    InNamespaceOf(pid, [&] {
        const int fd = RemoteManager(&greeting);
        if (fd >= 0) close(fd);
    });
    EXPECT_EQ(greeting.substr(0, 4), "220 ") << greeting;
    idle.Stop();
}

// A local user without an account holds one idle proxy connection from
// each of 400 loopback addresses, more than the pool of the proxy's
// connections (its limit of open files lowered to 1024), and connects
// again whenever one is closed: its connections are one client's, the
// biggest holder, and root's requests from 127.0.0.1 are answered.
TEST_F(AdminSurfaceProgram, ProxyConnectionsOfALocalUserOnManyAddressesGiveWay) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 8192, .webApi = false})) return;
    const rlimit lowered{1024, 1024};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    const auto [status, output] = RunProgram({"-reloadcfg"});
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(service->child.WaitFor("VX-control: Configuration reloaded", 60)) << service->child.text;
    std::vector<std::string> loopback;
    for (int i = 0; i < 400; ++i) loopback.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
    Flood idle(pid, kNobody, loopback, "127.0.0.1", 8080, "", 400);
    // The pool is full: the user's connections past it are refused and come
    // again.
    for (int i = 0; i < 600 && idle.Reconnects() < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(idle.Reconnects(), 100u);
    std::vector<std::string> bad;
    InNamespaceOf(pid, [&] {
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int fd = ConnectTo(nullptr, "127.0.0.1", 8080);
            ASSERT_GE(fd, 0);
            timeval wait{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            static const char kRequest[] = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
            send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
            char answer[64] = {};
            const ssize_t got = recv(fd, answer, sizeof answer - 1, 0);
            close(fd);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (got < 9 || std::string(answer, 7) != "HTTP/1." || ms > FloodLoginLimitMs())
                bad.push_back(std::to_string(i) + ": '" + std::string(answer, got > 0 ? got : 0) + "' after " +
                              std::to_string(ms) + " ms");
        }
    });
    idle.Stop();
    EXPECT_TRUE(bad.empty()) << bad.size() << " of 5 not answered, first: " << (bad.empty() ? "" : bad[0]);
}

// Half ClientHellos of two LAN hosts, 24 connections each, and of four, 12
// each, connecting again whenever closed: another LAN host's page requests,
// six at once as a browser sends them, are all answered; the floods'
// oldest connections gave way to it.
TEST_F(AdminSurfaceProgram, HalfHandshakesOfAFewHostsLeaveAnotherHostServed) {
    if (!Start({.rootFor = kForALan, .files = 4096, .lanHosts = 5})) return;
    const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    struct Case {
        const char* name;
        u32 hosts;
        u32 each;
    };
    for (const Case& c : {Case{"2 hosts x 24", 2, 24}, Case{"4 hosts x 12", 4, 12}}) {
        std::vector<std::unique_ptr<Flood>> floods;
        for (u32 h = 0; h < c.hosts; ++h)
            floods.push_back(std::make_unique<Flood>(lan.holder.pid, 0, std::vector<std::string>{sources[h]},
                                                     "10.88.0.1", 443, half, c.each));
        for (int i = 0; i < 600 && floods.back()->Reconnects() < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GE(floods.back()->Reconnects(), 20u) << c.name;
        for (int round = 0; round < 3; ++round) {
            const std::vector<std::string> answers =
                ParallelPageRequests(lan.holder.pid, "10.88.0.1", sources[4].c_str(), 6);
            ASSERT_EQ(answers.size(), 6u) << c.name;
            for (size_t i = 0; i < answers.size(); ++i)
                EXPECT_EQ(answers[i].substr(0, 12), "HTTP/1.1_200") << c.name << ", connection " << i << ": " << answers[i];
        }
    }
}

// A local user without an account holds 50 idle remote-manager
// connections and opens another whenever one is closed: another local
// user, and root, are greeted within 2 s every time.
TEST_F(AdminSurfaceProgram, IdleRemoteManagerConnectionsOfOneUserLeaveOthersAPlace) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 4096, .webApi = false})) return;
    Flood idle(pid, kNobody, {}, "127.0.0.1", kRemoteManagerPort, "", 50);
    for (int i = 0; i < 600 && idle.Reconnects() < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(idle.Reconnects(), 50u);
    for (uid_t uid : {kNobody - 1, static_cast<uid_t>(0)}) {
        std::vector<std::string> bad;
        InNamespaceOf(pid, [&] {
            setfsuid(uid);
            for (int i = 0; i < 10; ++i) {
                const auto start = std::chrono::steady_clock::now();
                std::string greeting;
                const int fd = RemoteManager(&greeting);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                if (fd >= 0) close(fd);
                if (greeting.substr(0, 4) != "220 " || ms > FloodLoginLimitMs())
                    bad.push_back(greeting + " after " + std::to_string(ms) + " ms");
            }
            setfsuid(0);
        });
        EXPECT_TRUE(bad.empty()) << "uid " << uid << ": " << bad.size() << " of 10, first: " << bad[0];
    }
}

// A local user without an account connects to the remote manager again
// and again without pause from many threads, each connection asking for
// STARTTLS and sending a broken handshake: past the user's share the
// connections are refused before they take a worker, root's web logins go
// through in time, and the failures and refusals cost a few log lines, not
// one each.
TEST_F(AdminSurfaceProgram, RemoteManagerStormsOfOneUserCostAFewLogLines) {
    if (!Start({.rootFor = kAsAnotherUser, .files = 4096})) return;
    static const char kStorm[] =
        "import os,socket,sys,threading\n"
        "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
        "port=int(sys.argv[1]);lock=threading.Lock();n=[0,0]\n"
        "def storm():\n"
        "  while True:\n"
        "    try:\n"
        "      s=socket.create_connection(('127.0.0.1',port),timeout=20)\n"
        "      g=s.recv(4096)\n"
        "      if g.startswith(b'220'):\n"
        "        s.sendall(b'STARTTLS\\r\\n');s.recv(4096)\n"
        "        s.sendall(b'\\x16\\x03\\x01\\x00\\x30broken')\n"
        "      s.close()\n"
        "      with lock:\n"
        "        n[0]+=1;n[1]+=g.startswith(b'421 Too many sessions waiting')\n"
        "        if n[0]==1000: print('ready',n[1],flush=True)\n"
        "    except Exception: pass\n"
        "for i in range(16): threading.Thread(target=storm,daemon=True).start()\n"
        "threading.Event().wait()\n";
    Child storm;
    StartCommand(&storm, {"python3", "-c", kStorm, std::to_string(kRemoteManagerPort)}, pid);
    ASSERT_TRUE(storm.WaitFor("ready", 240)) << storm.text;
    const std::vector<Login> logins = AdminLogins(pid, 5);
    kill(storm.pid, SIGKILL);
    storm.WaitExit();
    for (const Login& l : logins) {
        EXPECT_EQ(l.status, "HTTP/1.1_200_Ok") << Describe(logins);
        EXPECT_LT(l.ms, FloodLoginLimitMs()) << Describe(logins);
    }
    // Most of the storm was refused at once; a line or two a minute each.
    std::istringstream words(storm.text.substr(storm.text.find("ready")));
    std::string ready;
    int refused = 0;
    words >> ready >> refused;
    EXPECT_GT(refused, 100) << storm.text;
    const std::string& log = service->child.text;
    auto count = [&log](const char* text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_LE(count("STARTTLS: "), 3u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_LE(count("too many sessions waiting for a login"), 3u);
}

}  // namespace

namespace {

// What an administrator at source on the LAN gets while a storm goes on,
// each try one after the other: the tries that failed or took longer than
// FloodLoginLimitMs, described.
struct LanTries {
    std::vector<std::string> web;            // web API logins
    std::vector<std::string> remoteManager;  // greeting and LOGIN
    std::vector<std::string> mail;           // the relay's 220
};

std::string FirstOf(const std::vector<std::string>& bad) { return bad.empty() ? "" : bad[0]; }

long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

LanTries TryFromLan(pid_t lanPid, const std::string& source, int tries) {
    LanTries result;
    // Remote-manager logins (TLS first: passwords never cross the network
    // in clear text) and the relay's greetings, one after the other, while
    // the web API logins go on beside them.
    static const char kTries[] =
        "import socket,ssl,sys,time\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "source,user,password=sys.argv[1],sys.argv[2],sys.argv[3]\n"
        "def line(f): return f.readline().decode(errors='replace').strip().replace(' ','_') or '<closed>'\n"
        "for i in range(int(sys.argv[4])):\n"
        "  t=time.time();got=[]\n"
        "  try:\n"
        "    s=socket.create_connection(('10.88.0.1',15639),timeout=60,source_address=(source,0))\n"
        "    f=s.makefile('rb');got.append(line(f))\n"
        "    s.sendall(b'STARTTLS\\r\\n');got.append(line(f))\n"
        "    s=c.wrap_socket(s);f=s.makefile('rb')\n"
        "    s.sendall(b'GUIVERSION 1.9.0\\r\\n');line(f)\n"
        "    s.sendall(('LOGIN %s %s\\r\\n' % (user,password)).encode());got.append(line(f))\n"
        "    s.close()\n"
        "  except Exception as e: got.append('error_'+type(e).__name__)\n"
        "  print('manager',int((time.time()-t)*1000),'/'.join(got),flush=True)\n"
        "  t=time.time()\n"
        "  try:\n"
        "    s=socket.create_connection(('10.88.0.1',25),timeout=60,source_address=(source,0))\n"
        "    g=line(s.makefile('rb'))\n"
        "    ms=int((time.time()-t)*1000)\n"
        "    s.sendall(b'QUIT\\r\\n');s.close()\n"
        "  except Exception as e: g='error_'+type(e).__name__;ms=int((time.time()-t)*1000)\n"
        "  print('mail',ms,g,flush=True)\n";
    Child client;
    StartCommand(&client, {"python3", "-c", kTries, source, kLanAdministrator, kPassword, std::to_string(tries)},
                 lanPid);
    for (const Login& l : AdminLogins(lanPid, tries, {"10.88.0.1", source.c_str(), kLanAdministrator}))
        if (l.status != "HTTP/1.1_200_Ok" || l.ms > FloodLoginLimitMs())
            result.web.push_back(l.status + " after " + std::to_string(l.ms) + " ms (" + l.phases + ")");
    EXPECT_EQ(client.WaitExit(600), 0) << client.text;
    std::istringstream lines(client.text);
    std::string kind, text;
    long ms = 0;
    int answered = 0;
    while (lines >> kind >> ms >> text) {
        ++answered;
        const bool manager = kind == "manager";
        const bool good = manager ? text.find("/230_write") != std::string::npos : text.rfind("220_", 0) == 0;
        if (!good || ms > FloodLoginLimitMs())
            (manager ? result.remoteManager : result.mail).push_back(text + " after " + std::to_string(ms) + " ms");
    }
    EXPECT_EQ(answered, 2 * tries) << client.text;
    return result;
}

// Wrong passwords of the LAN administrator's name over the web API from
// the sources, eight logins at a time or one per source when there are
// more, each sent again as soon as it is answered; "ready" once 50 answers
// came back.
void StartGuesses(Child* guessers, pid_t lanPid, const std::vector<std::string>& sources) {
    static const char kGuess[] =
        "import json,socket,ssl,sys,threading\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "body=json.dumps({'username':sys.argv[1],'password':'wrong'}).encode()\n"
        "req=b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\nContent-Length: %d"
        "\\r\\n\\r\\n' % len(body) + body\n"
        "lock=threading.Lock();n=[0]\n"
        "def guess(source):\n"
        "  while True:\n"
        "    try:\n"
        "      s=c.wrap_socket(socket.create_connection(('10.88.0.1',443),timeout=60,source_address=(source,0)))\n"
        "      s.sendall(req);s.recv(4096);s.close()\n"
        "    except Exception: pass\n"
        "    with lock:\n"
        "      n[0]+=1\n"
        "      if n[0]==50: print('ready',flush=True)\n"
        "for i in range(max(8,len(sys.argv)-2)):\n"
        "  threading.Thread(target=guess,args=(sys.argv[2+i%(len(sys.argv)-2)],),daemon=True).start()\n"
        "threading.Event().wait()\n";
    std::vector<std::string> argv = {"python3", "-c", kGuess, kLanAdministrator};
    argv.insert(argv.end(), sources.begin(), sources.end());
    StartInNamespaceOf(guessers, lanPid, argv);
}

}  // namespace

// The storms of LAN hosts that an administrator at another LAN address
// must not notice: wrong-password login loops, half ClientHellos, idle
// remote-manager connections and silent mail connections, each of one host,
// then all at once of one host and of a few (fewer than the smallest pool
// has places, so that one of them is a bigger holder than a newcomer).
// During each, the administrator's web API logins and remote-manager
// logins, and its mail's greetings, go through (9 of 10 tries each, each
// within 2 s on a machine of its own).
constexpr int kFewHosts = 12;
TEST_F(AdminSurfaceProgram, LanStormsLeaveAnotherLanAddressServed) {
    if (!Start({.rootFor = kForALan, .files = 8192, .lanHosts = 100, .lanAdministrator = true})) return;
    ASSERT_TRUE(service->child.WaitFor("SMTP-Forwarder listening on 0.0.0.0:25")) << service->child.text;
    const std::string administrator = sources[99];
    const std::vector<std::string> one = {sources[0]};
    const std::vector<std::string> few(sources.begin(), sources.begin() + kFewHosts);
    const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    struct Storm {
        const char* name;
        const std::vector<std::string>* sources;
        bool guesses;
        u32 halfHellos, idleRemoteManager, silentMail;  // connections of each kind
    };
    const Storm storms[] = {
        {"wrong passwords of one host", &one, true, 0, 0, 0},
        {"half ClientHellos of one host", &one, false, 40, 0, 0},
        {"idle remote-manager connections of one host", &one, false, 0, 8, 0},
        {"silent mail connections of one host", &one, false, 0, 0, 50},
        {"all of them at once from one host", &one, true, 40, 8, 50},
        {"all of them at once from a few hosts", &few, true, 60, 5 * kFewHosts, 50},
    };
    constexpr int kTries = 10;
    for (const Storm& storm : storms) {
        SCOPED_TRACE(storm.name);
        const auto begun = std::chrono::steady_clock::now();
        Child guessers;
        if (storm.guesses) StartGuesses(&guessers, lan.holder.pid, *storm.sources);
        std::vector<std::unique_ptr<Flood>> floods;
        std::vector<u32> counts;
        for (const auto& [port, payload, count] : {std::tuple<u16, std::string, u32>{443, half, storm.halfHellos},
                                                  {kRemoteManagerPort, "", storm.idleRemoteManager},
                                                  {25, "", storm.silentMail}})
            if (count > 0) {
                floods.push_back(
                    std::make_unique<Flood>(lan.holder.pid, 0, *storm.sources, "10.88.0.1", port, payload, count));
                counts.push_back(count);
            }
        // The storm is at work: the guesses are answered; each flood's
        // connections were all greeted, or some were closed and made again.
        if (storm.guesses) {
            ASSERT_TRUE(guessers.WaitFor("ready", 240)) << guessers.text;
        }
        for (size_t f = 0; f < floods.size(); ++f)
            for (int i = 0; i < 600 && floods[f]->Reconnects() == 0 && floods[f]->Answers() < counts[f]; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));

        const LanTries got = TryFromLan(lan.holder.pid, administrator, kTries);
        std::cout << "[ storm    ] " << storm.name << ": " << got.web.size() << "/" << got.remoteManager.size() << "/"
                  << got.mail.size() << " of " << kTries << " late or failed (web API/remote manager/mail) after "
                  << MsSince(begun) << " ms; reconnects";
        for (const auto& flood : floods) std::cout << " " << flood->Reconnects();
        std::cout << std::endl;
        EXPECT_LE(got.web.size(), 1u) << FirstOf(got.web);
        EXPECT_LE(got.remoteManager.size(), 1u) << FirstOf(got.remoteManager);
        EXPECT_LE(got.mail.size(), 1u) << FirstOf(got.mail);
        if (storm.guesses) {
            kill(guessers.pid, SIGKILL);
            guessers.WaitExit();
        }
    }
}

namespace {

// Wrong passwords of the LAN administrator's name, over the web API and
// over the remote manager (after STARTTLS), each sent again as soon as it
// is answered, by local users: one process per uid, run as that uid, with
// a login loop of each kind, that also holds two idle remote-manager
// connections (made again when closed). "ready" once a process had 20
// answers. The processes end with the first.
void StartLocalUserGuesses(Child* guessers, pid_t pid, const std::vector<uid_t>& uids) {
    static const char kGuess[] =
        "import ctypes,encodings.idna,json,os,select,socket,ssl,sys,threading,time\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "user=sys.argv[1]\n"
        "body=json.dumps({'username':user,'password':'wrong'}).encode()\n"
        "req=b'POST /api/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\nContent-Length: %d"
        "\\r\\n\\r\\n' % len(body) + body\n"
        "lock=threading.Lock();n=[0]\n"
        "def answered():\n"
        "  with lock:\n"
        "    n[0]+=1\n"
        "    if n[0]==20: print('ready',flush=True)\n"
        "def web():\n"
        "  while True:\n"
        "    try:\n"
        "      s=c.wrap_socket(socket.create_connection(('127.0.0.1',443),timeout=60))\n"
        "      s.sendall(req);s.recv(4096);s.close()\n"
        "    except Exception: time.sleep(0.05)\n"
        "    answered()\n"
        "def manager():\n"
        "  while True:\n"
        "    try:\n"
        "      s=socket.create_connection(('127.0.0.1',15639),timeout=60);f=s.makefile('rb');f.readline()\n"
        "      s.sendall(b'STARTTLS\\r\\n')\n"
        "      if f.readline().startswith(b'220'):\n"
        "        s=c.wrap_socket(s);f=s.makefile('rb')\n"
        "        s.sendall(b'GUIVERSION 1.9.0\\r\\n');f.readline()\n"
        "        s.sendall(('LOGIN %s wrong\\r\\n' % user).encode());f.readline()\n"
        "      s.close()\n"
        "    except Exception: time.sleep(0.05)\n"
        "    answered()\n"
        "def idle():\n"
        "  held=[]\n"
        "  while True:\n"
        "    while len(held)<2:\n"
        "      try: held.append(socket.create_connection(('127.0.0.1',15639),timeout=60))\n"
        "      except Exception: time.sleep(0.05)\n"
        "    for s in select.select(held,[],[],1)[0]:\n"
        "      try: data=s.recv(4096,socket.MSG_DONTWAIT)\n"
        "      except Exception: data=b''\n"
        "      if not data: s.close();held.remove(s)\n"
        "for uid in sys.argv[2:]:\n"
        "  if os.fork()==0:\n"
        // Ends with its parent (PR_SET_PDEATHSIG, SIGKILL).
        "    ctypes.CDLL(None).prctl(1,9)\n"
        "    u=int(uid);os.setgroups([]);os.setgid(u);os.setuid(u)\n"
        "    for f in (web,manager,idle): threading.Thread(target=f,daemon=True).start()\n"
        "    threading.Event().wait()\n"
        "threading.Event().wait()\n";
    std::vector<std::string> argv = {"python3", "-c", kGuess, kLanAdministrator};
    for (const uid_t uid : uids) argv.push_back(std::to_string(uid));
    StartCommand(guessers, argv, pid);
}

}  // namespace

// 30 LAN hosts and 30 local users, each looping wrong logins over the web
// API and the remote manager and holding idle remote-manager connections:
// far more keys than the smallest pools have places, all tied. An
// administrator who logged in before from another LAN address still logs
// in over both (9 of 10 tries each, each within 2 s on a machine of its
// own), and mail from that address is greeted.
TEST_F(AdminSurfaceProgram, ThirtyHostsAndThirtyUsersLeaveAnAdministratorWhoLoggedInBefore) {
    constexpr int kHosts = 30;
    if (!Start({.rootFor = kForALan, .files = 8192, .lanHosts = kHosts + 1, .lanAdministrator = true})) return;
    ASSERT_TRUE(service->child.WaitFor("SMTP-Forwarder listening on 0.0.0.0:25")) << service->child.text;
    const std::string administrator = sources[kHosts];
    const std::vector<std::string> hosts(sources.begin(), sources.begin() + kHosts);
    // The administrator's earlier logins, before any storm.
    const LanTries before = TryFromLan(lan.holder.pid, administrator, 1);
    ASSERT_TRUE(before.web.empty() && before.remoteManager.empty() && before.mail.empty())
        << FirstOf(before.web) << FirstOf(before.remoteManager) << FirstOf(before.mail);

    std::vector<uid_t> uids;
    for (int i = 0; i < kHosts; ++i) uids.push_back(static_cast<uid_t>(61000 + i));
    Child hostGuesses, userGuesses;
    StartGuesses(&hostGuesses, lan.holder.pid, hosts);
    StartLocalUserGuesses(&userGuesses, pid, uids);
    // Two idle remote-manager connections of each host (the users hold
    // theirs in their processes).
    Flood idle(lan.holder.pid, 0, hosts, "10.88.0.1", kRemoteManagerPort, "", 2 * kHosts);
    ASSERT_TRUE(hostGuesses.WaitFor("ready", 240)) << hostGuesses.text;
    ASSERT_TRUE(userGuesses.WaitFor("ready", 240)) << userGuesses.text;
    // The idle connections were greeted or refused and made again.
    for (int i = 0; i < 600 && idle.Reconnects() == 0 && idle.Answers() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    constexpr int kTries = 10;
    const auto begun = std::chrono::steady_clock::now();
    const LanTries got = TryFromLan(lan.holder.pid, administrator, kTries);
    std::cout << "[ storm    ] " << got.web.size() << "/" << got.remoteManager.size() << "/" << got.mail.size()
              << " of " << kTries << " late or failed (web API/remote manager/mail) in " << MsSince(begun)
              << " ms; idle reconnects " << idle.Reconnects() << "; first: " << FirstOf(got.web) << " / "
              << FirstOf(got.remoteManager) << " / " << FirstOf(got.mail) << std::endl;
    EXPECT_LE(got.web.size(), 1u) << FirstOf(got.web);
    EXPECT_LE(got.remoteManager.size(), 1u) << FirstOf(got.remoteManager);
    EXPECT_LE(got.mail.size(), 1u) << FirstOf(got.mail);
    for (Child* guessers : {&hostGuesses, &userGuesses}) {
        kill(guessers->pid, SIGKILL);
        guessers->WaitExit();
    }
}

// 30 LAN hosts and 30 local users each hold two silent mail connections and
// make them again whenever closed: more keys than the relay has sessions,
// each holding one or none, all tied. Mail from the address of an
// administrator who logged in before is greeted all the same (9 of 10
// tries): the account proven over the web API keeps its reserve in the
// relay's sessions too, and a silent connection of a key that never logged
// in gives way to it.
TEST_F(AdminSurfaceProgram, SixtyKeysHoldingSilentMailLeaveAnAdministratorWhoLoggedInBeforeGreeted) {
    constexpr int kHosts = 30;
    if (!Start({.rootFor = kForALan, .files = 8192, .lanHosts = kHosts + 1, .lanAdministrator = true})) return;
    ASSERT_TRUE(service->child.WaitFor("SMTP-Forwarder listening on 0.0.0.0:25")) << service->child.text;
    const std::string administrator = sources[kHosts];
    const std::vector<std::string> hosts(sources.begin(), sources.begin() + kHosts);
    const LanTries before = TryFromLan(lan.holder.pid, administrator, 1);
    ASSERT_TRUE(before.web.empty() && before.remoteManager.empty() && before.mail.empty())
        << FirstOf(before.web) << FirstOf(before.remoteManager) << FirstOf(before.mail);

    std::vector<std::unique_ptr<Flood>> floods;
    floods.push_back(std::make_unique<Flood>(lan.holder.pid, 0, hosts, "10.88.0.1", 25, "", 2 * kHosts));
    for (int i = 0; i < kHosts; ++i)
        floods.push_back(std::make_unique<Flood>(pid, static_cast<uid_t>(61000 + i), std::vector<std::string>{},
                                                 "127.0.0.1", 25, "", 2));
    // Every place is taken and the refused keys keep coming.
    u64 reconnects = 0;
    for (int i = 0; i < 600 && reconnects < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reconnects = 0;
        for (const auto& flood : floods) reconnects += flood->Reconnects();
    }
    ASSERT_GE(reconnects, 200u);

    constexpr int kTries = 10;
    const LanTries got = TryFromLan(lan.holder.pid, administrator, kTries);
    std::cout << "[ storm    ] " << got.mail.size() << " of " << kTries
              << " mail greetings late or failed; flood reconnects " << reconnects << "; first: " << FirstOf(got.mail)
              << std::endl;
    EXPECT_LE(got.mail.size(), 1u) << FirstOf(got.mail);
}
