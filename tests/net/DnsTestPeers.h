#pragma once
// Peers for the resolver tests, all on loopback: dnsmasq started with its
// records on the command line (no upstream servers, no hosts file, nothing
// leaves the machine), a scripted UDP responder whose replies a test writes
// byte by byte, and a small writer of DNS messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/winport/WinTypes.h"

extern char** environ;

namespace dnstest {

using Bytes = std::vector<u8>;

// Address a.b.c.d in network order.
inline u32 Ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

inline bool HaveProgram(const char* path) { return access(path, X_OK) == 0; }

// A UDP socket bound on address (network order) with a system-chosen port.
inline int BindUdp(u32 address, u16* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = a.sin_port;
    return fd;
}

// A UDP socket bound on address and port (network order); -1 on failure.
inline int BindUdpAt(u32 address, u16 port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = port;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- DNS messages ----
inline void Put16(Bytes& b, u16 v) {
    b.push_back(u8(v >> 8));
    b.push_back(u8(v));
}
inline void Put32(Bytes& b, u32 v) {
    Put16(b, u16(v >> 16));
    Put16(b, u16(v));
}
inline void PutName(Bytes& b, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(u8(dot - start));
        b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
}
// Header and one question; answers are appended with PutRecord.
inline Bytes Message(u16 id, u16 flags, const std::string& qname, u16 qtype, u16 answers) {
    Bytes b;
    Put16(b, id);
    Put16(b, flags);
    Put16(b, 1);
    Put16(b, answers);
    Put16(b, 0);
    Put16(b, 0);
    PutName(b, qname);
    Put16(b, qtype);
    Put16(b, 1);
    return b;
}
inline void PutRecord(Bytes& b, const Bytes& owner, u16 type, u32 ttl, const Bytes& data) {
    b.insert(b.end(), owner.begin(), owner.end());
    Put16(b, type);
    Put16(b, 1);
    Put32(b, ttl);
    Put16(b, u16(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
inline Bytes Name(const std::string& name) {
    Bytes b;
    PutName(b, name);
    return b;
}
// A pointer to the question name (offset 12).
inline Bytes QuestionPointer() { return Bytes{0xC0, 0x0C}; }

// The query's id, name and type.
struct Query {
    u16 id = 0;
    std::string name;
    u16 type = 0;
    bool edns = false;
    sockaddr_in from{};
    Bytes raw;
};
inline bool ParseQuery(const u8* d, size_t n, Query* q) {
    if (n < 17) return false;
    q->id = u16(d[0] << 8 | d[1]);
    size_t pos = 12;
    q->name.clear();
    while (pos < n && d[pos] != 0) {
        size_t len = d[pos];
        if (pos + 1 + len > n) return false;
        if (!q->name.empty()) q->name += '.';
        q->name.append(reinterpret_cast<const char*>(d + pos + 1), len);
        pos += 1 + len;
    }
    if (pos + 5 > n) return false;
    q->type = u16(d[pos + 1] << 8 | d[pos + 2]);
    q->edns = (d[10] << 8 | d[11]) != 0;
    q->raw.assign(d, d + n);
    return true;
}

// ---- Scripted responder ----
// A UDP server on address:port that hands every query to the script; the
// script answers through Reply (from this server's address) or through other
// sockets of the test. Queries are also recorded.
class ScriptedServer {
public:
    using Script = std::function<void(ScriptedServer&, const Query&)>;

    explicit ScriptedServer(u32 address = Ip(127, 0, 0, 1), u16 port = 0) {
        if (port == 0) {
            m_fd = BindUdp(address, &m_port);
        } else {
            m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = address;
            a.sin_port = port;
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(m_fd);
                m_fd = -1;
            }
            m_port = port;
        }
        m_address = address;
    }
    ~ScriptedServer() {
        Stop();
        if (m_fd >= 0) close(m_fd);
    }
    void Start(Script script) {
        m_script = std::move(script);
        m_thread = std::thread([this] { Run(); });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void Reply(const Query& q, const Bytes& data) {
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    }
    u16 Port() const { return m_port; }  // network order
    u32 Address() const { return m_address; }
    bool Ok() const { return m_fd >= 0; }
    std::vector<Query> Queries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

private:
    void Run() {
        u8 buf[9000];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            Query q;
            socklen_t len = sizeof q.from;
            ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
            if (n <= 0 || !ParseQuery(buf, size_t(n), &q)) continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queries.push_back(q);
            }
            m_script(*this, q);
        }
    }

    int m_fd = -1;
    u16 m_port = 0;
    u32 m_address = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    Script m_script;
    std::mutex m_mutex;
    std::vector<Query> m_queries;
};

// ---- dnsmasq ----
// dnsmasq on 127.0.0.1 with a free port, serving only the records given as
// its options; stopped (by its process id) when the object goes. dnsmasq
// listens on UDP and TCP: the port is one that both are free on, and when
// another process takes it before dnsmasq binds (it then exits at once),
// WaitReady starts it again on another port.
class Dnsmasq {
public:
    static constexpr const char* kProgram = "/usr/sbin/dnsmasq";

    explicit Dnsmasq(const std::vector<std::string>& records) : m_records(records) {
        if (!HaveProgram(kProgram)) return;
        Spawn();
    }
    ~Dnsmasq() { Stop(); }
    // Waits until dnsmasq answers a query for probeName (up to 30 s on a
    // loaded machine).
    bool WaitReady(const std::string& probeName) {
        if (m_pid <= 0) return false;
        u16 port;
        int fd = BindUdp(Ip(127, 0, 0, 1), &port);
        Bytes q = Message(0x4242, 0x0100, probeName, 1, 0);
        bool ready = false;
        int restarts = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready && std::chrono::steady_clock::now() < end) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                if (++restarts > 5 || !Spawn()) break;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = Ip(127, 0, 0, 1);
            to.sin_port = m_port;
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                u8 buf[1024];
                ready = recv(fd, buf, sizeof buf, 0) >= 12;
            }
        }
        close(fd);
        return ready;
    }
    u16 Port() const { return m_port; }  // network order
    u32 Address() const { return Ip(127, 0, 0, 1); }

private:
    // A port free for UDP and TCP on 127.0.0.1 (network order), 0 if none
    // was found: bound, then released for dnsmasq.
    static u16 FreePort() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            u16 port = 0;
            int udp = BindUdp(Ip(127, 0, 0, 1), &port);
            if (udp < 0) continue;
            int tcp = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = Ip(127, 0, 0, 1);
            a.sin_port = port;
            const bool both = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (tcp >= 0) close(tcp);
            close(udp);
            if (both) return port;
        }
        return 0;
    }
    bool Spawn() {
        m_port = FreePort();
        if (m_port == 0) return false;
        std::vector<std::string> args = {kProgram,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--user=root",
                                         "--group=root",
                                         "--pid-file=",
                                         "--log-facility=/dev/null",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(ntohs(m_port))};
        args.insert(args.end(), m_records.begin(), m_records.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, kProgram, nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        return m_pid > 0;
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::vector<std::string> m_records;
    pid_t m_pid = -1;
    u16 m_port = 0;
};

}  // namespace dnstest
