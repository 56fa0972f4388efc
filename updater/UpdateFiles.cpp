#include "updater/UpdateFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strings/FString.h"

namespace {

bool WriteAll(int fd, const void* data, u64 length) {
    const u8* p = static_cast<const u8*>(data);
    while (length != 0) {
        const ssize_t n = write(fd, p, length > (1u << 20) ? (1u << 20) : length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<u64>(n);
    }
    return true;
}

// The folder part of path ("." when it has none).
void FolderOf(const char* path, FString_G* out) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        out->SetCStr(".");
    } else if (slash == path) {
        out->SetCStr("/");
    } else {
        out->Assign(path, static_cast<u32>(slash - path));
    }
}

void SyncFolder(const char* path) {
    FString_G folder;
    FolderOf(path, &folder);
    int fd = open(folder.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Opens a fresh temporary file beside target; its name goes to *tmp.
int OpenTemporary(const char* target, FString_G* tmp) {
    tmp->Format("%s.vxnew%u", target, static_cast<u32>(getpid()));
    unlink(tmp->CStr());
    return open(tmp->CStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

bool Finish(int fd, FString_G* tmp, const char* target, u32 mode, bool ok) {
    ok = ok && fsync(fd) == 0 && fchmod(fd, mode) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp->CStr(), target) == 0;
    if (!ok) {
        unlink(tmp->CStr());
        return false;
    }
    SyncFolder(target);
    return true;
}

} // namespace

bool ReplaceFileDurably(const char* source, const char* target, u32 mode) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    FString_G tmp;
    int out = OpenTemporary(target, &tmp);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, buffer, static_cast<u64>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    return Finish(out, &tmp, target, mode, ok);
}

bool WriteFileDurably(const char* path, const void* data, u64 length, u32 mode) {
    FString_G tmp;
    int out = OpenTemporary(path, &tmp);
    if (out < 0) return false;
    return Finish(out, &tmp, path, mode, WriteAll(out, data, length));
}

bool IsSafeEntryName(const char* name) {
    if (name == nullptr || name[0] == 0 || name[0] == '/') return false;
    if (strchr(name, '\\') != nullptr || strchr(name, ':') != nullptr) return false;
    for (const char* part = name;;) {
        const char* end = strchr(part, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        if (length == 0) return false;
        if (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.'))) return false;
        if (end == nullptr) return true;
        part = end + 1;
    }
}

bool StaysInsideInstallation(const char* path) {
    char root[PATH_MAX];
    if (getcwd(root, sizeof root) == nullptr) return false;
    // The deepest folder of path that exists decides: a link there that
    // leads out of the installation makes every name below it leave too.
    FString_G folder;
    folder.SetCStr(path);
    char resolved[PATH_MAX];
    for (;;) {
        FString_G parent;
        FolderOf(folder.CStr(), &parent);
        if (realpath(parent.CStr(), resolved) != nullptr) break;
        if (strcmp(parent.CStr(), ".") == 0 || strcmp(parent.CStr(), "/") == 0) return false;
        folder.SetCStr(parent.CStr());
    }
    const size_t rootLength = strlen(root);
    return strncmp(resolved, root, rootLength) == 0 && (resolved[rootLength] == 0 || resolved[rootLength] == '/');
}
