/*
 * Talks to the service in three independent ways: by running its program with a control argument,
 * by asking the kernel who holds its lock file, and by sending a reload command over a loopback
 * connection. No state is kept between calls, and failures come back as return values without
 * being logged.
 */
#include "updater/ServiceControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strings/FString.h"
#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"
#include "net/tcp/CTcpConnection.h"
#include "updater/UpdateProducts.h"

i32 RunServiceProgram(const ProductEntry* product, const char* arguments) {
    if (access(product->serviceProgram, X_OK) != 0) return -1;
    const int status = RunCommandLine(1, 0, "%s %s", product->serviceProgram, arguments);
    return status >= 0 && status <= 255 ? status : -1;
}

u32 FindServiceProcessId(const ProductEntry* product, const char* role) {
    FString_G path;
    path.Format("run/%s.%s.pid", product->serviceName, role);
    int fd = open(path.CStr(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    // F_GETLK only asks whether a write lock would be blocked and takes none; the kernel then
    // fills in the holder's process id. The file's content is never read, so a leftover pid file
    // without a lock gives 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid > 0;
    close(fd);
    if (!held) return 0;
    // Only a process of the installation's own service program counts.
    char program[PATH_MAX];
    char running[PATH_MAX];
    FString_G exe;
    exe.Format("/proc/%d/exe", static_cast<int>(lock.l_pid));
    // readlink adds no terminator, hence the byte held back for it. With the program at "/a/svc",
    // "/a/svc (deleted)" matches and "/a/svc2" does not.
    const ssize_t n = readlink(exe.CStr(), running, sizeof running - 1);
    if (n <= 0 || realpath(product->serviceProgram, program) == nullptr) return 0;
    running[n] = 0;
    const size_t length = strlen(program);
    // A replaced program file shows as "<path> (deleted)".
    if (strncmp(running, program, length) != 0 || (running[length] != 0 && running[length] != ' ')) return 0;
    return static_cast<u32>(lock.l_pid);
}

// Only connecting is retried: 3 tries wait at most twice. Once connected, a wrong greeting or
// answer ends the call.
i32 SendReloadNotice(u16 port, const char* kind, u32 tries, char* lastLine) {
    lastLine[0] = 0;
    CTcpConnection connection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer);
    connection.SetTimeout(30000);
    bool connected = false;
    for (u32 i = 0; i < tries && !connected; i++) {
        if (i != 0) Sleep(1000);
        connected = connection.Connect("127.0.0.1", htons(port), nullptr);
    }
    if (!connected) return -1;
    if (connection.ReadLine(lastLine, true, false, 8192) < 0 || strncmp(lastLine, "220 ", 4) != 0) return -1;
    connection.Printf("SERVICE RELOAD %s\r\n", kind);
    if (connection.Flush() < 0 || connection.ReadLine(lastLine, true, false, 8192) < 0 ||
        strtol(lastLine, nullptr, 10) != 230)
        return -2;
    // The reload is already confirmed by the 230, so the outcome of QUIT is ignored.
    connection.Printf("QUIT\r\n");
    connection.Flush();
    connection.Close();
    return 0;
}
