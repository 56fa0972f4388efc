#include "core/winport/TemporaryBeside.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/winport/DirectorySync.h"
#include "core/winport/WinTypes.h"

int CreateTemporaryBeside(const char* path, char* temp, size_t size, mode_t mode) {
    for (int attempt = 0; attempt < 16; attempt++) {
        u8 random[8];
        if (getentropy(random, sizeof random) != 0) return -1;
        int n = snprintf(temp, size, "%s.", path);
        if (n < 0 || static_cast<size_t>(n) + 17 > size) return -1;
        for (u8 b : random) n += snprintf(temp + n, size - static_cast<size_t>(n), "%02x", b);
        int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool CommitTemporaryBeside(int fd, const char* temp, const char* path) {
    // On the disk before the rename, so that a crash never leaves a
    // half-written file under the real name.
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, path) == 0;
    if (!ok) {
        unlink(temp);
        return false;
    }
    return SyncDirectoryOf(path);
}

bool LinkTemporaryAsNew(const char* temp, const char* path) {
    // A link never replaces: the name appears once, with the whole content.
    if (link(temp, path) != 0)
        return false;
    unlink(temp);
    return SyncDirectoryOf(path);
}

void AbandonTemporaryBeside(int fd, const char* temp) {
    if (fd >= 0) close(fd);
    unlink(temp);
}
