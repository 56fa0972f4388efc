// One datagram per call, each on its own socket.

#include "core/netbase/UdpDatagram.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool SendUdpDatagram(u32 addr, u16 port, const void* data, u32 length) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    // port and addr arrive in network byte order, so they are stored without htons or htonl.
    to.sin_port = port;
    to.sin_addr.s_addr = addr;
    ssize_t sent = sendto(fd, data, length, 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
    close(fd);
    return sent > 0;
}

i32 UdpExchange(u32 addr, u16 port, const void* request, u32 requestLength, void* reply, u32 replySize,
                u32 timeoutMs) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    struct timeval tv;
    // 2500 ms becomes 2 s and 500000 microseconds; tv_usec has to stay below one million.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = addr;
    // A connected socket takes datagrams from this peer only: a reply from
    // anyone else is never read as the answer.
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return 0;
    }
    ssize_t sent = send(fd, request, requestLength, 0);
    // The sign is tested first, because the cast would turn -1 into 4294967295. An empty request
    // passes, with 0 sent and 0 expected.
    if (sent < 0 || static_cast<u32>(sent) != requestLength) {
        close(fd);
        return 0;
    }
    ssize_t got;
    do {
        // A signal that interrupts the wait is not taken for a failed receive. A datagram longer
        // than replySize is cut to fit, and the rest of it is lost.
        got = recv(fd, reply, replySize, 0);
    } while (got < 0 && errno == EINTR);
    close(fd);
    // An empty reply gives 0, the same value as a request that was not sent.
    return got < 0 ? -1 : static_cast<i32>(got);
}
