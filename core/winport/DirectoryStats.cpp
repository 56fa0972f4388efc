/*
 * Sums up the entries matched by a formatted path: counts, sizes and write times. A path that
 * names an existing directory is first turned into a search for everything directly inside it;
 * other paths go to the search as they are. Each hit is folded into the caller's record, without
 * descending into subdirectories. The record is reset before anything can fail, so after FALSE it
 * holds the starting values.
 */
#include "core/winport/DirectoryStats.h"

#include <cstring>
#include <sys/stat.h>

#include "core/text/MyPrintf.h"
#include "core/winport/FileFind.h"

namespace {

constexpr size_t kPathSize = 1040;

bool IsDotName(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

void Count(DirectoryStats* stats, const WIN32_FIND_DATAA& data) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // "." and ".." are not counted, and directories never touch the size and time figures.
        if (!IsDotName(data.cFileName))
            ++stats->directoryCount;
        return;
    }
    u64 size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    u64 written = FileTimeToU64(data.ftLastWriteTime);
    ++stats->fileCount;
    stats->totalSize += size;
    if (size < stats->smallestSize)
        stats->smallestSize = size;
    if (size > stats->largestSize)
        stats->largestSize = size;
    if (written < stats->oldestWrite)
        stats->oldestWrite = written;
    if (written > stats->newestWrite)
        stats->newestWrite = written;
}

} // namespace

BOOL GetDirectoryStatsV(DirectoryStats* stats, const char* format, va_list args) {
    std::memset(stats, 0, sizeof *stats);
    // The minima start at the largest value so that the first file replaces them. With no files
    // they stay there, while the maxima stay 0.
    stats->smallestSize = ~0ull;
    stats->oldestWrite = ~0ull;
    char path[kPathSize];
    int written = MyVsnprintf(path, sizeof path, format, args);
    // The longest accepted result is 1038 characters; 1039 fills the buffer and cannot be told
    // from a cut one.
    if (written < 0 || static_cast<size_t>(written) + 1 >= sizeof path) // size - 1 stored: maybe cut
        return FALSE;
    size_t length = static_cast<size_t>(written);
    struct stat st;
    if (std::strpbrk(path, "*?") == nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\'))
            --length;
        // The three bytes are the separator, the star and the terminator.
        if (length + 3 > sizeof path)
            return FALSE;
        std::memcpy(path + length, "/*", 3);
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    // FindFirstFileA has already filled data with the first entry, so it is counted before the
    // next one is fetched.
    do
        Count(stats, data);
    while (FindNextFileA(find, &data));
    FindClose(find);
    return TRUE;
}

BOOL GetDirectoryStatsF(DirectoryStats* stats, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL found = GetDirectoryStatsV(stats, format, args);
    va_end(args);
    return found;
}
