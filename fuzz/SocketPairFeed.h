#pragma once
// For targets whose code reads a socket: a socketpair that carries the
// input. sv[0] is the end the code under test reads (and may write);
// the input is written into sv[1], which is then shut for writing, so the
// reader sees the input and then the end of the stream.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// room: the buffer size asked for both ends in both directions; it must
// exceed the input, which is written before anybody reads, and the answers
// written to sv[0] that nobody reads until the code under test is done.
// False when no socketpair could be made.
inline bool FeedSocketPair(const uint8_t* data, size_t size, int room, int sv[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    while (size > 0) {
        const ssize_t n = write(sv[1], data, size);
        if (n <= 0) abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    return true;
}

// Everything readable from fd until its end (or an error).
inline std::string DrainSocket(int fd) {
    std::string received;
    char buffer[16384];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    return received;
}
