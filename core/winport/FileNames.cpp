/*
 * Maps Windows-style file calls onto POSIX system calls and turns their zero-on-success result
 * into TRUE. The wide variants hold a temporary UTF-8 copy of the path until they return and pass
 * it to the narrow ones, which test for a null path before making a system call.
 */
#include "core/winport/FileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/winport/WideText.h"

namespace {

// Converts 100 ns units to seconds and nanoseconds. Division truncates toward zero, so a time
// before 1970 leaves a negative remainder, which tv_nsec may not hold. One unit before the epoch
// gives 0 and -1, corrected to -1 second and 9999999 units, or 999999900 ns.
timespec FileTimeToTimespec(const FILETIME& ft) {
    i64 units = static_cast<i64>(FileTimeToU64(ft)) - static_cast<i64>(kUnixEpochFileTime);
    i64 seconds = units / 10000000;
    i64 rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

} // namespace

BOOL DeleteFileA(const char* path) { return path != nullptr && unlink(path) == 0 ? TRUE : FALSE; }

BOOL DeleteFileW(const wchar_t* path) {
    CUtf8FromWide narrow(path);
    return DeleteFileA(narrow.Get());
}

BOOL CreateDirectoryA(const char* path, void* security) {
    (void)security;
    return path != nullptr && mkdir(path, 0777) == 0 ? TRUE : FALSE;
}

BOOL CreateDirectoryW(const wchar_t* path, void* security) {
    CUtf8FromWide narrow(path);
    return CreateDirectoryA(narrow.Get(), security);
}

BOOL RemoveDirectoryA(const char* path) { return path != nullptr && rmdir(path) == 0 ? TRUE : FALSE; }

BOOL RemoveDirectoryW(const wchar_t* path) {
    CUtf8FromWide narrow(path);
    return RemoveDirectoryA(narrow.Get());
}

BOOL SetFileTimesByName(const char* path, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    (void)creation;
    if (path == nullptr)
        return FALSE;
    struct stat st;
    // utimensat below writes both times, so the present ones are needed for an argument that is
    // null.
    if (stat(path, &st) != 0)
        return FALSE;
    timespec times[2];
    times[0] = access != nullptr ? FileTimeToTimespec(*access) : st.st_atim;
    // Without a write time, a modification time of exactly zero is replaced by the inode's change
    // time; another value is written back unchanged.
    if (write != nullptr)
        times[1] = FileTimeToTimespec(*write);
    else
        times[1] = (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) ? st.st_ctim : st.st_mtim;
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? TRUE : FALSE;
}

BOOL SetFileTimesByNameW(const wchar_t* path, const FILETIME* creation, const FILETIME* access,
                         const FILETIME* write) {
    CUtf8FromWide narrow(path);
    return SetFileTimesByName(narrow.Get(), creation, access, write);
}
