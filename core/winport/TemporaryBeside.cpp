/*
 * Writes files by way of a randomly named temporary in the same directory, so that rename and link
 * stay within one file system. A caller creates the temporary, fills it and then commits it over
 * the target, links it as a new name or abandons it. RemoveTemporariesBeside later finds leftovers
 * by the same name pattern, so the suffix written at creation and the one IsTemporaryBesideSuffix
 * accepts must stay alike.
 */
#include "core/winport/TemporaryBeside.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/winport/DirectorySync.h"
#include "core/winport/WinTypes.h"

int CreateTemporaryBeside(const char* path, char* temp, size_t size, mode_t mode) {
    // Only a name collision leads to another attempt; every other error returns at once.
    for (int attempt = 0; attempt < 16; attempt++) {
        u8 random[8];
        if (getentropy(random, sizeof random) != 0) return -1;
        int n = snprintf(temp, size, "%s.", path);
        // snprintf reports the full length even when it cuts, so this one test covers path and
        // suffix. The 17 are 16 hex digits and the terminator: "/a/b" gives n = 5 and needs 22
        // bytes.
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
    // Closing comes before the test of ok, so fd is released even after a failed fsync.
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

bool IsTemporaryBesideSuffix(const char* text, size_t length) {
    if (length != kTemporaryBesideSuffixLength)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

bool RemoveTemporariesBeside(const char* path, const timespec* writtenBefore) {
    const char* slash = strrchr(path, '/');
    char dir[PATH_MAX] = ".";
    if (slash != nullptr) {
        // "/f" is looked up in "/", "a/f" in "a", and a bare "f" in the preset ".".
        size_t dirLength = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (dirLength >= sizeof dir)
            return false;
        memcpy(dir, path, dirLength);
        dir[dirLength] = 0;
    }
    const char* base = slash != nullptr ? slash + 1 : path;
    size_t baseLength = strlen(base);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    bool removed = false;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        // Equal first baseLength bytes prove that name is at least that long, so reading
        // name[baseLength] stays inside it.
        if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.' ||
            !IsTemporaryBesideSuffix(name + baseLength + 1, strlen(name + baseLength + 1)))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        // A file stamped exactly at writtenBefore is kept.
        if (writtenBefore != nullptr &&
            (st.st_mtim.tv_sec > writtenBefore->tv_sec ||
             (st.st_mtim.tv_sec == writtenBefore->tv_sec && st.st_mtim.tv_nsec >= writtenBefore->tv_nsec)))
            continue;
        if (unlinkat(dirfd(d), name, 0) == 0)
            removed = true;
        else
            ok = false;
    }
    if (removed)
        ok = fsync(dirfd(d)) == 0 && ok;
    // closedir also closes fd, which the stream took over in fdopendir.
    closedir(d);
    return ok;
}
