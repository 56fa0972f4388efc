/*
 * Wraps file system calls with plain results, creates and probes directories, and joins paths
 * element by element. MakeDirectoryLevels ignores the result of each step, while
 * ProbeDirectoryWritable finds out by a real open whether a file can be created.
 */
#include "streams/ffile/FilePathHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "streams/ffile/FFile.h"

bool UnlinkFile(const char* path) { return unlink(path) == 0; }

bool RenamePath(const char* from, const char* to) { return rename(from, to) == 0; }

int RenameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
    if (errno == EEXIST) return 0;
    // Only these two errors mean that the no-replace rename is unsupported; others end the
    // attempt.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(from, to) != 0) return errno == EEXIST ? 0 : -1;
    // Until this call both names refer to the same file.
    unlink(from);
    return 1;
}

int MakeDirectory(const char* path) { return mkdir(path, 0700); }

int RemoveDirectory(const char* path) { return rmdir(path); }

void MakeDirectoryLevels(const char* path) {
    FString_G prefix;
    size_t n = std::strlen(path);
    for (size_t i = 1; i < n; i++) {
        // "/a//b/c" makes "/a", then "/a//b", and the last line makes the whole path; starting at
        // 1 skips the root.
        if (path[i] != '/' || path[i - 1] == '/') continue;
        prefix.Assign(path, static_cast<u32>(i));
        MakeDirectory(prefix.CStr());
    }
    if (n > 0 && path[n - 1] != '/') MakeDirectory(path);
}

bool ProbeDirectoryWritable(const char* directory) {
    FString_G probe;
    probe.AssignCStr(directory);
    probe.AppendCString("_ctest_");
    FFile file;
    if (!file.Open(probe.CStr(), FFile::kWrite | FFile::kCreateIfMissing, 0600)) return false;
    file.Delete();
    return true;
}

namespace {

// Applies the elements of path to result ("" or "/e1/e2..."): "." is
// skipped and ".." drops the last element when resolve is set; every other
// element is appended.
void ApplyElements(FString& result, const char* path, bool resolve) {
    const char* p = path;
    while (*p != 0) {
        while (*p == '/') p++;
        const char* start = p;
        while (*p != 0 && *p != '/') p++;
        u32 len = static_cast<u32>(p - start);
        if (len == 0) break;
        if (resolve && len == 1 && start[0] == '.') continue;
        if (resolve && len == 2 && start[0] == '.' && start[1] == '.') {
            // Cuts from the last "/" on: "/a/b" has length 4 and its last "/" at 2, so 2
            // characters go and "/a" remains.
            if (!result.IsEmpty()) result.CutRight(result.Length() - result.ReverseFindChar(result.Length(), '/'));
            continue;
        }
        result.AppendChar('/');
        result.Append(start, len);
    }
}

} // namespace

FString& JoinPaths(FString& out, const char* base, const char* relative) {
    // Built apart from out, since base may point into out's own buffer.
    FString result;
    if (relative[0] != '/') ApplyElements(result, base, false);
    ApplyElements(result, relative, true);
    size_t relLen = std::strlen(relative);
    // "/a" joined with ".." leaves no elements and gives "/"; one shared test keeps a relative "/"
    // from giving "//".
    if (result.IsEmpty() || (relLen > 0 && relative[relLen - 1] == '/')) result.AppendChar('/');
    out.AssignFString(result);
    return out;
}
