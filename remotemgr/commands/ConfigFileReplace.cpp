#include "remotemgr/commands/ConfigFileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/strings/FString.h"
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
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return false;
            }
            done += w;
        }
    }
}

// Says in *why (when given) what failed with the errno of now.
bool Fail(FString* why, const char* what, const char* path) {
    const int error = errno;
    if (why != nullptr) why->Format("%s '%s': %s", what, path, strerror(error != 0 ? error : EIO));
    errno = error;
    return false;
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

bool CopyFileOver(const char* from, const char* to) { return CopyFileOver(from, to, nullptr); }

bool CopyFileOver(const char* from, const char* to, FString* why) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(why, "cannot read", from);
    struct stat info;
    const mode_t mode = fstat(in, &info) == 0 ? (info.st_mode & 07777) : 0640;
    char temp[PATH_MAX + 24];
    if (strlen(to) >= PATH_MAX) {
        close(in);
        errno = ENAMETOOLONG;
        return Fail(why, "cannot write", to);
    }
    int out = CreateTemporaryBeside(to, temp, sizeof temp, mode);
    if (out < 0) {
        close(in);
        return Fail(why, "cannot write a new file beside", to);
    }
    const bool copied = CopyDescriptor(in, out);
    const int error = errno;
    close(in);
    if (!copied) {
        AbandonTemporaryBeside(out, temp);
        errno = error;
        return Fail(why, "cannot write a new file beside", to);
    }
    if (!CommitTemporaryBeside(out, temp, to)) return Fail(why, "cannot write", to);
    return true;
}

namespace {

// Puts the whole new text beside the main file under a temporary name,
// flushed: a second name of newFile on the same file system, else a copy.
// False (nothing left behind) when it cannot be written there.
bool StageBeside(const char* newFile, const char* mainFile, char* staged, size_t size, bool* linked, FString* why) {
    const int fd = CreateTemporaryBeside(mainFile, staged, size, 0640);
    if (fd < 0) return Fail(why, "cannot write a new file beside", mainFile);
    // The name is taken by the link, which refuses an existing name.
    unlink(staged);
    *linked = link(newFile, staged) == 0;
    if (*linked) {
        close(fd);
        return true;
    }
    // Another file system, or one without hard links: a copy, the mode of
    // the new file kept.
    const int in = open(newFile, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(fd);
        return Fail(why, "cannot read", newFile);
    }
    // The descriptor still writes the file whose name the link attempt
    // removed: the copy goes into a new one under that name.
    close(fd);
    const int out = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    struct stat info;
    if (out >= 0 && fstat(in, &info) == 0) fchmod(out, info.st_mode & 07777);
    const bool copied = out >= 0 && CopyDescriptor(in, out) && fsync(out) == 0;
    const int error = errno;
    close(in);
    if (out >= 0 && close(out) != 0 && copied) {
        unlink(staged);
        return Fail(why, "cannot write a new file beside", mainFile);
    }
    if (!copied) {
        if (out >= 0) unlink(staged);
        errno = error;
        return Fail(why, "cannot write a new file beside", mainFile);
    }
    return true;
}

}  // namespace

bool ReplaceConfigFile(const char* newFile, const char* mainFile, bool makeBackup, FString* why) {
    if (newFile == nullptr || mainFile == nullptr || strlen(mainFile) + 2 > PATH_MAX) {
        if (why != nullptr) why->SetCStr("no usable file name");
        return false;
    }
    char backup[PATH_MAX];
    snprintf(backup, sizeof backup, "%s~", mainFile);
    // Writes of the configuration are one at a time: a temporary file beside
    // the main file or its backup is what a killed write left.
    RemoveTemporariesBeside(mainFile);
    RemoveTemporariesBeside(backup);
    // The new text lies whole beside the main file before anything changes:
    // a full disk fails here, the main file and its backup as they were.
    char staged[PATH_MAX + 24];
    bool linked = false;
    if (!StageBeside(newFile, mainFile, staged, sizeof staged, &linked, why)) return false;
    if (makeBackup && access(mainFile, F_OK) == 0) {
        // A file system without hard links gets a copy.
        if (!LinkBackup(mainFile, backup) && !CopyFileOver(mainFile, backup, why)) {
            unlink(staged);
            return false;
        }
    }
    if (rename(staged, mainFile) != 0) {
        Fail(why, "cannot rename the new file to", mainFile);
        unlink(staged);
        return false;
    }
    SyncDirectoryOf(mainFile);
    unlink(newFile);
    return true;
}
