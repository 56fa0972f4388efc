#pragma once
// The signature-database container: a 44-byte header, a directory of 18-byte
// entries and the section data, all little-endian. Every database of the
// system (virus signatures, antispam, URL categories, geolocation and the
// incremental files that patch them) uses this one format; the first 8 bytes
// of the header select the kind through the process-wide magic pair.

#include "core/winport/WinTypes.h"

#pragma pack(push, 1)
struct VdbHeader {
    u8 magic[8];      // the current database magic, zero-padded
    u32 headerSize;   // 44
    u32 fileSize;     // total length of the file
    u16 kind;         // database kind; base and incremental file must agree
    u16 format;       // 256 in a new database
    u32 reserved;     // 0 in a new database
    u32 version;      // build number of the database
    u32 buildDate;    // year << 16 | month << 8 | day (UTC)
    u32 buildTime;    // hour << 16 | minute << 8 | second (UTC)
    u32 extra;
    u32 entryCount;   // number of directory entries
};

struct VdbDirEntry {
    u16 id;
    u32 size;      // stored bytes
    u32 offset;    // file offset of the stored bytes
    u32 flags;     // kVdbFlag... bits; others carried unchanged
    u32 checksum;  // POSIX cksum of the stored bytes
};
#pragma pack(pop)
static_assert(sizeof(VdbHeader) == 44, "container header is 44 bytes");
static_assert(sizeof(VdbDirEntry) == 18, "directory entry is 18 bytes");

constexpr u32 kVdbHeaderSize = 44;
constexpr u32 kVdbEntrySize = 18;

constexpr u32 kVdbFlagPacked = 0x1;
constexpr u32 kVdbFlagAdd = 0x40000000;
constexpr u32 kVdbFlagDelete = 0x80000000;

// Result codes of the container operations.
constexpr i32 kVdbOk = 0;
constexpr i32 kVdbCannotOpen = 3;     // open or create failed; a save wrote a wrong length
constexpr i32 kVdbNoFile = 9;         // a path is missing or the file cannot be opened for checking
constexpr i32 kVdbFormatError = 12;   // wrong magic, header size or file size; a short read
constexpr i32 kVdbNoSection = 13;     // the section id is not in the directory
constexpr i32 kVdbBadSection = 16;    // a section's length or checksum does not match
constexpr i32 kVdbWrongBase = 17;     // an incremental file made for another base version
constexpr i32 kVdbKindMismatch = 29;  // database kinds differ

// Sets the process-wide magic pair: 8 bytes are copied from each pointer; a
// null pointer restores that value's default ("Q7VDB" / "Q7INC"). Not
// locked: databases of different kinds are never handled at the same time.
void SetVdbMagic(const void* databaseMagic, const void* incrementalMagic);
// The current 8-byte magic values.
const u8* GetVdbMagic();
const u8* GetVdbIncrementalMagic();

// Writes the label of a section id into buffer (64 bytes); returns buffer.
char* VdbSectionName(char* buffer, u32 id);
// Writes " PACKED", " ADD", " DELETE" for bits 0, 30, 31, then " %.8X" of the
// other bits when any is set; empty for 0. buffer holds 40 bytes. Returns it.
char* VdbFlagsToText(char* buffer, u32 flags);
