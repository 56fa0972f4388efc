// Named mutexes as bound abstract Unix sockets: the kernel frees the name
// when the holder closes the socket or ends, so a crashed holder never
// leaves a stale lock behind.

#include "core/winport/NamedMutexSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/winport/WinTypes.h"

int CreateNamedMutexSocket(const char* name, void* unused) {
    (void)unused;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    u64 length = std::strlen(name);
    if (length > 106)
        return -1;
    address.sun_family = AF_UNIX;
    // Abstract namespace: a zero byte first; the whole field (zero-padded)
    // is the name.
    std::memcpy(address.sun_path + 1, name, length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
