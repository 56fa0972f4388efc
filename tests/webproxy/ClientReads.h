#pragma once
// What a test client reads from the HTTP gateway.

#include <errno.h>
#include <sys/socket.h>

#include <string>

namespace webproxytest {

// Reads until the peer closes or resets (or the socket's receive time-out
// passes); the errno of the end in *error (0 for an orderly close).
inline std::string ReadToEnd(int fd, int* error = nullptr) {
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (error != nullptr) *error = n == 0 ? 0 : errno;
        return all;
    }
}

}  // namespace webproxytest
