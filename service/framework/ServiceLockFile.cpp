#include "service/framework/ServiceLockFile.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/winport/ProcessList.h"

namespace {

// Only the caller's own user may have made or changed the file.
bool IsTrusted(const struct stat& info) { return info.st_uid == geteuid() && (info.st_mode & 022) == 0; }

bool IsTrustedDirectoryOf(const char* path) {
    const char* slash = strrchr(path, '/');
    FString_G dir;
    if (slash == nullptr) {
        dir.SetCStr(".");
    } else if (slash == path) {
        dir.SetCStr("/");
    } else {
        dir.Assign(path, static_cast<u32>(slash - path));
    }
    struct stat info;
    return stat(dir.CStr(), &info) == 0 && S_ISDIR(info.st_mode) && IsTrusted(info);
}

// Opens path for the lock calls and checks owner, mode and kind; -1 when it
// cannot be used.
int OpenTrusted(const char* path, int flags) {
    if (!IsTrustedDirectoryOf(path)) return -1;
    int fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !IsTrusted(info)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct flock WholeFile(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The process holding a write lock on fd, 0 when none.
u32 HolderOf(int fd) {
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return 0;
    return static_cast<u32>(lock.l_pid);
}

// True when fd is still the file at path: a lock taken on a file that its
// holder removed at its end (and so on no name any more) counts for nobody.
bool IsFileAtPath(int fd, const char* path) {
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Opens path and takes its write lock without waiting, retrying when the
// file was removed by its last holder in between. The descriptor (>= 0);
// -2 - holder when another process holds the lock; else -1 (the file
// cannot be used, or its holder cannot be named).
int OpenAndLock(const char* path) {
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = OpenTrusted(path, O_RDWR | O_CREAT);
        if (fd < 0) return -1;
        struct flock lock = WholeFile(F_WRLCK);
        if (fcntl(fd, F_SETLK, &lock) != 0) {
            const int error = errno;
            const u32 holder = (error == EACCES || error == EAGAIN) ? HolderOf(fd) : 0;
            close(fd);
            return holder != 0 ? -2 - static_cast<int>(holder) : -1;
        }
        if (IsFileAtPath(fd, path)) return fd;
        close(fd);
    }
    return -1;
}

// The path this process holds a lock on. A process that opened and closed
// its own lock file again would lose the lock (fcntl locks end with any
// close of the file by their owner), so look-ups of it are answered here.
char g_ownPath[4096];
// The descriptor that holds it.
int g_ownFd = -1;

} // namespace

void ServiceLockPath(const char* dir, const char* role, const char* name, FString_G* out) {
    out->SetCStr(dir);
    if (out->Length() != 0 && out->Data()[out->Length() - 1] != '/') out->AppendChar('/');
    out->Append(name, static_cast<u32>(strlen(name)));
    out->AppendChar('.');
    out->Append(role, static_cast<u32>(strlen(role)));
    out->Append(".pid", 4);
}

bool PrepareLockDirectory(const char* dir) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return false;
    struct stat info;
    return lstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && IsTrusted(info);
}

bool DescribeForeignLock(const char* dir, const char* path, FString_G* why) {
    struct stat info;
    const bool fileThere = lstat(path, &info) == 0;
    if (!fileThere && lstat(dir, &info) != 0) return false;
    if (info.st_uid == geteuid()) return false;
    char name[64];
    NameUser(static_cast<u32>(info.st_uid), name, sizeof name);
    if (fileThere)
        why->Format("permission denied: the service runs as %s (%s)", name, path);
    else
        why->Format("permission denied: %s belongs to %s", dir, name);
    return true;
}

void NameUser(u32 uid, char* name, u32 size) {
    passwd entry;
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        snprintf(name, size, "%s", found->pw_name);
    else
        snprintf(name, size, "user %u", static_cast<unsigned>(uid));
}

u32 FindLockHolder(const char* path) {
    if (g_ownPath[0] != 0 && strcmp(g_ownPath, path) == 0) return static_cast<u32>(getpid());
    int fd = OpenTrusted(path, O_RDONLY);
    if (fd < 0) return 0;
    u32 holder = HolderOf(fd);
    close(fd);
    return holder != 0 && ProcessRunsOwnProgram(holder) ? holder : 0;
}

ServiceLockFile::~ServiceLockFile() { Release(); }

i32 ServiceLockFile::Acquire(const char* path) {
    Release();
    if (strlen(path) >= sizeof g_ownPath) return -1;
    const int fd = OpenAndLock(path);
    if (fd < 0) return fd == -1 ? -1 : -2 - fd;
    char text[32];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
        // The lock itself is what counts; the text is for people.
    }
    m_fd = fd;
    g_ownFd = fd;
    strcpy(g_ownPath, path);
    return 0;
}

void ServiceLockFile::Release() {
    if (m_fd < 0) return;
    close(m_fd);
    if (g_ownFd == m_fd) {
        g_ownFd = -1;
        g_ownPath[0] = 0;
    }
    m_fd = -1;
}

void RemoveOwnLockFile() {
    if (g_ownFd < 0 || g_ownPath[0] == 0) return;
    if (IsFileAtPath(g_ownFd, g_ownPath)) unlink(g_ownPath);
}

void RemoveFreeLockFile(const char* path) {
    const int fd = OpenAndLock(path);
    if (fd < 0) return;
    unlink(path);
    close(fd);
}

bool WaitForLockRelease(const char* path) {
    int fd = OpenTrusted(path, O_RDONLY);
    if (fd < 0) return false;
    for (;;) {
        struct flock lock = WholeFile(F_RDLCK);
        if (fcntl(fd, F_SETLKW, &lock) == 0) break;
        if (errno != EINTR) {
            close(fd);
            return false;
        }
    }
    // Closing drops the read lock at once, so a new service can lock.
    close(fd);
    return true;
}
