#pragma once
// A UDP socket bound on 127.0.0.1 with a port of the system's choice, for
// tests that send datagrams: nothing leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/winport/WinTypes.h"

class UdpReceiver {
public:
    UdpReceiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (m_fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = a.sin_port;
    }
    ~UdpReceiver() {
        if (m_fd >= 0) close(m_fd);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool ok() const { return m_fd >= 0; }
    // Network byte order, as the senders take them.
    u32 addr() const { return htonl(INADDR_LOOPBACK); }
    u16 port() const { return m_port; }

    // The next datagram, waiting up to timeoutMs for it; false when none came.
    bool Receive(std::string* out, int timeoutMs = 10000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        char buf[70000];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0) return false;
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }
    // True when a datagram is waiting right now.
    bool Pending() {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int m_fd = -1;
    u16 m_port = 0;
};
