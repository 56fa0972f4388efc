#include "smtp/spool/SpoolFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "core/winport/DirectorySync.h"
#include "service/log/FZvLogD.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "streams/ffile/FFile.h"

namespace {

// Tries of a move whose new name is taken before it gives up.
constexpr int kMoveTries = 64;

// Flushes the content of the file at path to disk.
bool SyncFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// rename() that never replaces: renameat2 with RENAME_NOREPLACE, or, where
// the file system lacks it, link and unlink. 0 on success, else errno
// (EEXIST when the new name is taken).
int RenameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    if (link(from, to) != 0) return errno;
    unlink(from);
    return 0;
}

bool SameDirectory(const char* a, const char* b) {
    const char* sa = strrchr(a, '/');
    const char* sb = strrchr(b, '/');
    const size_t la = sa != nullptr ? static_cast<size_t>(sa - a) : 0;
    const size_t lb = sb != nullptr ? static_cast<size_t>(sb - b) : 0;
    return la == lb && memcmp(a, b, la) == 0;
}

// Tells the servers a file came into their queue; a rename in place may be
// a retry file of either queue.
void CountArrival(int target) {
    SmtpQueueServers& queues = SmtpQueueServers::Instance();
    if (target != kSpoolToOut) queues.CountScanArrival();
    if (target != kSpoolToScan) queues.CountSendArrival();
}

}  // namespace

void AppendSpoolDirectoryPart(FString& out, const char* path) {
    size_t end = strlen(path);
    // Search backwards for the last separator; ':' stops the search and
    // belongs to the directory part.
    while (end > 0) {
        const char c = path[end - 1];
        if (c == '/' || c == '\\' || c == ':') break;
        --end;
    }
    out.Append(path, static_cast<u32>(end));
}

int CreateSpoolFile(const SpoolFileName& name, FFile* file) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const bool haveDirectory = snapshot != nullptr;
    FString_G path;
    if (haveDirectory) path.AssignCStr(SnapshotText(snapshot->dirs.spoolIn));
    ConfigSnapshot::ReleaseRef(snapshot);
    name.Format(path);
    if (haveDirectory && file->Open(path.CStr(), FFile::kWrite | FFile::kCreateExclusive, 0600)) return 1;
    g_zvlogMail.Print(LOGT_ALERT, "CREATE %s FAILED", path.CStr());
    return 0;
}

int ClaimSpoolFile(const char* path, SpoolFileName* name) {
    FString_G directory;
    AppendSpoolDirectoryPart(directory, path);
    FString_G newPath;
    for (int attempt = 0; attempt < kMoveTries; ++attempt) {
        newPath.AssignFString(directory);
        name->Format(newPath);
        const int error = RenameNoReplace(path, newPath.CStr());
        if (error == 0) return 1;
        if (error != EEXIST) break;
        name->counter = SmtpQueueServers::Instance().NextCounter();
    }
    g_zvlogMail.Print(LOGT_INFO, "MOVE %s => %s FAILED", path, newPath.CStr());
    return 0;
}

namespace {

// MoveSpoolFile, with flush false PassSpoolFileOn; movedTo (may be null)
// receives the new path.
int MoveSpool(const char* path, int target, SpoolFileName* name, bool flush, FString* movedTo) {
    FString_G directory;
    if (target == kSpoolToOut || target == kSpoolToScan) {
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        if (snapshot == nullptr) {
            g_zvlogMail.Print(LOGT_INFO, "MOVE %s => %s FAILED", path, "(no spool directory)");
            return 0;
        }
        directory.AssignCStr(SnapshotText(target == kSpoolToOut ? snapshot->dirs.spoolOut : snapshot->dirs.spoolScan));
        ConfigSnapshot::ReleaseRef(snapshot);
    } else {
        AppendSpoolDirectoryPart(directory, path);
    }

    FString_G newPath;
    newPath.AssignFString(directory);
    name->Format(newPath);
    if (strcmp(newPath.CStr(), path) == 0) {
        if (movedTo != nullptr) movedTo->AssignFString(newPath);
        return 1;
    }

    // The content goes to disk before the name that announces it; a file
    // that cannot be flushed is not announced.
    if (flush && !SyncFile(path)) {
        g_zvlogMail.Print(LOGT_INFO, "MOVE %s => %s FAILED", path, newPath.CStr());
        return 0;
    }
    for (int attempt = 0; attempt < kMoveTries; ++attempt) {
        const int error = RenameNoReplace(path, newPath.CStr());
        if (error == 0) {
            if (flush) SyncDirectoryOf(newPath.CStr());
            if (flush && !SameDirectory(path, newPath.CStr())) SyncDirectoryOf(path);
            CountArrival(target);
            if (movedTo != nullptr) movedTo->AssignFString(newPath);
            return 1;
        }
        if (error != EEXIST) break;
        // Another file holds the name: take a new counter.
        name->counter = SmtpQueueServers::Instance().NextCounter();
        newPath.AssignFString(directory);
        name->Format(newPath);
    }
    g_zvlogMail.Print(LOGT_INFO, "MOVE %s => %s FAILED", path, newPath.CStr());
    return 0;
}

}  // namespace

int MoveSpoolFile(const char* path, int target, SpoolFileName* name) {
    return MoveSpool(path, target, name, true, nullptr);
}

int PassSpoolFileOn(const char* path, int target, SpoolFileName* name, FString* movedTo) {
    return MoveSpool(path, target, name, false, movedTo);
}
