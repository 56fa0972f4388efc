#pragma once
// Loopback socket pairs and raw peers for the socket tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket/FNetwork.h"

namespace nettest {

constexpr u32 kLoopback = 0x7F000001;

// A listening FNetwork on 127.0.0.1 with a system-chosen port.
inline void ListenLoopback(FNetwork& listener) { listener.Listen(kLoopback, 0); }

// client connected to server through a fresh loopback listener.
inline void ConnectPair(FNetwork& client, FNetwork& server) {
    FNetwork listener;
    ListenLoopback(listener);
    client.ConnectIPv4(kLoopback, listener.GetLocal().GetPort(), 0, 0, false);
    listener.Accept(server, 10000);
}

// A plain blocking socket connected to port on 127.0.0.1; -1 on failure.
inline int RawConnect(u16 port, u32 address = kLoopback) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port on 127.0.0.1 that nobody listens on (bound, then released).
inline u16 UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

}  // namespace nettest
