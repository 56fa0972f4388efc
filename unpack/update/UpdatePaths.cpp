#include "unpack/update/UpdatePaths.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

// True when resolved lies at root or below it.
bool IsUnder(const char* resolved, const char* root) {
    size_t length = strlen(root);
    if (length == 1 && root[0] == '/')
        return true;
    return strncmp(resolved, root, length) == 0 && (resolved[length] == 0 || resolved[length] == '/');
}

} // namespace

bool IsSafeUpdateEntryName(const char* name) {
    if (name == nullptr || name[0] == 0 || name[0] == '/' || name[0] == '\\')
        return false;
    return strstr(name, "..") == nullptr && strchr(name, ':') == nullptr;
}

bool ResolveUpdateTarget(const char* installDir, const char* name, char* out, size_t size) {
    if (installDir == nullptr || installDir[0] == 0 || !IsSafeUpdateEntryName(name))
        return false;
    size_t used = 0;
    for (const char* parts[2] = {installDir, name}; const char* part : parts) {
        if (used != 0 && used < size)
            out[used++] = '/';
        for (const char* p = part; *p != 0; p++) {
            char c = *p == '\\' ? '/' : *p;
            if (c == '/' && used > 0 && out[used - 1] == '/')
                continue;
            if (used + 1 >= size)
                return false;
            out[used++] = c;
        }
    }
    if (used >= size)
        return false;
    out[used] = 0;
    while (used > 1 && out[used - 1] == '/')
        out[--used] = 0;

    char root[PATH_MAX];
    if (realpath(installDir, root) == nullptr)
        return false;
    // The deepest part of the target that exists decides where it leads.
    char probe[PATH_MAX];
    if (used >= sizeof probe)
        return false;
    memcpy(probe, out, used + 1);
    char resolved[PATH_MAX];
    for (;;) {
        if (realpath(probe, resolved) != nullptr)
            return IsUnder(resolved, root);
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        char* slash = strrchr(probe, '/');
        if (slash == nullptr || slash == probe)
            return false;
        *slash = 0;
    }
}

bool CreateUpdateParents(const char* path) {
    char dir[PATH_MAX];
    size_t length = strlen(path);
    if (length >= sizeof dir)
        return false;
    memcpy(dir, path, length + 1);
    for (char* p = dir + 1; *p != 0; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        struct stat st;
        if (stat(dir, &st) != 0) {
            if (mkdir(dir, 0755) != 0 && errno != EEXIST)
                return false;
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
        *p = '/';
    }
    return true;
}
