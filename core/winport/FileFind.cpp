/*
 * Lists the entries of one directory whose names match a wildcard pattern. FindFirstFileA splits
 * the pattern, opens the directory and keeps both in a heap record that serves as the handle;
 * NextMatch then reads on from the directory stream's position for the first and the later
 * matches. A handle has to go through FindClose, which ends the stream and frees the record. The
 * wide forms run the narrow search and convert its result, while the time and existence queries
 * search once and close at once.
 */
#include "core/winport/FileFind.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "core/containers/WildcardMatch.h"
#include "core/text/Charset.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileHandles.h"
#include "core/winport/TimeRecords.h"
#include "core/winport/WideText.h"

namespace {

// Counts the ending zero, so the longest pattern has 511 characters. Either part of a split
// pattern then fits its field in FindHandle without another check.
constexpr size_t kMaxPattern = 512;

// Plain data without constructors, which is why malloc and free are enough for it. The prefix is
// kept because readdir returns bare names, while lstat needs a path.
struct FindHandle {
    DIR* dir;
    char prefix[kMaxPattern + 1]; // "", "/" or the directory and "/"
    char name[kMaxPattern];       // the name pattern
};

// Only null and INVALID_HANDLE_VALUE are recognised as bad. Any other value is used as a
// FindHandle pointer, so a file handle from CreateFileA must not be passed to the find functions.
FindHandle* FromHandle(HANDLE find) {
    if (find == nullptr || find == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<FindHandle*>(find);
}

u32 TypeAttributes(mode_t mode) {
    if (S_ISDIR(mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISFIFO(mode))
        return FILE_ATTRIBUTE_FIFO;
    if (S_ISCHR(mode))
        return FILE_ATTRIBUTE_CHARDEV;
    if (S_ISBLK(mode))
        return FILE_ATTRIBUTE_BLOCKDEV;
    if (S_ISSOCK(mode))
        return FILE_ATTRIBUTE_SOCKET;
    // A regular file has no type bit; callers recognise it by the absence of the others.
    return 0;
}

// The third test keeps ".." from counting as hidden, and with it any other name that starts with
// two dots: ".a" is hidden, "..a" is not.
bool IsHiddenName(const char* name) { return name[0] == '.' && name[1] != '\0' && name[1] != '.'; }

// Fills data for the entry; false when the entry cannot be examined (gone,
// or a link whose target is missing).
bool FillEntry(const FindHandle& h, const char* name, WIN32_FIND_DATAA* data) {
    // The path is allocated to its exact length, since prefix and name together may exceed a fixed
    // buffer of pattern size.
    size_t prefixLength = std::strlen(h.prefix);
    size_t nameLength = std::strlen(name);
    char* path = static_cast<char*>(std::malloc(prefixLength + nameLength + 1));
    if (path == nullptr)
        return false;
    std::memcpy(path, h.prefix, prefixLength);
    std::memcpy(path + prefixLength, name, nameLength + 1);
    struct stat st;
    u32 attributes = 0;
    bool ok = lstat(path, &st) == 0;
    // lstat reveals the link itself; stat then overwrites st, so type, size and times are those of
    // the target. A link to a directory ends up with both the reparse-point and the directory bit,
    // 0x410.
    if (ok && S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        ok = stat(path, &st) == 0;
    }
    std::free(path);
    if (!ok)
        return false;
    attributes |= TypeAttributes(st.st_mode);
    if (IsHiddenName(name))
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    data->dwFileAttributes = attributes;
    StatToFileTimes(st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
    // Split into two halves: a file of 5368709120 bytes (5 GiB) gives high 1 and low 1073741824.
    u64 size = static_cast<u64>(st.st_size);
    data->nFileSizeHigh = static_cast<u32>(size >> 32);
    data->nFileSizeLow = static_cast<u32>(size);
    size_t copy = nameLength < sizeof(data->cFileName) ? nameLength : sizeof(data->cFileName) - 1;
    std::memcpy(data->cFileName, name, copy);
    data->cFileName[copy] = '\0';
    data->cAlternateFileName[0] = '\0';
    return true;
}

// Reads on to the next entry that matches and can be examined.
bool NextMatch(FindHandle& h, WIN32_FIND_DATAA* data) {
    int saved = errno;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because a failed FillEntry in the previous round may have
        // set it.
        errno = 0;
        dirent* entry = readdir(h.dir);
        if (entry == nullptr) {
            // A plain end of the directory gives the caller back the error number it had before; a
            // read error keeps its own.
            if (errno == 0)
                errno = saved;
            return false;
        }
        // The name is tested first, so entries that do not match cost no lstat.
        if (!WildcardMatchNoCase(h.name, entry->d_name))
            continue;
        // A dangling link or an entry removed meanwhile is passed over, so
        // that one bad entry never hides the rest of the directory.
        if (FillEntry(h, entry->d_name, data))
            return true;
    }
}

void WideRecord(const WIN32_FIND_DATAA& narrow, WIN32_FIND_DATAW* wide) {
    wide->dwFileAttributes = narrow.dwFileAttributes;
    wide->ftCreationTime = narrow.ftCreationTime;
    wide->ftLastAccessTime = narrow.ftLastAccessTime;
    wide->ftLastWriteTime = narrow.ftLastWriteTime;
    wide->nFileSizeHigh = narrow.nFileSizeHigh;
    wide->nFileSizeLow = narrow.nFileSizeLow;
    size_t needed = 0;
    // A result of 0 with needed above 1 is treated as a name that did not convert; the field is
    // then emptied so that no leftover text passes for a name.
    if (Utf8ToWideBuffer(narrow.cFileName, wide->cFileName, MAX_PATH, &needed) == 0 && needed > 1)
        wide->cFileName[0] = L'\0';
    wide->cAlternateFileName[0] = L'\0';
}

} // namespace

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
    if (pattern == nullptr)
        return INVALID_HANDLE_VALUE;
    size_t length = std::strlen(pattern);
    if (length >= kMaxPattern) {
        errno = ENAMETOOLONG;
        return INVALID_HANDLE_VALUE;
    }
    auto* h = static_cast<FindHandle*>(std::malloc(sizeof(FindHandle)));
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    const char* slash = std::strrchr(pattern, '/');
    char directory[kMaxPattern + 1];
    if (slash == nullptr) {
        std::strcpy(directory, ".");
        h->prefix[0] = '\0';
        std::memcpy(h->name, pattern, length + 1);
    } else {
        size_t dirLength = static_cast<size_t>(slash - pattern);
        if (dirLength == 0) {
            std::strcpy(directory, "/");
        } else {
            std::memcpy(directory, pattern, dirLength);
            directory[dirLength] = '\0';
        }
        // One byte more than the directory, to take the slash along; FillEntry joins prefix and
        // name without adding one.
        std::memcpy(h->prefix, pattern, dirLength + 1);
        h->prefix[dirLength + 1] = '\0';
        std::strcpy(h->name, slash + 1);
    }
    h->dir = opendir(directory);
    if (h->dir == nullptr) {
        std::free(h);
        return INVALID_HANDLE_VALUE;
    }
    if (!NextMatch(*h, data)) {
        closedir(h->dir);
        std::free(h);
        // Set after closedir and free, so that neither call can replace it.
        errno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    FindHandle* h = FromHandle(find);
    if (h == nullptr)
        return FALSE;
    return NextMatch(*h, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
    FindHandle* h = FromHandle(find);
    if (h == nullptr)
        return FALSE;
    closedir(h->dir);
    std::free(h);
    return TRUE;
}

HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
    CUtf8FromWide narrow(pattern);
    // The narrow record lives only for this call; data is written only when a match was found.
    WIN32_FIND_DATAA record;
    HANDLE find = FindFirstFileA(narrow.Get(), &record);
    if (find != INVALID_HANDLE_VALUE)
        WideRecord(record, data);
    return find;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
    WIN32_FIND_DATAA record;
    if (!FindNextFileA(find, &record))
        return FALSE;
    WideRecord(record, data);
    return TRUE;
}

BOOL GetFileLocalTime(const char* name, const char* directory, SYSTEMTIME* local) {
    char path[kMaxPattern];
    int written;
    if (directory == nullptr || directory[0] == '\0') {
        written = MySnprintf(path, sizeof path, "%s", name);
    } else {
        char last = directory[std::strlen(directory) - 1];
        written = MySnprintf(path, sizeof path, (last == '/' || last == '\\') ? "%s%s" : "%s/%s", directory, name);
    }
    // Refuses results of 511 characters or more, so the longest path searched here has 510.
    if (written < 0 || static_cast<size_t>(written) + 1 >= sizeof path) // size - 1 stored: maybe cut
        return FALSE;
    WIN32_FIND_DATAA record;
    // The name goes through the pattern search, so it matches without regard to case, and a
    // wildcard in it yields the time of the first match.
    HANDLE find = FindFirstFileA(path, &record);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(find);
    return FileTimeToLocalSystemTime(&record.ftLastWriteTime, local);
}

BOOL FileExistsV(FILETIME* lastWrite, const char* format, va_list args) {
    char path[MAX_PATH];
    MyVsnprintf(path, sizeof path, format, args);
    WIN32_FIND_DATAA record;
    // Existence means at least one match: a directory counts too, and "readme.txt" finds
    // "README.TXT". The directory part must still be spelled exactly, since opendir takes it as it
    // is.
    HANDLE find = FindFirstFileA(path, &record);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    // The record is a copy of its own, so it remains valid after the handle is closed.
    FindClose(find);
    if (lastWrite != nullptr)
        *lastWrite = record.ftLastWriteTime;
    return TRUE;
}

BOOL FileExistsF(FILETIME* lastWrite, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL found = FileExistsV(lastWrite, format, args);
    va_end(args);
    return found;
}
