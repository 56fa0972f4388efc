#pragma once
// The fixed records of the published ZIP format as the reader and writer use
// them (all little-endian): local header (30 bytes), central-directory header
// (46), end of central directory (22) and data descriptor (16 with its
// signature). The reader also takes the ZIP64 records: the extra field
// 0x0001 with 64-bit sizes and offset, the 24-byte data descriptor, and the
// ZIP64 end record (56) with its locator (20). The writer writes none.

#include "core/winport/WinTypes.h"

constexpr u32 kZipLocalSignature = 0x04034b50;
constexpr u32 kZipCentralSignature = 0x02014b50;
constexpr u32 kZipEndSignature = 0x06054b50;
constexpr u32 kZipDescriptorSignature = 0x08074b50;
constexpr u32 kZip64EndSignature = 0x06064b50;
constexpr u32 kZip64LocatorSignature = 0x07064b50;
constexpr u32 kZip64ExtraId = 0x0001;
constexpr u32 kZip64Marker = 0xFFFFFFFFu;  // a 32-bit field whose value is in the ZIP64 extra

constexpr u32 kZipLocalSize = 30;
constexpr u32 kZipCentralSize = 46;
constexpr u32 kZipEndSize = 22;
constexpr u32 kZipDescriptorSize = 16;
constexpr u32 kZip64DescriptorSize = 24;
constexpr u32 kZip64EndSize = 56;
constexpr u32 kZip64LocatorSize = 20;

// The signatures as byte sequences, for searches in a stream.
extern const u8 kZipLocalBytes[4];
extern const u8 kZipCentralBytes[4];
extern const u8 kZipEndBytes[4];

inline u16 ZipLe16(const u8* p) { return u16(p[0] | p[1] << 8); }
inline u32 ZipLe32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline u64 ZipLe64(const u8* p) { return u64(ZipLe32(p)) | u64(ZipLe32(p + 4)) << 32; }
inline void ZipPut16(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void ZipPut32(u8* p, u32 v) {
    ZipPut16(p, v);
    ZipPut16(p + 2, v >> 16);
}

// Searches block[0, length) backwards for an end-of-central-directory
// signature, starting 22 bytes before the end (a whole record must fit).
// Its index, or -1 (also for blocks shorter than 22 bytes).
i64 FindEndOfCentralDirectory(const u8* block, u64 length);

// Takes the values of the ZIP64 extra field (id 1) out of an extra block:
// each of size, packed and offset (null: not wanted) whose 32-bit field held
// the marker is replaced by the next 8-byte value, in that order, as unzip
// reads them. False when such a value is wanted and missing.
bool ZipTakeZip64Extra(const u8* extra, u32 length, u64* size, u64* packed, u64* offset);

// Method and general-purpose flags of the writer's method codes: 0 stored;
// 1 deflate; 2 deflate, flag bit 1; 3 deflate, flag bit 2; 4 deflate, bits
// 1 and 2; 6 implode; 9 shrink; 99 AES with the flags exactly 1; else 0.
void ZipMethodFromCode(u32 code, u32* method, u16* flags);

// Writes a wide name as ZIP name bytes into out (size bytes, terminated):
// characters below 256 as that byte, others as '_', '\' as '/', at most
// size - 1 characters. Returns the byte count.
u32 WideToZipName(const wchar_t* name, char* out, u32 size);
// As WideToZipName; false when name or out is missing or size is 0.
bool WideToZipNameChecked(const wchar_t* name, char* out, u32 size, u32* length);
