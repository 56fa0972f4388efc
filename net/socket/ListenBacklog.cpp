/*
 * Reads the system's listen limit as decimal text in one short read and converts it to int, using
 * SOMAXCONN when reading, parsing or the range check fails.
 */
#include "net/socket/ListenBacklog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int SystemListenBacklog() {
    const int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SOMAXCONN;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return SOMAXCONN;
    text[n] = '\0';
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    return end != text && value > 0 && value <= 0x7FFFFFFF ? static_cast<int>(value) : SOMAXCONN;
}
