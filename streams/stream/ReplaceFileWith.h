#pragma once
// Writes a file's new content through a handle stream on a temporary file
// beside it, then flushes and renames it over the file: a crash or a failed
// write leaves the old file (or none), never a partial one.

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/winport/TemporaryBeside.h"
#include "streams/stream/CMyStreamHandle.h"

// Calls write(stream) on the temporary file; when it returns true and the
// stream closes cleanly, the file replaces path. False (path untouched,
// temporary file removed) when anything fails.
template <typename Write>
bool ReplaceFileWith(const char* path, mode_t mode, Write write) {
    char temp[PATH_MAX + 24];
    if (path == nullptr || strlen(path) >= PATH_MAX)
        return false;
    int fd = CreateTemporaryBeside(path, temp, sizeof temp, mode);
    if (fd < 0)
        return false;
    CMyStreamHandle out(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), CMyStreamHandle::kNotOwned);
    bool ok = write(static_cast<CMyStream*>(&out));
    ok = out.Close() && ok;
    if (!ok) {
        AbandonTemporaryBeside(fd, temp);
        return false;
    }
    return CommitTemporaryBeside(fd, temp, path);
}
