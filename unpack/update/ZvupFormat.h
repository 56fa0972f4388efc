#pragma once
// The update-package format "ZVUP": a 60-byte header, then either one body
// (a single file, possibly bzip2-compressed) or a run of entries, each a
// whole file, a BSDIFF40 patch against the installed file, or a mark that
// an installed file stays unchanged. All numbers little-endian; checksums
// are the standard CRC-32 (zlib's).

#include "core/winport/WinTypes.h"

#pragma pack(push, 1)
struct ZvupHeader {
    u8 magic[8];           // "ZVUP" and four zero bytes
    u32 headerSize;        // where the body or the first entry begins (>= 60)
    char orgFileName[16];  // zero-terminated
    u32 fromVersion;
    u32 toVersion;
    u32 checksum;          // single body: CRC-32 of the plain body; entries: CRC-32 of all bytes after the header
    u32 flags;             // kZvup... bits
    char type[16];         // zero-terminated
};

struct ZvupEntryHeader {
    u32 magic;       // kZvupEntryMagic
    u32 dataSize;    // data bytes after the entry header
    u32 headerSize;  // 28 plus the name field
    u32 checksum;    // CRC-32 of the file as it must finally be installed
    u32 flags;       // kZvupEntry... bits
    u64 fileTime;    // FILETIME of the written file
};
#pragma pack(pop)
static_assert(sizeof(ZvupHeader) == 60, "package header is 60 bytes");
static_assert(sizeof(ZvupEntryHeader) == 28, "entry header is 28 bytes");

constexpr u32 kZvupHeaderSize = 60;
constexpr u32 kZvupEntryHeaderSize = 28;
constexpr u32 kZvupEntryMagic = 0x7ED6A532;
// Longest entry name accepted, the terminating zero not counted.
constexpr u32 kZvupMaxName = 1024;
// Largest file content an entry may decode to (entries are held in memory).
constexpr u64 kZvupMaxContent = 1ull << 30;

// Package header flags.
constexpr u32 kZvupBzip2Body = 0x1;    // single body: bzip2-compressed
constexpr u32 kZvupRefersInstalled = 0x2;  // some entries are patches or unchanged marks
constexpr u32 kZvupMultiEntry = 0x4;

// Entry flags.
constexpr u32 kZvupEntryBzip2 = 0x1;
constexpr u32 kZvupEntryPatch = 0x2;      // data is a BSDIFF40 patch against the installed file
constexpr u32 kZvupEntryUnchanged = 0x8;  // no data; the installed file stays

// Result codes of the package operations.
constexpr i32 kZvupOk = 0;
constexpr i32 kZvupNothingToPatch = 1;  // ApplyPatches: no entry refers to installed files
constexpr i32 kZvupCannotOpen = -1;     // the package or an installed file cannot be opened
constexpr i32 kZvupFormat = -2;         // bad magic, flags, sizes or entry; an unsafe entry name
constexpr i32 kZvupChecksum = -3;       // package or entry checksum mismatch; a patch that does not apply
constexpr i32 kZvupCannotWrite = -4;    // a target file cannot be created, written or renamed
constexpr i32 kZvupUnappliedPatch = -5; // WriteFiles: an entry still holds a raw patch
constexpr i32 kZvupBadSignature = -6;   // LoadSigned: the detached signature does not admit the file

// "ZVUP" with its four zero bytes.
extern const u8 kZvupMagic[8];
