#pragma once
// For targets that play a UDP server: a socket bound to a free port of
// 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "core/winport/WinTypes.h"

// The socket; *port receives its port in network order. Aborts when no
// socket can be bound.
inline int BindLoopbackUdp(u16* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    *port = a.sin_port;
    return fd;
}
