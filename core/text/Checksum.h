#pragma once
// Table-driven checksums: the reflected CRC-32 of zlib and ZIP, a 64-bit
// variant of it for stream content checks, the POSIX cksum CRC, a CRC-32 of
// texts that ignores case (and optionally white space), and a 16-bit rotating
// sum. They detect damage and form identifiers; none of them is a security
// check.

#include "core/winport/WinTypes.h"

// Running state of a POSIX cksum computation; a new state is {0, 0}.
struct CksumState {
    u32 crc;
    u32 count;  // bytes fed so far
};

// The reflected CRC-32 register (polynomial 0xEDB88320) after the bytes. No
// inversion on entry or exit: start from 0xFFFFFFFF and invert the result
// for the standard CRC-32. Null data or length 0 return crc unchanged.
u32 Crc32Update(const void* data, u64 length, u32 crc);

// The same recurrence on 64 bits with the 64-bit table (entry i is CRC-32
// table entry 255 - i shifted left by 32, OR entry i). No inversion.
u64 Crc64Update(const void* data, u64 length, u64 crc);
// The 256 entries of that 64-bit table, for callers that step one byte at a
// time: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF].
const u64* GetCrc64Table();

// For each byte: sum += byte, then bits 0-15 of sum are rotated left by one
// within 16 bits; bits 16-31 stay as they are.
u32 RotateSum16Update(const void* data, u64 length, u32 sum);

// CRC-32 register from 0xFFFFFFFF (not inverted at the end) over the text
// with a-z and the bytes 0xE0-0xFF lowered by 0x20. With skipBlanks, blanks,
// tabs, CR and LF are left out.
u32 TextCrc32(const char* text, bool skipBlanks);

// Feeds length bytes into the cksum CRC (MSB first, polynomial 0x04C11DB7)
// and adds length to the byte count.
void CksumUpdate(CksumState* state, const void* data, u32 length);

// Feeds the bytes of the text (without its zero). With fold, a-z and the
// bytes above 0xDF are lowered by 0x20 first. A null text feeds nothing.
void CksumUpdateText(CksumState* state, const char* text, bool fold);

// Feeds the byte count (least significant byte first, while what is left of
// it is non-zero), stores the inverted CRC in the state and returns it.
u32 CksumFinal(CksumState* state);

// As CksumFinal, with count in place of the state's byte count (64 bits, so
// contents of 4 GiB and more get the value cksum prints for them).
u32 CksumFinalLength(CksumState* state, u64 count);

// The value that POSIX cksum prints for the buffer.
u32 CksumBuffer(const void* data, u64 length);

// The value that POSIX cksum prints for the whole file behind the handle:
// seeks to the start and reads it in 16384-byte blocks up to its end. A
// failed seek or read stops the pass; the value then covers what was read.
u32 CksumFile(HANDLE file);
