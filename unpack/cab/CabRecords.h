#pragma once
// The records of a cabinet directory as read from the file: cabinets, their
// folders (with one data segment per cabinet a folder spans) and their file
// entries, and the two helpers that test a cabinet header and the data
// block checksum. All of it comes from archives: untrusted.

#include "core/winport/WinTypes.h"

struct CabinetInfo;
struct CabFile;

constexpr u32 kCabHeaderSize = 36;
constexpr u32 kCabFrameSize = 32768;
constexpr u16 kCabFlagPrevious = 0x0001;
constexpr u16 kCabFlagNext = 0x0002;
constexpr u16 kCabFlagReserve = 0x0004;
constexpr u16 kCabFolderFromPrevious = 0xFFFD;
constexpr u16 kCabFolderIntoNext = 0xFFFE;
constexpr u16 kCabFolderBoth = 0xFFFF;

// Where a folder's data blocks start in one cabinet of the set.
struct CabFolderSegment {
    CabFolderSegment* next = nullptr;
    CabinetInfo* cabinet = nullptr;
    u64 offset = 0;  // stream offset of the first data block in that cabinet
};

struct CabFolder {
    CabFolder* next = nullptr;
    u16 compressionType = 0;  // low 4 bits the method, bits 8..12 the window bits
    u32 blockCount = 0;       // grows when a continued folder is joined
    CabFolderSegment* segments = nullptr;  // owned, in set order
    CabFile* mergePrevious = nullptr;      // first file continued from the previous cabinet
    CabFile* mergeNext = nullptr;          // first file continued into the next cabinet
};

struct CabFile {
    CabFile* next = nullptr;
    char* name = nullptr;  // heap, zero-terminated, at most 254 bytes
    u32 length = 0;
    u32 offset = 0;  // of the first byte in the folder's uncompressed data
    CabFolder* folder = nullptr;
    u16 time = 0, date = 0, attributes = 0;
};

struct CabinetInfo {
    CabinetInfo* next = nullptr;      // next cabinet found that is not part of this set
    CabinetInfo* registry = nullptr;  // every record the manager allocated, for freeing
    u64 baseOffset = 0;
    u32 length = 0;
    CabinetInfo* previousPart = nullptr;
    CabinetInfo* nextPart = nullptr;
    char* previousName = nullptr;
    char* previousDisk = nullptr;
    char* nextName = nullptr;
    char* nextDisk = nullptr;
    CabFile* files = nullptr;      // shared by every part once joined
    CabFile* lastFile = nullptr;   // the list's last entry, kept by the set's last part
    CabFolder* folders = nullptr;  // shared by every part once joined
    u16 setId = 0, setIndex = 0, headerReserve = 0, flags = 0;
    u8 folderReserve = 0, dataReserve = 0;
};

// The smallest total length accepted when scanning other data for
// cabinets, and the smallest a cabinet can be at all (header, one folder
// entry, one file entry with an empty name).
constexpr u32 kCabScanMinimum = 128;
constexpr u32 kCabMinimum = kCabHeaderSize + 8 + 17;

// True when the 36 header bytes are a plausible cabinet header whose total
// length is at least minimum and fits the bytes available from the
// header's offset.
bool CheckCabinetHeader(const u8* header, u64 available, u32 minimum = kCabScanMinimum);

// The data block checksum: the XOR of the little-endian 32-bit words of the
// bytes (1 to 3 trailing bytes folded into one more value) with seed.
u32 CabChecksum(const u8* data, u32 count, u32 seed);

inline u16 CabLe16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
inline u32 CabLe32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
