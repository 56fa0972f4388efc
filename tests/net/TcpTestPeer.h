#pragma once
// Plain listening sockets on 127.0.0.1 for the CTcpConnection family tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/winport/WinTypes.h"

namespace tcptest {

// A listening socket on 127.0.0.1 (or addr, host order) with a
// system-chosen port.
struct Listener {
    int fd = -1;
    u16 port = 0;  // host order
    explicit Listener(int backlog = 16, u32 addr = INADDR_LOOPBACK) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // Accepts one connection; -1 on failure. *peer gets the peer address
    // (host order) when not null.
    int Accept(u32* peer = nullptr) const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int c = accept(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (peer != nullptr) *peer = ntohl(a.sin_addr.s_addr);
        return c;
    }
};

inline void SendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads until n bytes arrived or the peer closes.
inline std::string ReceiveText(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t got = recv(fd, buf, sizeof buf < n - out.size() ? sizeof buf : n - out.size(), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

}  // namespace tcptest
