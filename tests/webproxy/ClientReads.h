#pragma once
// What a test client reads from the HTTP gateway.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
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

// Reads from fd until text holds want, the peer closes or seconds pass.
inline std::string ReadUntilText(int fd, const std::string& want, int seconds = 30) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace webproxytest
