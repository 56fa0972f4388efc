/*
 * Picks a temporary directory, builds missing directory trees and gives files numbered names.
 * Creating and committing both draw numbers from a counter the caller passes in, format the name
 * with FormatNumberedName and let the file system decide whether it is free, so a taken name costs
 * one number and another turn. CreateNumberedFile opens an empty file under the name, while
 * CommitNumberedFile links a finished one there. The wide functions convert the text and leave the
 * work to the narrow ones.
 */
#include "core/winport/TempNames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <unistd.h>

#include "core/sync/Interlocked.h"
#include "core/sync/WinportStore.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileFind.h"
#include "core/winport/FileHandles.h"
#include "core/winport/FileNames.h"
#include "core/winport/TemporaryBeside.h"
#include "core/winport/WideText.h"

namespace {

// Starts at 1: number 0 is the failure result of GetTempFileNameA.
volatile i32 g_tempFileCounter = 1;

bool EndsInSeparator(const char* text) {
    size_t length = std::strlen(text);
    return length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\');
}

// directory, separator, "%.8X" of number, "." extension; false when cut.
bool FormatNumberedName(char* out, size_t size, const char* directory, u32 number, const char* extension) {
    // An empty directory gets no separator, since "/" in front of the number would turn a relative
    // name into one in the root directory.
    const char* separator = (directory[0] == '\0' || EndsInSeparator(directory)) ? "" : "/";
    int written = extension != nullptr
                      ? MySnprintf(out, size, "%s%s%.8X.%s", directory, separator, number, extension)
                      : MySnprintf(out, size, "%s%s%.8X", directory, separator, number);
    // With size 260 a result of 258 passes, while 259 is refused although such a name might just
    // fit.
    return written >= 0 && static_cast<size_t>(written) + 1 < size; // size - 1 stored: maybe cut
}

HANDLE CreateTemporary(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

} // namespace

u32 GetTempPathA(u32 size, char* buffer) {
    for (const char* candidate : {"/tmp/", "/var/tmp/", "/usr/tmp/"}) {
        DIR* dir = opendir(candidate);
        if (dir == nullptr)
            continue;
        closedir(dir);
        u32 length = static_cast<u32>(std::strlen(candidate));
        // Too small a buffer gives the size needed, terminator included: "/tmp/" returns 6 here
        // but 5 once copied, so a result below size means success.
        if (buffer == nullptr || size < length + 1)
            return length + 1;
        std::memcpy(buffer, candidate, length + 1);
        return length;
    }
    return 0;
}

u32 GetTempPathW(u32 size, wchar_t* buffer) {
    char narrow[16];
    // The longest candidates have 9 characters, so 16 bytes suffice and the result is a length,
    // not a size request. They are plain ASCII, so it counts wide characters too.
    u32 length = GetTempPathA(sizeof narrow, narrow);
    if (length == 0)
        return 0;
    if (buffer == nullptr || size < length + 1)
        return length + 1;
    return static_cast<u32>(Utf8ToWideBuffer(narrow, buffer, size, nullptr));
}

BOOL CreateDirectoryTree(const char* path) {
    if (path == nullptr)
        return FALSE;
    // The whole path is tried first, so the recursion climbs only as far as directories are
    // missing.
    if (CreateDirectoryA(path, nullptr) || errno == EEXIST)
        return TRUE;
    const char* cut = nullptr;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            cut = p;
    // No separator, or only one at the very start, leaves no parent to create, which ends the
    // recursion.
    if (cut == nullptr || cut == path)
        return FALSE;
    size_t length = static_cast<size_t>(cut - path);
    char* parent = static_cast<char*>(std::malloc(length + 1));
    if (parent == nullptr)
        return FALSE;
    std::memcpy(parent, path, length);
    parent[length] = '\0';
    BOOL made = CreateDirectoryTree(parent);
    std::free(parent);
    if (!made)
        return FALSE;
    // EEXIST is normal here: for "a/b/" the parent is "a/b", so the directory already exists by
    // now. Another process may also have made it meanwhile.
    return CreateDirectoryA(path, nullptr) || errno == EEXIST ? TRUE : FALSE;
}

BOOL CreateDirectoryTreeW(const wchar_t* path) {
    CUtf8FromWide narrow(path);
    return CreateDirectoryTree(narrow.Get());
}

HANDLE CreateNumberedFile(volatile i32* counter, const char* directory, const char* extension, char* pathOut) {
    if (counter == nullptr || directory == nullptr)
        return INVALID_HANDLE_VALUE;
    char path[MAX_PATH];
    bool treeMade = false;
    for (;;) {
        // The increment gives the new value, so one is taken off: a counter at 1 yields number 1
        // and stands at 2 afterwards. The subtraction is unsigned, so it cannot overflow when the
        // counter wraps to its lowest value.
        u32 number = static_cast<u32>(InterlockedIncrement(counter)) - 1;
        if (!FormatNumberedName(path, sizeof path, directory, number, extension)) {
            errno = ENAMETOOLONG;
            return INVALID_HANDLE_VALUE;
        }
        HANDLE file = CreateTemporary(path);
        // The retry after making the tree keeps the same number and path. treeMade limits this to
        // one attempt per call, so a directory that keeps vanishing cannot hold the loop.
        if (file == INVALID_HANDLE_VALUE && errno == ENOENT && !treeMade) {
            treeMade = true;
            if (CreateDirectoryTree(directory))
                file = CreateTemporary(path);
            else
                errno = ENOENT;
        }
        if (file != INVALID_HANDLE_VALUE) {
            if (pathOut != nullptr)
                std::memcpy(pathOut, path, std::strlen(path) + 1);
            return file;
        }
        // Only a taken name is worth another number; any other error would come back for every
        // number. The ENOENT set above therefore ends the loop here.
        if (errno != EEXIST)
            return INVALID_HANDLE_VALUE;
    }
}

bool CommitNumberedFile(volatile i32* counter, const char* directory, const char* extension, int fd,
                        const char* temp, char* pathOut) {
    // The content must be on disk before the link below gives it a lasting name.
    bool ok = fsync(fd) == 0;
    // close stands first in the condition so that it runs even when fsync failed.
    ok = close(fd) == 0 && ok;
    char path[MAX_PATH];
    while (ok) {
        u32 number = static_cast<u32>(InterlockedIncrement(counter)) - 1;
        if (!FormatNumberedName(path, sizeof path, directory, number, extension)) {
            ok = false;
            break;
        }
        if (LinkTemporaryAsNew(temp, path)) {
            if (pathOut != nullptr)
                std::memcpy(pathOut, path, std::strlen(path) + 1);
            return true;
        }
        // A name taken meanwhile moves on to the next number.
        ok = errno == EEXIST;
    }
    // Reached on failure alone; on success LinkTemporaryAsNew has already removed temp.
    unlink(temp);
    return false;
}

HANDLE CreateNumberedFileW(volatile i32* counter, const wchar_t* directory, const wchar_t* extension,
                           wchar_t* pathOut) {
    CUtf8FromWide narrowDirectory(directory);
    CUtf8FromWide narrowExtension(extension);
    // A failed conversion ends here, before a number is drawn from the counter.
    if (narrowDirectory.Failed() || narrowExtension.Failed())
        return INVALID_HANDLE_VALUE;
    char path[MAX_PATH];
    HANDLE file = CreateNumberedFile(counter, narrowDirectory.Get(), narrowExtension.Get(), path);
    // The wide path fits in MAX_PATH characters, since UTF-8 text never has fewer bytes than wide
    // characters.
    if (file != INVALID_HANDLE_VALUE && pathOut != nullptr)
        Utf8ToWideBuffer(path, pathOut, MAX_PATH, nullptr);
    return file;
}

u32 GetTempFileNameA(const char* directory, const char* extension, u32 number, char* buffer) {
    if (directory == nullptr)
        return 0;
    if (extension == nullptr)
        extension = "tmp";
    // A given number touches neither the disk nor the counter; a name that does not fit gives 0.
    if (number != 0)
        return FormatNumberedName(buffer, MAX_PATH, directory, number, extension) ? number : 0;
    char path[MAX_PATH];
    HANDLE file = CreateNumberedFile(&g_tempFileCounter, directory, extension, path);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // The empty file stays on disk after closing and keeps the name taken.
    CloseHandle(file);
    if (buffer != nullptr)
        std::memcpy(buffer, path, std::strlen(path) + 1);
    // The number is the eight hex digits in front of the extension.
    const char* digits = path + std::strlen(path) - std::strlen(extension) - 9;
    // For "/tmp/0000001A.tmp" the offset is 17 - 3 - 9 = 5, and strtoul reads 0000001A up to the
    // dot, giving 26.
    return static_cast<u32>(std::strtoul(digits, nullptr, 16));
}
