#pragma once
// Free and total space of the file system that holds a path.

#include "core/winport/WinTypes.h"

// Block counts times the block size (4096 when it reads 0): bytes available
// to the caller, total and free. Each out argument may be null.
BOOL GetDiskFreeSpaceExA(const char* path, u64* available, u64* total, u64* free);
BOOL GetDiskFreeSpaceExW(const wchar_t* path, u64* available, u64* total, u64* free);

// The same in clusters of 32768 bytes (64 sectors of 512 bytes): free
// clusters from the bytes available to the caller.
BOOL GetDiskFreeSpaceA(const char* path, u32* sectorsPerCluster, u32* bytesPerSector, u32* freeClusters,
                       u32* totalClusters);
BOOL GetDiskFreeSpaceW(const wchar_t* path, u32* sectorsPerCluster, u32* bytesPerSector, u32* freeClusters,
                       u32* totalClusters);
