// One datagram per call, each on its own socket.

#include "core/netbase/UdpDatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool SendUdpDatagram(u32 addr, u16 port, const void* data, u32 length) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = addr;
    ssize_t sent = sendto(fd, data, length, 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
    close(fd);
    return sent > 0;
}
