#include "core/winport/QuotaTrim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/containers/CMyBoundedFileList.h"
#include "core/text/MyPrintf.h"
#include "core/winport/TextHelpers.h"
#include "core/winport/ThreadClock.h"

namespace {

constexpr size_t kWalkPathSize = 2048;
constexpr size_t kPatternSize = 1040;
constexpr size_t kItemPathSize = 260; // a collected path and its terminator
constexpr i32 kUnlimitedPasses = 524288;
constexpr u32 kWalkPauseEvery = 4096;
constexpr u32 kDeletePauseEvery = 128;
constexpr u32 kMaxPauseMs = 300;

constexpr u32 kSpecialFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_FIFO |
                             FILE_ATTRIBUTE_CHARDEV | FILE_ATTRIBUTE_BLOCKDEV | FILE_ATTRIBUTE_SOCKET;

bool HasWildcard(const char* text) {
    return std::strpbrk(text, "*?") != nullptr;
}

// Appends suffix when it fits whole (the buffer holds size bytes). A cut
// pattern could name a wider part of the tree, so nothing is ever cut.
bool Append(char* buffer, size_t size, const char* suffix) {
    size_t used = std::strlen(buffer);
    size_t add = std::strlen(suffix);
    if (used + add >= size)
        return false;
    std::memcpy(buffer + used, suffix, add + 1);
    return true;
}

// Walks one pattern: its matches, then the whole of each matched directory.
bool WalkPattern(const char* pattern, WalkFilesCallback callback, void* context) {
    const char* slash = std::strrchr(pattern, '/');
    size_t prefixLength = slash ? static_cast<size_t>(slash - pattern) + 1 : 0;

    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        return true;

    // Subdirectories are walked after the listing so that only one directory
    // is open per level of the tree.
    CMyList subdirectories;
    char path[kWalkPathSize];
    bool ok = true;
    do {
        if (std::strcmp(data.cFileName, ".") == 0 || std::strcmp(data.cFileName, "..") == 0)
            continue;
        size_t nameLength = std::strlen(data.cFileName);
        if (prefixLength + nameLength >= sizeof path)
            continue; // a path that cannot be formed whole is not walked
        std::memcpy(path, pattern, prefixLength);
        std::memcpy(path + prefixLength, data.cFileName, nameLength + 1);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            char* copy = strdup(path);
            if (copy != nullptr && subdirectories.AddTail(copy) == nullptr)
                std::free(copy);
        }
        if (!callback(&data, path, context)) {
            ok = false;
            break;
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);

    for (CMyList::Node* node = subdirectories.head; ok && node != nullptr; node = node->next) {
        char sub[kWalkPathSize];
        std::strcpy(sub, static_cast<const char*>(node->data)); // shorter than sub: formed in path
        if (Append(sub, sizeof sub, "/*"))
            ok = WalkPattern(sub, callback, context);
    }
    return ok;
}

struct TrimContext {
    CMyBoundedFileList* files;
    u64 total;
    i32 fileCount;
    u32 lastPause;
    i32 flags;
};

// Sleeps as long as the work since the last pause took, within [floor, 300]
// ms, and restarts the pause clock.
void Pause(u32* lastPause, u32 floorMs) {
    u32 elapsed = GetTickCount() - *lastPause;
    if (elapsed < floorMs)
        elapsed = floorMs;
    if (elapsed > kMaxPauseMs)
        elapsed = kMaxPauseMs;
    Sleep(elapsed);
    *lastPause = GetTickCount();
}

bool CollectForTrim(const WIN32_FIND_DATAA* data, const char* path, void* context) {
    auto* trim = static_cast<TrimContext*>(context);
    if (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return true;
    // A link's size is its target's, which deleting the link would not free,
    // and a path the list would cut could name another file.
    if (!IsPlainFileEntry(data) || std::strlen(path) >= kItemPathSize)
        return true;
    ++trim->fileCount;
    if ((trim->flags & static_cast<i32>(kQuotaTrimSlow)) && trim->fileCount % kWalkPauseEvery == 0)
        Pause(&trim->lastPause, 15);
    u64 size = (static_cast<u64>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
    trim->total += size;
    trim->files->Insert(FileTimeToU64(data->ftLastWriteTime), size, path);
    return true;
}

// Length of the directory the walk of pattern started in, as a prefix of
// path: pattern itself when it named a directory, else up to its last "/".
size_t TreeRootLength(const char* pattern, const char* path) {
    size_t length = std::strlen(pattern);
    if (length > 0 && std::strncmp(path, pattern, length) == 0 && path[length] == '/')
        return length + 1;
    const char* slash = std::strrchr(pattern, '/');
    return slash ? static_cast<size_t>(slash - pattern) + 1 : 0;
}

// Deletes path, which lies below its first rootLength characters, without
// following a symbolic link below that root: a directory of the tree that
// was replaced by a link after the walk cannot send the deletion elsewhere.
bool DeleteInsideTree(const char* path, size_t rootLength) {
    char rest[kItemPathSize];
    size_t length = std::strlen(path);
    if (rootLength >= length || length >= sizeof rest)
        return false;
    std::memcpy(rest, path + rootLength, length - rootLength + 1);
    int dir;
    if (rootLength == 0) {
        dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        char root[kItemPathSize];
        std::memcpy(root, path, rootLength);
        root[rootLength] = 0;
        dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    char* name = rest;
    for (char* slash; dir >= 0 && (slash = std::strchr(name, '/')) != nullptr; name = slash + 1) {
        *slash = 0;
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0)
        return false;
    bool ok = *name != 0 && unlinkat(dir, name, 0) == 0;
    close(dir);
    return ok;
}

} // namespace

void CallPrintfCallback(PrintfCallback callback, void* user, u32 level, const char* format, ...) {
    if (callback == nullptr)
        return;
    va_list args;
    va_start(args, format);
    callback(user, level, format, args);
    va_end(args);
}

bool IsPlainFileEntry(const WIN32_FIND_DATAA* data) {
    return (data->dwFileAttributes & kSpecialFile) == 0;
}

bool WalkFiles(const char* path, WalkFilesCallback callback, void* context) {
    char pattern[kWalkPathSize];
    size_t length = std::strlen(path);
    // An empty path would become "/*"; a cut one could name another part of
    // the tree.
    if (length == 0 || length >= sizeof pattern)
        return true;
    std::memcpy(pattern, path, length + 1);
    BackslashesToSlashes(pattern);

    if (!HasWildcard(pattern)) {
        if (pattern[length - 1] == '/') {
            if (!Append(pattern, sizeof pattern, "*"))
                return true;
        } else {
            WIN32_FIND_DATAA data;
            HANDLE find = FindFirstFileA(pattern, &data);
            if (find != INVALID_HANDLE_VALUE) {
                FindClose(find);
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    return callback(&data, pattern, context);
            }
            if (!Append(pattern, sizeof pattern, "/*"))
                return true;
        }
    }
    return WalkPattern(pattern, callback, context);
}

i32 TrimFilesToQuota(u64 limit, i32 count, QuotaTrimResult* result, const char* format, ...) {
    TrimContext trim{};
    CMyBoundedFileList files(CMyBoundedFileList::kKey1Ascending, kQuotaTrimBatch);
    trim.files = &files;

    i32 passes;
    if (count == -1) {
        passes = kUnlimitedPasses;
    } else {
        if (count < -1) {
            trim.flags = static_cast<i32>(kQuotaTrimSlow);
            trim.lastPause = GetTickCount();
            count &= 0x7fffffff;
        }
        passes = count / kQuotaTrimBatch + 1;
    }
    bool slow = trim.flags != 0;

    char pattern[kPatternSize];
    va_list args;
    va_start(args, format);
    int length = MyVsnprintf(pattern, sizeof pattern, format, args);
    va_end(args);
    // A cut pattern could name a parent of the intended directory.
    if (length >= static_cast<int>(sizeof pattern) - 1)
        pattern[0] = 0;
    BackslashesToSlashes(pattern);

    u64 totalBefore = 0;
    u32 filesBefore = 0;
    i32 deleted = 0;
    int deleteError = 0;
    for (i32 pass = 0; pass < passes; ++pass) {
        files.RemoveAll();
        trim.total = 0;
        trim.fileCount = 0;
        if (pattern[0] != 0)
            WalkFiles(pattern, CollectForTrim, &trim);
        if (pass == 0) {
            totalBefore = trim.total;
            filesBefore = static_cast<u32>(trim.fileCount);
        }
        // Another walk would find the same files: no progress is possible.
        if (files.count == 0 || trim.total < limit)
            break;
        i32 deletedThisPass = 0;
        for (CMyList::Node* node = files.head; node != nullptr && trim.total >= limit; node = node->next) {
            const auto* item = static_cast<const CMyBoundedFileItem*>(node->data);
            // Only space really freed counts; a file that stays keeps its bytes.
            if (!DeleteInsideTree(item->name, TreeRootLength(pattern, item->name))) {
                if (deleteError == 0) deleteError = errno != 0 ? errno : EIO;
                continue;
            }
            trim.total -= item->key2 < trim.total ? item->key2 : trim.total;
            ++deleted;
            ++deletedThisPass;
            if (slow && deleted % kDeletePauseEvery == 0)
                Pause(&trim.lastPause, 5);
        }
        if (deletedThisPass == 0 || trim.total < limit)
            break;
    }
    files.RemoveAll();

    if (result != nullptr) {
        result->totalBefore = totalBefore;
        result->totalAfter = trim.total;
        result->filesBefore = filesBefore;
        result->filesAfter = filesBefore - static_cast<u32>(deleted);
        result->deleteError = deleteError;
    }
    return deleted;
}
