/*
 * Puts spool files aside in folders beside the send queue, by copy or by rename. Both ways build
 * the target from the parent of the configured out directory, the folder and the file's own name,
 * and neither replaces an existing file. Only the copy lets a failed sync decide its result.
 */
#include "smtp/relay/SpoolKeep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/winport/DirectorySync.h"
#include "core/winport/FileCopyMove.h"
#include "core/winport/TempNames.h"

namespace {

// folder of the spool directory, with its trailing '/'; false without one.
bool FolderPath(const char* folder, FString& out) {
    if (!GetSpoolDirectory(out)) return false;
    out.AppendCString(folder);
    return true;
}

bool SyncFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

// For a queue of "/spool/out/" the last slash is dropped, then "out", leaving "/spool/". A bare
// "out" leaves nothing and gives false.
bool GetSpoolDirectory(FString& out) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return false;
    const char* queue = SnapshotText(snapshot->dirs.spoolOut);
    size_t length = strlen(queue);
    // "<spool>/out/" without its last folder.
    if (length > 0 && (queue[length - 1] == '/' || queue[length - 1] == '\\')) --length;
    while (length > 0 && queue[length - 1] != '/' && queue[length - 1] != '\\') --length;
    // Copied before the release, because queue points into the snapshot.
    out.Assign(queue, static_cast<u32>(length));
    ConfigSnapshot::ReleaseRef(snapshot);
    return length != 0;
}

// A path that ends in a separator gives an empty name.
const char* SpoolFileNamePart(const char* path) {
    const char* end = path + strlen(path);
    while (end > path) {
        const char c = end[-1];
        if (c == '/' || c == '\\' || c == ':') break;
        --end;
    }
    return end;
}

bool CopyToSpoolFolder(const char* path, const char* folder) {
    FString_G target;
    if (!FolderPath(folder, target)) return false;
    CreateDirectoryTree(target.CStr());
    target.AppendCString(SpoolFileNamePart(path));
    if (!CopyFileA(path, target.CStr(), TRUE)) return false;
    return SyncFile(target.CStr()) && SyncDirectoryOf(target.CStr());
}

bool MoveToSpoolFolder(const char* path, const char* folder, FString* target) {
    FString_G to;
    if (!FolderPath(folder, to)) return false;
    CreateDirectoryTree(to.CStr());
    to.AppendCString(SpoolFileNamePart(path));
    // The rename fails when the name is taken or the folder lies on another file system; the file
    // then stays where it was.
    if (renameat2(AT_FDCWD, path, AT_FDCWD, to.CStr(), RENAME_NOREPLACE) != 0) return false;
    // A rename changes two directories, so both are synced.
    SyncDirectoryOf(to.CStr());
    SyncDirectoryOf(path);
    if (target != nullptr) target->AssignFString(to);
    return true;
}
