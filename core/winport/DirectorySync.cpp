/*
 * Opens the directory part of a path read-only and calls fsync on it, which writes the directory's
 * own entries, new names included, to disk.
 */
#include "core/winport/DirectorySync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool SyncDirectoryOf(const char* path) {
    const char* slash = strrchr(path, '/');
    char* dir = slash ? strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : strdup(".");
    if (dir == nullptr) return false;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}
