/*
 * Asks statfs for block counts and turns them into bytes, or from bytes into clusters. The cluster
 * form builds on the byte form and the wide forms on the narrow ones, so a single function queries
 * the file system. On failure the out arguments stay untouched.
 */
#include "core/winport/DiskSpace.h"

#include <sys/statfs.h>

#include "core/winport/WideText.h"

namespace {

// Must equal the product of the two values GetDiskFreeSpaceA reports, 64 * 512, or callers that
// multiply them back get a wrong size.
constexpr u64 kClusterBytes = 32768;

void Put(u64* out, u64 value) {
    if (out != nullptr)
        *out = value;
}

void Put(u32* out, u32 value) {
    if (out != nullptr)
        *out = value;
}

} // namespace

BOOL GetDiskFreeSpaceExA(const char* path, u64* available, u64* total, u64* free) {
    struct statfs fs;
    if (path == nullptr || statfs(path, &fs) != 0)
        return FALSE;
    u64 blockSize = fs.f_bsize != 0 ? static_cast<u64>(fs.f_bsize) : 4096;
    Put(available, static_cast<u64>(fs.f_bavail) * blockSize);
    Put(total, static_cast<u64>(fs.f_blocks) * blockSize);
    Put(free, static_cast<u64>(fs.f_bfree) * blockSize);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(const wchar_t* path, u64* available, u64* total, u64* free) {
    CUtf8FromWide narrow(path);
    return GetDiskFreeSpaceExA(narrow.Get(), available, total, free);
}

BOOL GetDiskFreeSpaceA(const char* path, u32* sectorsPerCluster, u32* bytesPerSector, u32* freeClusters,
                       u32* totalClusters) {
    u64 available = 0;
    u64 total = 0;
    if (!GetDiskFreeSpaceExA(path, &available, &total, nullptr))
        return FALSE;
    Put(sectorsPerCluster, 64);
    Put(bytesPerSector, 512);
    // The division drops a partial cluster: 100000 available bytes give 3 clusters, and 1696 bytes
    // go unreported.
    Put(freeClusters, static_cast<u32>(available / kClusterBytes));
    Put(totalClusters, static_cast<u32>(total / kClusterBytes));
    return TRUE;
}

BOOL GetDiskFreeSpaceW(const wchar_t* path, u32* sectorsPerCluster, u32* bytesPerSector, u32* freeClusters,
                       u32* totalClusters) {
    CUtf8FromWide narrow(path);
    return GetDiskFreeSpaceA(narrow.Get(), sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
}
