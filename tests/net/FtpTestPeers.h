#pragma once
// Peers for the FTP client tests, all on 127.0.0.1:
// - PyFtpServer: pyftpdlib (Debian's python3-pyftpdlib) serving a temporary
//   tree to one user with a password and to anonymous (read only);
// - FakeFtp: a scripted server for replies a real server does not send
//   (hostile multi-line replies, PASV answers naming another host).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"

namespace ftptest {

// Debian's interpreter: the module comes from the Debian package.
inline const char* const kPython = VxPython();

struct PyFtpServer {
    tlstest::TempDir root;
    tlstest::Child child;
    int port = 0;
    PyFtpServer(const std::string& user, const std::string& password)
        : child({kPython, VxSourcePath("tests/net/ftp_test_server.py"), root.path, user, password}) {
        port = child.PortAfter("PORT ");
    }
};

// A listening blocking socket on 127.0.0.1 (port 0 = any); -1 on failure.
inline int ListenOn(unsigned short port, unsigned short* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000001);
    sin.sin_port = htons(port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *bound = ntohs(sin.sin_port);
    return fd;
}

// Waits up to ms for a connection on fd; the accepted socket or -1.
inline int AcceptWithin(int fd, int ms, std::string* peer = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    int c = accept4(fd, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    if (c >= 0 && peer) {
        char text[INET_ADDRSTRLEN];
        *peer = inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    }
    return c;
}

inline void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One control connection; each command line goes to the handler, which
// answers through Send (and may use the data helpers).
class FakeFtp {
public:
    using Handler = std::function<void(const std::string& command, FakeFtp& server)>;

    FakeFtp(std::string greeting, Handler handler) : m_greeting(std::move(greeting)), m_handler(std::move(handler)) {
        m_listen = ListenOn(0, &m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeFtp() {
        m_stop = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_control >= 0) shutdown(m_control, SHUT_RDWR);
        }
        m_thread.join();
        if (m_listen >= 0) close(m_listen);
        if (m_dataListen >= 0) close(m_dataListen);
    }
    FakeFtp(const FakeFtp&) = delete;
    FakeFtp& operator=(const FakeFtp&) = delete;

    unsigned short Port() const { return m_port; }
    void Send(const std::string& text) { SendAll(m_control, text); }
    // Opens the data listener; its port.
    unsigned short OpenDataListener() {
        if (m_dataListen >= 0) close(m_dataListen);
        m_dataListen = ListenOn(0, &m_dataPort);
        return m_dataPort;
    }
    // Accepts the client's data connection, sends bytes and closes it.
    bool SendData(const std::string& bytes) {
        std::string peer;
        int c = AcceptWithin(m_dataListen, 10000, &peer);
        if (c < 0) return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dataPeers.push_back(peer);
        }
        SendAll(c, bytes);
        close(c);
        return true;
    }
    // Accepts the client's data connection and reads it to its end.
    std::string ReceiveData() {
        int c = AcceptWithin(m_dataListen, 10000);
        std::string got;
        if (c < 0) return got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        close(c);
        return got;
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<std::string> DataPeers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dataPeers;
    }

private:
    void Serve() {
        int c = AcceptWithin(m_listen, 10000);
        if (c < 0) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_control = c;
        }
        Send(m_greeting);
        std::string pending;
        char buf[4096];
        while (!m_stop) {
            size_t eol;
            while ((eol = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_commands.push_back(line);
                }
                m_handler(line, *this);
            }
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        close(c);
        m_control = -1;
    }

    std::string m_greeting;
    Handler m_handler;
    int m_listen = -1;
    int m_dataListen = -1;
    int m_control = -1;
    unsigned short m_port = 0;
    unsigned short m_dataPort = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_dataPeers;
    std::thread m_thread;
};

}  // namespace ftptest
