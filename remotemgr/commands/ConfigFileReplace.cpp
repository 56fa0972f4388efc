#include "remotemgr/commands/ConfigFileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/winport/TemporaryBeside.h"

namespace {

bool CopyDescriptor(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Flushes the directory that holds path, so that a rename in it survives a
// crash.
void SyncDirectoryOf(const char* path) {
    char directory[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else {
        size_t length = static_cast<size_t>(slash - path);
        if (length == 0) length = 1;
        if (length >= sizeof directory) return;
        memcpy(directory, path, length);
        directory[length] = 0;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// "<main>~" becomes a second name of the main file; a backup already there
// is replaced in one rename.
bool LinkBackup(const char* mainFile, const char* backup) {
    char temp[PATH_MAX + 24];
    if (strlen(backup) >= PATH_MAX) return false;
    // A fresh unused name beside the backup: made and removed at once, then
    // taken by the link (which refuses an existing name).
    int fd = CreateTemporaryBeside(backup, temp, sizeof temp, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(temp);
    if (link(mainFile, temp) != 0) return false;
    if (rename(temp, backup) != 0) {
        unlink(temp);
        return false;
    }
    SyncDirectoryOf(backup);
    return true;
}

}  // namespace

bool CopyFileOver(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info;
    const mode_t mode = fstat(in, &info) == 0 ? (info.st_mode & 07777) : 0640;
    char temp[PATH_MAX + 24];
    if (strlen(to) >= PATH_MAX) {
        close(in);
        return false;
    }
    int out = CreateTemporaryBeside(to, temp, sizeof temp, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    const bool copied = CopyDescriptor(in, out);
    close(in);
    if (!copied) {
        AbandonTemporaryBeside(out, temp);
        return false;
    }
    return CommitTemporaryBeside(out, temp, to);
}

bool ReplaceConfigFile(const char* newFile, const char* mainFile, bool makeBackup) {
    if (newFile == nullptr || mainFile == nullptr || strlen(mainFile) + 2 > PATH_MAX) return false;
    char backup[PATH_MAX];
    snprintf(backup, sizeof backup, "%s~", mainFile);
    // Writes of the configuration are one at a time: a temporary file beside
    // the main file or its backup is what a killed write left.
    RemoveTemporariesBeside(mainFile);
    RemoveTemporariesBeside(backup);
    if (makeBackup && access(mainFile, F_OK) == 0) {
        // A file system without hard links gets a copy.
        if (!LinkBackup(mainFile, backup) && !CopyFileOver(mainFile, backup)) return false;
    }
    if (rename(newFile, mainFile) == 0) {
        SyncDirectoryOf(mainFile);
        return true;
    }
    if (errno != EXDEV || !CopyFileOver(newFile, mainFile)) return false;
    unlink(newFile);
    return true;
}
