/*
 * Lists, copies and empties folders one directory entry at a time. Entries are examined with
 * lstat, so a symbolic link is judged as a link and not by what it points to: listing and copying
 * skip it, deleting removes just the link. Copies go through ReplaceFileDurably. ClearFolder
 * deletes through DeleteFolderFiles and then looks at what is left.
 */
#include "updater/UpdateFolders.h"

#include <dirent.h>
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "updater/UpdateFiles.h"

namespace {

// A null list spares nothing.
bool IsSpared(const char* name, const char* const* spared) {
    for (; spared != nullptr && *spared != nullptr; spared++)
        if (strcasecmp(name, *spared) == 0) return true;
    return false;
}

} // namespace

bool ListFolderFiles(const char* folder, const char* const* spared, CMyStringListT* names) {
    DIR* dir = opendir(folder);
    // A folder that does not exist counts as empty; other errors are failures.
    if (dir == nullptr) return errno == ENOENT;
    while (struct dirent* entry = readdir(dir)) {
        FString_G path;
        path.Format("%s/%s", folder, entry->d_name);
        struct stat info;
        if (lstat(path.CStr(), &info) != 0 || !S_ISREG(info.st_mode) || IsSpared(entry->d_name, spared)) continue;
        names->AddTail(entry->d_name);
    }
    closedir(dir);
    return true;
}

bool CopyFolderFiles(const char* source, const char* target, const char* const* spared) {
    // The result is not needed: an existing folder is fine, and without a folder the copies below
    // fail.
    mkdir(target, 0755);
    DIR* dir = opendir(source);
    if (dir == nullptr) return true;
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        FString_G from;
        from.Format("%s/%s", source, entry->d_name);
        struct stat info;
        if (lstat(from.CStr(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (IsSpared(entry->d_name, spared)) continue;
        FString_G to;
        to.Format("%s/%s", target, entry->d_name);
        // The copy keeps the mode, without write access for group and others.
        if (!ReplaceFileDurably(from.CStr(), to.CStr(), info.st_mode & 0755)) ok = false;
    }
    closedir(dir);
    return ok;
}

bool DeleteFolderFiles(const char* folder, const char* spared, bool recursive) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return false;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (spared != nullptr && strcasecmp(name, spared) == 0) continue;
        FString_G path;
        // Joined without a separator, hence the trailing slash the folder must have.
        path.Format("%s%s", folder, name);
        struct stat info;
        if (lstat(path.CStr(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            if (!recursive) continue;
            path.AppendChar('/');
            // The spared name counts only at the top level. The slash is needed for the call and
            // cut again for rmdir.
            DeleteFolderFiles(path.CStr(), nullptr, true);
            path.CutRight(1);
            rmdir(path.CStr());
        } else {
            unlink(path.CStr());
        }
    }
    closedir(dir);
    return true;
}

bool ClearFolder(const char* folder, const char* kept) {
    struct stat info;
    if (lstat(folder, &info) != 0) return errno == ENOENT;
    // A link to a folder is refused here as well.
    if (!S_ISDIR(info.st_mode)) return false;
    FString_G path;
    path.Format("%s/", folder);
    DeleteFolderFiles(path.CStr(), kept, true);
    // DeleteFolderFiles does not report single failures, so a second pass over the folder finds
    // out whether something stayed.
    DIR* dir = opendir(folder);
    if (dir == nullptr) return false;
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (kept != nullptr && strcasecmp(name, kept) == 0) continue;
        empty = false;
    }
    closedir(dir);
    return empty;
}
