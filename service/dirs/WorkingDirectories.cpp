#include "service/dirs/WorkingDirectories.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "service/base/CheckDirectoryWritable.h"
#include "streams/config/CCfgTree.h"

namespace {

// directory = the value of key (def when missing), tested for writing.
bool SetupDirectory(FString& messages, const CCfgTree* tree, FString_G& directory, const char* key,
                    const char* def) {
    const char* value = tree->GetString(key, def);
    if (!CheckConfigPath(messages, value, key))
        return false;
    directory.SetCStr(value);
    return CheckDirectoryWritable(messages, directory, key, true);
}

// directory = base + name, normalised and tested when test is set.
bool SetupSubdirectory(FString& messages, const FString& base, const char* name, FString_G& directory,
                       const char* option, bool test) {
    directory.AssignFString(base);
    directory.AppendCString(name);
    // The subdirectory itself may be a link out of the tree: checked like
    // its base, through its links.
    if (!CheckConfigPath(messages, FString_G(directory).CStr(), option))
        return false;
    return CheckDirectoryWritable(messages, directory, option, test);
}

// Deletes the files of directory whose names match pattern (without regard
// to case). The directory is opened without following a link in its place,
// and each name is removed relative to that handle: a link planted there
// cannot lead the clean-up into another directory.
void DeleteMatching(const FString_G& directory, const char* pattern) {
    if (directory.IsEmpty())
        return;
    FString_G path(directory);
    // A trailing "/" would make the kernel follow a link in the last place.
    while (path.Length() > 1 && path.Data()[path.Length() - 1] == '/')
        path.CutRight(1);
    const int fd = open(path.CStr(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (fnmatch(pattern, e->d_name, FNM_CASEFOLD) != 0)
            continue;
        struct stat st;
        // Files and links are removed (a link itself, never its target);
        // directories stay.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}  // namespace

namespace {

// The real path of the installation directory; empty: no root is set.
FString_G g_root;

// path resolved through the links of its longest existing part; the rest is
// appended as written (it holds no ".."). False when nothing resolves.
bool ResolveExisting(const char* path, FString_G& resolved) {
    const u32 length = static_cast<u32>(strlen(path));
    u32 cut = length;
    for (;;) {
        FString_G part;
        part.Append(path, cut);
        if (char* real = realpath(cut != 0 ? part.CStr() : "/", nullptr)) {
            resolved.SetCStr(real);
            free(real);
            // The rest starts with "/" (or is a relative path's whole text).
            const char* rest = path + cut;
            u32 restLength = length - cut;
            if (restLength != 0 && rest[0] != '/') {
                resolved.AppendCString("/");
            } else if (restLength != 0 && resolved.Length() == 1) {
                rest++;
                restLength--;
            }
            resolved.Append(rest, restLength);
            return true;
        }
        if (cut == 0)
            return false;
        // Step back to the previous "/".
        while (cut > 0 && path[cut - 1] != '/')
            cut--;
        while (cut > 1 && path[cut - 1] == '/')
            cut--;
        if (cut == 1 && path[0] == '/')
            cut = 0;
    }
}

// Whether value (relative to the installation directory, the working
// directory) resolves to a place strictly below the root.
bool InsideRoot(const char* value) {
    FString_G path;
    if (value[0] != '/') {
        path.AssignFString(g_root);
        path.AppendCString("/");
    }
    path.AppendCString(value);
    FString_G resolved;
    if (!ResolveExisting(path.CStr(), resolved))
        return false;
    const u32 n = g_root.Length();
    return resolved.Length() > n + 1 && memcmp(resolved.Data(), g_root.Data(), n) == 0 && resolved.Data()[n] == '/';
}

}  // namespace

bool SetWorkingPathRoot(const char* directory) {
    g_root.Empty();
    if (directory == nullptr || directory[0] == '\0')
        return true;
    char* real = realpath(directory, nullptr);
    if (real == nullptr)
        return false;
    g_root.SetCStr(real);
    free(real);
    // "/" as the root would let every path through: strictly below it is
    // all of the file system.
    if (g_root.Length() == 1)
        g_root.Empty();
    g_root.CStr();
    return true;
}

bool CheckConfigPath(FString& messages, const char* value, const char* option) {
    if (value == nullptr || value[0] == '\0' || strstr(value, "..") != nullptr) {
        messages.AppendFormat("ERROR: Invalid path '%s' (specified via option '%s') - aborting\n",
                              value != nullptr ? value : "", option);
        return false;
    }
    // The service deletes files in some of these directories: a path such
    // as "/var/" must never make it reach the system's own.
    if (!g_root.IsEmpty() && !InsideRoot(value)) {
        messages.AppendFormat(
            "ERROR: Path '%s' (specified via option '%s') is not inside the installation directory '%s' - aborting\n",
            value, option, g_root.CStr());
        return false;
    }
    return true;
}

bool SetupWorkingDirectories(ConfigSnapshot* snapshot, const char* configDirectory, FString& messages) {
    FString_G certs;
    certs.SetCStr(configDirectory != nullptr ? configDirectory : "");
    certs.AppendCString("certs");
    if (!CheckDirectoryWritable(messages, certs, "certs", true))
        return false;

    WorkingDirectories& dirs = snapshot->dirs;
    return SetupDirectory(messages, snapshot, dirs.tmp, "tmppath", "tmp/") &&
           SetupSubdirectory(messages, dirs.tmp, "mail", dirs.tmpMail, "tmppath", true) &&
           SetupSubdirectory(messages, dirs.tmp, "scan", dirs.tmpScan, "tmppath", true) &&
           SetupSubdirectory(messages, dirs.tmp, "sigqa", dirs.sigqa, "tmppath", true) &&
           SetupDirectory(messages, snapshot, dirs.store, "storepath", "store/") &&
           SetupDirectory(messages, snapshot, dirs.quarantine, "quarantinepath", "quarantine/");
}

bool SetupMailDirectories(ConfigSnapshot* snapshot, FString& messages) {
    FString_G base;
    base.SetCStr(snapshot->GetPathStringF("mail", "smtp/path"));
    // The spool lies inside the installation tree like the other working
    // directories.
    if (!CheckConfigPath(messages, base.CStr(), "smtp/path"))
        return false;
    base.NormalizeSlashes(3);
    const bool relay = (snapshot->GetServiceMask() & SVC_SMTP) != 0;
    WorkingDirectories& dirs = snapshot->dirs;
    return SetupSubdirectory(messages, base, "in", dirs.spoolIn, "smtp/path", relay) &&
           SetupSubdirectory(messages, base, "scan", dirs.spoolScan, "smtp/path", relay) &&
           SetupSubdirectory(messages, base, "out", dirs.spoolOut, "smtp/path", true);
}

void CleanTemporaryFiles() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return;
    const WorkingDirectories& dirs = snapshot->dirs;
    // Last pair first.
    DeleteMatching(dirs.tmpScan, "*");
    DeleteMatching(dirs.tmpMail, "*");
    DeleteMatching(dirs.tmp, "content-*");
    DeleteMatching(dirs.tmp, "rm-*");
    FString_G copies;
    copies.SetCStr(kQuarantineCopyBase);
    copies.AppendCString(".*");
    DeleteMatching(dirs.quarantine, copies.CStr());
    ConfigSnapshot::ReleaseRef(snapshot);
}
